#include "common.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compress.h"

namespace emu {

namespace {
int g_log_fd = -1;
std::mutex g_children_mu;
std::set<pid_t> g_children;
}  // namespace

std::vector<std::string> default_features() {
  // Extended as the device learns each protocol.
  std::vector<std::string> f{"shell_v2", "stat_v2", "ls_v2", "cmd", "abb_exec", "delayed_ack"};
  for (std::string& a : algorithm_features()) f.push_back(std::move(a));
  return f;
}

std::vector<std::string> split_features(const std::string& list) {
  std::vector<std::string> out;
  if (list == "none") return out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> current_features() {
  nlohmann::json cfg = load_config();
  auto it = cfg.find("features");
  if (it == cfg.end()) return settings().features;
  if (it->is_string()) return split_features(it->get<std::string>());
  std::vector<std::string> out;
  if (it->is_array())
    for (const auto& f : *it)
      if (f.is_string()) out.push_back(f.get<std::string>());
  return out;
}

bool feature_on(const std::string& name) {
  for (const std::string& f : current_features())
    if (f == name) return true;
  return false;
}

Settings& settings() {
  static Settings s;
  return s;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void open_log(const std::string& path) {
  if (path.empty()) return;
  g_log_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void load_env_settings() {
  Settings& s = settings();
  if (const char* v = std::getenv("DDMS_EMU_ROOT")) s.root = v;
  if (const char* v = std::getenv("DDMS_EMU_LOG")) s.log_path = v;
  if (const char* v = std::getenv("DDMS_EMU_CONFIG")) s.config_path = v;
  if (const char* v = std::getenv("DDMS_EMU_FEATURES")) s.features = split_features(v);
  open_log(s.log_path);
}

void log_event(nlohmann::json j) {
  if (g_log_fd < 0) return;
  nlohmann::json line = {{"t", now_ms()}};
  line.update(j);
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
  // One write() per line with O_APPEND keeps lines whole across processes.
  write_all(g_log_fd, text.data(), text.size());
}

nlohmann::json load_config() {
  const std::string& path = settings().config_path;
  if (path.empty()) return nlohmann::json::object();
  std::ifstream in(path);
  if (!in) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log_event({{"kind", "error"}, {"error", "config is not a JSON object"}, {"path", path}});
    return nlohmann::json::object();
  }
  return j;
}

const std::vector<std::string>& device_prefixes() {
  static const std::vector<std::string> p = {"/data", "/sdcard", "/storage", "/system", "/mnt",
                                             "/vendor", "/cache", "/product", "/odm", "/apex",
                                             "/oem"};
  return p;
}

std::string to_host_path(const std::string& device_path) {
  // Normalise components so ".." stays inside the sandbox.
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= device_path.size()) {
    size_t j = device_path.find('/', i);
    if (j == std::string::npos) j = device_path.size();
    std::string c = device_path.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string out = settings().root;
  for (const auto& c : parts) out += "/" + c;
  // "link/" names what the link points to, and fails unless that is a
  // folder: keep the slash so that lstat answers as on a device.
  if (!parts.empty() && device_path.back() == '/') out += '/';
  return out;
}

std::string to_device_path(const std::string& host_path) {
  const std::string& root = settings().root;
  if (host_path == root) return "/";
  if (host_path.size() > root.size() && host_path.compare(0, root.size(), root) == 0 &&
      host_path[root.size()] == '/')
    return host_path.substr(root.size());
  return host_path;
}

namespace {
bool starts_word(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\'': case '"': case '=': case '>': case '<':
    case ';': case '|': case '&': case '(': case '`': case ':': case '{':
      return true;
    default:
      return false;
  }
}
bool ends_prefix(char c) { return c == '/' || starts_word(c) || c == ')' || c == '}' || c == '*'; }
}  // namespace

std::string map_shell_command(const std::string& cmd) {
  const std::string& root = settings().root;
  std::string out;
  out.reserve(cmd.size() + 64);
  for (size_t i = 0; i < cmd.size(); ++i) {
    if (cmd[i] == '/' && (i == 0 || starts_word(cmd[i - 1]))) {
      for (const auto& p : device_prefixes()) {
        if (cmd.compare(i, p.size(), p) == 0 &&
            (i + p.size() == cmd.size() || ends_prefix(cmd[i + p.size()]))) {
          out += root;
          break;
        }
      }
    }
    out += cmd[i];
  }
  return out;
}

namespace {
std::string joined_features() {
  std::string out;
  for (const std::string& f : current_features()) out += (out.empty() ? "" : ",") + f;
  return out.empty() ? "none" : out;
}
}  // namespace

std::vector<std::string> shell_environment() {
  const Settings& st = settings();
  return {"PATH=" + st.root + "/system/bin:/usr/local/bin:/usr/bin:/bin",
          "HOME=" + st.root,
          "TMPDIR=" + st.root + "/data/local/tmp",
          "LANG=C",
          "DDMS_EMU_ROOT=" + st.root,
          "DDMS_EMU_LOG=" + st.log_path,
          "DDMS_EMU_CONFIG=" + st.config_path,
          // The device's features as the commands it runs see them (cmd
          // answers as absent when "cmd" is off).
          "DDMS_EMU_FEATURES=" + joined_features(),
          "ANDROID_DATA=" + st.root + "/data",
          "EXTERNAL_STORAGE=" + st.root + "/sdcard"};
}

bool make_dirs(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) return false;
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

void register_child(pid_t pid) {
  std::lock_guard<std::mutex> lk(g_children_mu);
  g_children.insert(pid);
}
void unregister_child(pid_t pid) {
  std::lock_guard<std::mutex> lk(g_children_mu);
  g_children.erase(pid);
}
void kill_all_children() {
  std::lock_guard<std::mutex> lk(g_children_mu);
  for (pid_t pid : g_children) ::kill(-pid, SIGKILL);
}

bool write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace emu
