#include "package.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <atomic>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.h"

namespace emu {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The first bytes of a package that name it: package="NAME",
// versionCode="N" and testOnly="true", as in a manifest's text.
constexpr size_t kHeadBytes = 64 * 1024;
constexpr char kDefaultPackage[] = "com.ddms.emu.app";
// Session ids look like a real device's: large positive 32-bit numbers.
constexpr int64_t kFirstSession = 2000000001;

// A name no other install of this device uses at the same time.
std::string incoming_file() {
  static std::atomic<uint64_t> counter{0};
  make_dirs(settings().root + "/data/system/incoming");
  return settings().root + "/data/system/incoming/" + std::to_string(::getpid()) + "-" +
         std::to_string(counter++) + ".apk";
}

std::string system_dir() { return settings().root + "/data/system"; }
std::string sessions_dir() { return system_dir() + "/sessions"; }
std::string session_dir(int64_t id) { return sessions_dir() + "/" + std::to_string(id); }
std::string state_path() { return system_dir() + "/packages.json"; }

// Serialises the read-modify-write of the state between the device's
// threads and the pm/cmd processes.
class StateLock {
 public:
  StateLock() {
    make_dirs(sessions_dir());
    fd_ = ::open((system_dir() + "/pm.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

 private:
  int fd_ = -1;
};

json load_json(const std::string& path) {
  std::ifstream in(path);
  if (!in) return json::object();
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

void save_json(const std::string& path, const json& j) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump();
  }
  std::rename(tmp.c_str(), path.c_str());
}

// The shell already rewrote device paths; map the rest (abb_exec has no
// shell, and paths built at run time) too.
std::string host_of(const std::string& p) {
  const std::string& root = settings().root;
  if (p.empty() || p[0] != '/') return p;
  if (p.compare(0, root.size(), root) == 0 && (p.size() == root.size() || p[root.size()] == '/'))
    return p;
  return to_host_path(p);
}

struct Identity {
  std::string package = kDefaultPackage;
  int64_t version = 1;
  bool test_only = false;
  bool named = false;  // the bytes carried a package="..." marker
};

std::string attribute(const std::string& head, const char* key) {
  const std::string k = std::string(key) + "=\"";
  size_t at = head.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  size_t end = head.find('"', at);
  if (end == std::string::npos || end - at > 255) return "";
  return head.substr(at, end - at);
}

Identity identify(const std::string& head) {
  Identity id;
  std::string name = attribute(head, "package");
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_';
      })) {
    id.package = name;
    id.named = true;
  }
  std::string v = attribute(head, "versionCode");
  if (!v.empty()) id.version = std::strtoll(v.c_str(), nullptr, 10);
  id.test_only = attribute(head, "testOnly") == "true";
  return id;
}

std::string file_head(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  std::string head(kHeadBytes, '\0');
  in.read(head.data(), std::streamsize(head.size()));
  head.resize(size_t(in.gcount()));
  return head;
}

// The config's "pm_failures" entry that matches this step, as the text to
// answer; empty when none does. Entries: {"step", "package"?, "name"?,
// "index"?, "text"?}.
std::string configured_failure(const std::string& step, const std::string& package,
                               const std::string& name = "", int64_t index = 0) {
  const json cfg = load_config();
  auto it = cfg.find("pm_failures");
  if (it == cfg.end() || !it->is_array()) return "";
  for (const auto& e : *it) {
    if (!e.is_object() || e.value("step", std::string()) != step) continue;
    if (e.contains("package") && e.value("package", std::string()) != package) continue;
    if (e.contains("name") && e.value("name", std::string()) != name) continue;
    if (e.contains("index") && e.value("index", int64_t(0)) != index) continue;
    return e.value("text", std::string("Failure [INSTALL_FAILED_INTERNAL_ERROR]"));
  }
  return "";
}

bool listed(const json& cfg, const char* key, const std::string& name) {
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_array()) return false;
  for (const auto& e : *it)
    if (e.is_string() && e.get<std::string>() == name) return true;
  return false;
}

// ------------------------------------------------------------ arguments

bool takes_value(const std::string& opt) {
  static const std::set<std::string> v = {"-i", "--user", "-S", "--abi", "-p", "--pkg",
                                          "--install-location", "--originating-uri",
                                          "--referrer", "--install-reason", "--force-uuid",
                                          "--versionCode"};
  return v.count(opt) > 0;
}

struct Args {
  std::vector<std::string> options;     // every option word, values included
  std::vector<std::string> positional;  // "-" included
  int64_t size = -1;                    // -S
  bool has(const char* flag) const {
    return std::find(options.begin(), options.end(), flag) != options.end();
  }
};

Args parse_args(const std::vector<std::string>& args, size_t from) {
  Args a;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.size() > 1 && w[0] == '-') {
      a.options.push_back(w);
      if (takes_value(w) && i + 1 < args.size()) {
        a.options.push_back(args[++i]);
        if (w == "-S") a.size = std::strtoll(args[i].c_str(), nullptr, 10);
      }
    } else {
      a.positional.push_back(w);
    }
  }
  return a;
}

// ------------------------------------------------------------ data

struct Received {
  int64_t bytes = 0;
  bool complete = false;
  std::string head;  // the first kHeadBytes
};

// Input into host_path: exactly `size` bytes, or up to its end when size < 0.
Received receive(PmIo& io, int64_t size, const std::string& host_path) {
  Received r;
  int fd = ::open(host_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buf(256 * 1024);
  bool ok = fd >= 0;
  while (size < 0 || r.bytes < size) {
    size_t want = buf.size();
    if (size >= 0) want = size_t(std::min<int64_t>(int64_t(want), size - r.bytes));
    long n = io.read(buf.data(), want);
    if (n <= 0) break;
    if (r.head.size() < kHeadBytes)
      r.head.append(buf.data(), std::min(size_t(n), kHeadBytes - r.head.size()));
    if (ok) ok = write_all(fd, buf.data(), size_t(n));
    r.bytes += n;
  }
  if (fd >= 0) ::close(fd);
  r.complete = ok && (size < 0 || r.bytes == size);
  return r;
}

// A copy, as a phone's package manager makes one: it reads a file it is
// given into its own session, so a staged install writes the package twice
// (the staged file stays the caller's).
bool take_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

// ------------------------------------------------------------ installing

struct Staged {
  std::string host_path;  // a file this call may move
  std::string name;       // its name in the package folder
};

// Checks the package's own rules, then moves the files into
// /data/app/NAME-N. "" on success, else the failure text.
std::string install_files(const Identity& id, const Args& a, const std::vector<Staged>& files) {
  if (id.test_only && !a.has("-t")) return "Failure [INSTALL_FAILED_TEST_ONLY: installPackageLI]";
  StateLock lock;
  json state = load_json(state_path());
  json& installed = state["installed"];
  if (!installed.is_object()) installed = json::object();
  int64_t generation = 1;
  std::string old_dir;
  if (auto it = installed.find(id.package); it != installed.end()) {
    const int64_t current = it->value("version", int64_t(1));
    if (id.version < current && !a.has("-d"))
      return "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected: Update version code " +
             std::to_string(id.version) + " is older than current " + std::to_string(current) + "]";
    old_dir = it->value("dir", std::string());
    generation = it->value("generation", int64_t(1)) == 1 ? 2 : 1;
  }
  const std::string dir = "/data/app/" + id.package + "-" + std::to_string(generation);
  std::error_code ec;
  fs::remove_all(to_host_path(dir), ec);
  make_dirs(to_host_path(dir));
  json names = json::array();
  for (const Staged& f : files) {
    const std::string to = to_host_path(dir + "/" + f.name);
    if (std::rename(f.host_path.c_str(), to.c_str()) != 0 && !take_file(f.host_path, to))
      return "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
    names.push_back(f.name);
  }
  if (!old_dir.empty() && old_dir != dir) fs::remove_all(to_host_path(old_dir), ec);
  installed[id.package] = {{"dir", dir}, {"files", names}, {"version", id.version},
                           {"generation", generation}};
  if (state["removed"].is_array()) {
    json kept = json::array();
    for (const auto& n : state["removed"])
      if (n != id.package) kept.push_back(n);
    state["removed"] = kept;
  }
  save_json(state_path(), state);
  make_dirs(to_host_path("/data/data/" + id.package));
  return "";
}

void answer(PmIo& io, const std::string& text) { io.out(text + "\n"); }

int cmd_install(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const Args a = parse_args(args, 1);
  const std::string source = a.positional.empty() ? "-" : a.positional.back();
  json line = {{"kind", "install"}, {"via", via}, {"options", a.options}};
  Received got;
  std::string staged;
  std::string result;
  if (source == "-") {
    line["mode"] = "stream";
    line["size"] = a.size;
    if (a.size < 0) {
      io.err("Error: must either specify a package size or an APK file\n");
      return 1;
    }
    staged = incoming_file();
    got = receive(io, a.size, staged);
    if (!got.complete) result = "incomplete";
  } else {
    line["mode"] = "file";
    line["path"] = to_device_path(source);
    struct stat st;
    const std::string host = host_of(source);
    if (::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      result = "Failure [INSTALL_FAILED_INVALID_URI]";
    } else {
      got.bytes = st.st_size;
      got.head = file_head(host);
      got.complete = true;
      staged = incoming_file();
      if (!take_file(host, staged)) result = "Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]";
    }
  }
  const Identity id = identify(got.head);
  if (result.empty()) result = configured_failure("install", id.package);
  if (result.empty()) result = install_files(id, a, {{staged, "base.apk"}});
  if (!staged.empty()) ::unlink(staged.c_str());
  line.update({{"received", got.bytes}, {"package", id.package}, {"version", id.version},
               {"result", result.empty() ? "Success" : result}});
  log_event(line);
  if (result == "incomplete") return 1;
  answer(io, result.empty() ? "Success" : result);
  return result.empty() ? 0 : 1;
}

// ------------------------------------------------------------ sessions

std::string session_file(int64_t id) { return session_dir(id) + "/session.json"; }

bool session_exists(int64_t id) {
  struct stat st;
  return id > 0 && ::stat(session_file(id).c_str(), &st) == 0;
}

std::string no_session(int64_t id) {
  return "Failure [INSTALL_FAILED_INTERNAL_ERROR: unknown session " + std::to_string(id) + "]";
}

int cmd_create(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const Args a = parse_args(args, 1);
  const std::string failure = configured_failure("create", "");
  if (!failure.empty()) {
    log_event({{"kind", "install_session"}, {"event", "create"}, {"via", via},
               {"options", a.options}, {"result", failure}});
    answer(io, failure);
    return 1;
  }
  int64_t id;
  {
    StateLock lock;
    json state = load_json(state_path());
    id = state.value("next_session", kFirstSession);
    state["next_session"] = id + 1;
    save_json(state_path(), state);
    make_dirs(session_dir(id) + "/files");
    save_json(session_file(id), {{"options", a.options}, {"total", a.size}, {"writes", json::array()}});
  }
  log_event({{"kind", "install_session"}, {"event", "create"}, {"via", via}, {"session", id},
             {"options", a.options}, {"total", a.size}, {"result", "Success"}});
  answer(io, "Success: created install session [" + std::to_string(id) + "]");
  return 0;
}

int cmd_write(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const Args a = parse_args(args, 1);
  if (a.positional.size() < 2) {
    io.err("Error: install-write needs a session id and a name\n");
    return 1;
  }
  const int64_t id = std::strtoll(a.positional[0].c_str(), nullptr, 10);
  const std::string name = a.positional[1];
  const std::string source = a.positional.size() > 2 ? a.positional[2] : "-";
  int64_t index;
  {
    StateLock lock;
    if (!session_exists(id)) {
      answer(io, no_session(id));
      return 1;
    }
    json s = load_json(session_file(id));
    index = int64_t(s["writes"].size()) + 1;
    s["writes"].push_back({{"name", name}, {"size", a.size}, {"result", "writing"}});
    save_json(session_file(id), s);
  }
  const std::string file = session_dir(id) + "/files/" + std::to_string(index);
  Received got;
  if (source == "-") {
    got = receive(io, a.size, file);
  } else {
    const std::string host = host_of(source);
    got.complete = take_file(host, file);
    got.head = file_head(file);
    struct stat st;
    if (got.complete && ::stat(file.c_str(), &st) == 0) got.bytes = st.st_size;
  }
  const Identity ident = identify(got.head);
  std::string result = got.complete ? configured_failure("write", ident.package, name, index)
                                    : std::string("incomplete");
  if (result.empty()) result = "Success: streamed " + std::to_string(got.bytes) + " bytes";
  {
    StateLock lock;
    if (session_exists(id)) {
      json s = load_json(session_file(id));
      if (size_t(index) <= s["writes"].size())
        s["writes"][size_t(index - 1)] = {{"name", name}, {"size", a.size},
                                          {"received", got.bytes}, {"result", result}};
      save_json(session_file(id), s);
    }
  }
  log_event({{"kind", "install_session"}, {"event", "write"}, {"via", via}, {"session", id},
             {"name", name}, {"index", index}, {"size", a.size}, {"received", got.bytes},
             {"result", result}});
  if (result == "incomplete") return 1;
  answer(io, result);
  return result.rfind("Success", 0) == 0 ? 0 : 1;
}

// The session's record and files, removed from the sessions folder.
json take_session(int64_t id) {
  StateLock lock;
  if (!session_exists(id)) return json();
  json s = load_json(session_file(id));
  std::error_code ec;
  const std::string taken = sessions_dir() + "/taken-" + std::to_string(id);
  fs::remove_all(taken, ec);
  fs::rename(session_dir(id), taken, ec);
  s["dir"] = taken;
  return s;
}

json written_files(const json& s) {
  json files = json::array();
  for (const auto& w : s["writes"])
    files.push_back({{"name", w.value("name", std::string())}, {"size", w.value("size", int64_t(-1))},
                     {"received", w.value("received", int64_t(0))},
                     {"result", w.value("result", std::string())}});
  return files;
}

std::string split_name(const std::string& written, size_t index) {
  if (index == 0) return "base.apk";
  std::string n = written;
  std::replace(n.begin(), n.end(), '/', '_');
  if (n.size() < 4 || n.compare(n.size() - 4, 4, ".apk") != 0) n += ".apk";
  return "split_" + n;
}

int cmd_commit(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const int64_t id = args.size() > 1 ? std::strtoll(args[1].c_str(), nullptr, 10) : -1;
  json s = take_session(id);
  if (s.is_null()) {
    answer(io, no_session(id));
    return 1;
  }
  const std::string dir = s["dir"];
  Args a;
  for (const auto& o : s["options"]) a.options.push_back(o);
  std::vector<Staged> files;
  Identity ident;
  std::string result;
  for (size_t i = 0; i < s["writes"].size(); ++i) {
    const json& w = s["writes"][i];
    if (w.value("result", std::string()).rfind("Success", 0) != 0)
      result = "Failure [INSTALL_FAILED_INVALID_APK: Split " + w.value("name", std::string()) +
               " was not written]";
    const std::string file = dir + "/files/" + std::to_string(i + 1);
    Identity here = identify(file_head(file));
    if (here.named && !ident.named) ident = here;
    files.push_back({file, split_name(w.value("name", std::string()), i)});
  }
  if (files.empty() && result.empty()) result = "Failure [INSTALL_FAILED_INVALID_APK: Session has no files]";
  if (result.empty()) result = configured_failure("commit", ident.package);
  if (result.empty()) result = install_files(ident, a, files);
  std::error_code ec;
  fs::remove_all(dir, ec);
  log_event({{"kind", "install"}, {"via", via}, {"mode", "session"}, {"session", id},
             {"options", a.options}, {"total", s.value("total", int64_t(-1))},
             {"files", written_files(s)}, {"package", ident.package}, {"version", ident.version},
             {"result", result.empty() ? "Success" : result}});
  answer(io, result.empty() ? "Success" : result);
  return result.empty() ? 0 : 1;
}

int cmd_abandon(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const int64_t id = args.size() > 1 ? std::strtoll(args[1].c_str(), nullptr, 10) : -1;
  json s = take_session(id);
  if (s.is_null()) {
    answer(io, no_session(id));
    return 1;
  }
  std::error_code ec;
  fs::remove_all(s["dir"].get<std::string>(), ec);
  log_event({{"kind", "install_session"}, {"event", "abandon"}, {"via", via}, {"session", id},
             {"files", written_files(s)}, {"result", "Success"}});
  answer(io, "Success");
  return 0;
}

// ------------------------------------------------------------ the rest

struct Package {
  std::string path;
  int64_t version = 1;
};

// Installed packages and the config's "packages" not uninstalled since.
std::map<std::string, Package> known_packages() {
  std::map<std::string, Package> out;
  const json state = load_json(state_path());
  std::set<std::string> removed;
  if (auto it = state.find("removed"); it != state.end() && it->is_array())
    for (const auto& n : *it)
      if (n.is_string()) removed.insert(n.get<std::string>());
  const json cfg = load_config();
  if (auto it = cfg.find("packages"); it != cfg.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string() && !removed.count(e.get<std::string>()))
        out[e.get<std::string>()] = {"/system/app/" + e.get<std::string>() + "/base.apk", 1};
  if (auto it = state.find("installed"); it != state.end() && it->is_object())
    for (const auto& [name, p] : it->items())
      out[name] = {p.value("dir", std::string()) + "/base.apk", p.value("version", int64_t(1))};
  return out;
}

int cmd_list(const std::vector<std::string>& args, PmIo& io) {
  if (args.size() < 2 || (args[1] != "packages" && args[1] != "package")) {
    io.err("Error: unknown list type\n");
    return 1;
  }
  const Args a = parse_args(args, 2);
  const std::string filter = a.positional.empty() ? "" : a.positional.back();
  std::string text;
  for (const auto& [name, p] : known_packages()) {
    if (!filter.empty() && name.find(filter) == std::string::npos) continue;
    text += "package:";
    if (a.has("-f")) text += p.path + "=";
    text += name;
    if (a.has("--show-versioncode")) text += " versionCode:" + std::to_string(p.version);
    text += "\n";
  }
  io.out(text);
  return 0;
}

int cmd_path(const std::vector<std::string>& args, PmIo& io) {
  const Args a = parse_args(args, 1);
  const auto known = known_packages();
  auto it = a.positional.empty() ? known.end() : known.find(a.positional.back());
  if (it == known.end()) return 1;
  answer(io, "package:" + it->second.path);
  return 0;
}

int cmd_uninstall(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const Args a = parse_args(args, 1);
  const std::string name = a.positional.empty() ? "" : a.positional.back();
  const bool keep = a.has("-k");
  std::string result = configured_failure("uninstall", name);
  if (result.empty() && (name.empty() || listed(load_config(), "unknown_packages", name)))
    result = "Failure [DELETE_FAILED_INTERNAL_ERROR]";
  if (result.empty()) {
    StateLock lock;
    json state = load_json(state_path());
    std::error_code ec;
    if (state["installed"].is_object() && state["installed"].contains(name)) {
      fs::remove_all(to_host_path(state["installed"][name].value("dir", std::string("/none"))), ec);
      state["installed"].erase(name);
    }
    if (!state["removed"].is_array()) state["removed"] = json::array();
    state["removed"].push_back(name);
    save_json(state_path(), state);
    if (!keep) fs::remove_all(to_host_path("/data/data/" + name), ec);
  }
  log_event({{"kind", "uninstall"}, {"via", via}, {"package", name}, {"keep_data", keep},
             {"result", result.empty() ? "Success" : result}});
  answer(io, result.empty() ? "Success" : result);
  return result.empty() ? 0 : 1;
}

int cmd_clear(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const Args a = parse_args(args, 1);
  const std::string name = a.positional.empty() ? "" : a.positional.back();
  std::string result = configured_failure("clear", name);
  if (result.empty() && !known_packages().count(name)) result = "Failed";
  if (result.empty()) {
    std::error_code ec;
    fs::remove_all(to_host_path("/data/data/" + name), ec);
    make_dirs(to_host_path("/data/data/" + name));
  }
  log_event({{"kind", "clear"}, {"via", via}, {"package", name},
             {"result", result.empty() ? "Success" : result}});
  answer(io, result.empty() ? "Success" : result);
  return result.empty() ? 0 : 1;
}

}  // namespace

PmIo stdio_pm_io() {
  PmIo io;
  io.read = [](char* dst, size_t n) -> long {
    for (;;) {
      ssize_t r = ::read(0, dst, n);
      if (r < 0 && errno == EINTR) continue;
      return long(r);
    }
  };
  io.out = [](const std::string& t) {
    write_all(1, t.data(), t.size());
  };
  io.err = [](const std::string& t) { write_all(2, t.data(), t.size()); };
  return io;
}

int package_command(const std::vector<std::string>& args, PmIo& io, const std::string& via) {
  const std::string sub = args.empty() ? "" : args[0];
  if (sub == "install") return cmd_install(args, io, via);
  if (sub == "install-create") return cmd_create(args, io, via);
  if (sub == "install-write") return cmd_write(args, io, via);
  if (sub == "install-commit") return cmd_commit(args, io, via);
  if (sub == "install-abandon") return cmd_abandon(args, io, via);
  if (sub == "uninstall") return cmd_uninstall(args, io, via);
  if (sub == "clear") return cmd_clear(args, io, via);
  if (sub == "list") return cmd_list(args, io);
  if (sub == "path") return cmd_path(args, io);
  io.err("Unknown command: " + sub + "\n");
  return 1;
}

}  // namespace emu
