#include "services.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "exec.h"
#include "transport.h"

extern char** environ;

namespace emu {

std::atomic<int64_t>& refuse_until_ms() {
  static std::atomic<int64_t> v{0};
  return v;
}

namespace {

using nlohmann::json;

// ------------------------------------------------------------ stream I/O

class StreamReader {
 public:
  explicit StreamReader(Stream& s) : s_(s) {}
  bool read(char* dst, size_t n) {
    while (n > 0) {
      if (off_ == cur_.size()) {
        off_ = 0;
        cur_.clear();
        if (!s_.read_chunk(cur_)) return false;
        continue;
      }
      size_t k = std::min(n, cur_.size() - off_);
      std::memcpy(dst, cur_.data() + off_, k);
      off_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }
  bool skip(size_t n) {
    char tmp[16384];
    while (n > 0) {
      size_t k = std::min(n, sizeof tmp);
      if (!read(tmp, k)) return false;
      n -= k;
    }
    return true;
  }

 private:
  Stream& s_;
  std::string cur_;
  size_t off_ = 0;
};

// Collects small replies into packets of up to the transport's max payload.
class StreamWriter {
 public:
  explicit StreamWriter(Stream& s) : s_(s), limit_(s.max_payload()) { buf_.reserve(limit_); }
  bool put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      size_t k = std::min(n, limit_ - buf_.size());
      buf_.append(c, k);
      c += k;
      n -= k;
      if (buf_.size() == limit_ && !flush()) return false;
    }
    return true;
  }
  bool put_id(const char* id, uint32_t v) {
    unsigned char b[8];
    std::memcpy(b, id, 4);
    put_le32(b + 4, v);
    return put(b, 8);
  }
  bool put_u32(uint32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    return put(b, 4);
  }
  bool put_u64(uint64_t v) {
    return put_u32(uint32_t(v)) && put_u32(uint32_t(v >> 32));
  }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = s_.write(buf_);
    buf_.clear();
    return ok;
  }

 private:
  Stream& s_;
  size_t limit_;
  std::string buf_;
};

// ------------------------------------------------------------ sync:

constexpr size_t kSyncDataMax = 64 * 1024;
constexpr size_t kSyncPathMax = 4096;
constexpr size_t kFileBuf = 1024 * 1024;

bool send_fail(StreamWriter& w, const std::string& text) {
  return w.put_id("FAIL", uint32_t(text.size())) && w.put(text.data(), text.size()) && w.flush();
}

struct Refusal {
  bool found = false;
  std::string text;
  int64_t after_bytes = -1;  // fail once more than this was received
};

bool inside(const std::string& path, std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

Refusal find_refusal(const json& cfg, const std::string& device_path) {
  Refusal r;
  auto it = cfg.find("refuse");
  if (it == cfg.end() || !it->is_array()) return r;
  std::string norm = to_device_path(to_host_path(device_path));
  for (const auto& e : *it) {
    if (!e.is_object() || !e.contains("dir") || !e["dir"].is_string()) continue;
    if (!inside(norm, e["dir"].get<std::string>())) continue;
    r.found = true;
    r.text = e.value("text", std::string("Permission denied"));
    r.after_bytes = e.value("after_bytes", int64_t(-1));
    return r;
  }
  return r;
}

// Reads DATA records up to DONE, throwing the bytes away. Returns false when
// the stream breaks or a record is malformed.
bool discard_to_done(StreamReader& r) {
  for (;;) {
    unsigned char h[8];
    if (!r.read(reinterpret_cast<char*>(h), 8)) return false;
    uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "DONE", 4) == 0) return true;
    if (std::memcmp(h, "DATA", 4) != 0 || len > kSyncDataMax * 16) return false;
    if (!r.skip(len)) return false;
  }
}

// Returns false when the sync stream must end.
bool sync_send(StreamReader& r, StreamWriter& w, const std::string& spec, const json& cfg) {
  std::string path = spec;
  uint32_t mode = 0100644;
  size_t comma = spec.rfind(',');
  if (comma != std::string::npos) {
    path = spec.substr(0, comma);
    mode = uint32_t(std::strtoul(spec.c_str() + comma + 1, nullptr, 10));
  }
  log_event({{"kind", "sync"}, {"sync", "SEND"}, {"path", path}, {"mode", mode}});
  const Refusal ref = find_refusal(cfg, path);
  const std::string host = to_host_path(path);
  const bool is_link = S_ISLNK(mode);
  int64_t total = 0, pieces = 0;
  uint32_t mtime = 0;
  std::string link_target;

  auto fail_now = [&](const std::string& text, int fd) {
    send_fail(w, text);
    bool ok = discard_to_done(r);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(host.c_str());
    }
    log_event({{"kind", "sync"}, {"sync", "DONE"}, {"path", path}, {"result", "FAIL"},
               {"text", text}, {"bytes", total}, {"pieces", pieces}});
    (void)ok;
    return false;  // a failed SEND ends the sync session, like a real device
  };

  if (ref.found && ref.after_bytes < 0) return fail_now(ref.text, -1);

  size_t slash = host.find_last_of('/');
  if (slash != std::string::npos && slash > 0) make_dirs(host.substr(0, slash));
  int fd = -1;
  if (!is_link) {
    struct stat st;
    if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(host.c_str());
    fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (fd < 0) return fail_now(std::string(std::strerror(errno)), -1);
    ::fchmod(fd, mode & 07777);
  }
  std::vector<char> buf(kFileBuf + kSyncDataMax * 16);
  size_t used = 0;
  for (;;) {
    unsigned char h[8];
    if (!r.read(reinterpret_cast<char*>(h), 8)) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    uint32_t len = get_le32(h + 4);
    if (std::memcmp(h, "DATA", 4) == 0) {
      if (len > kSyncDataMax * 16) {
        if (fd >= 0) ::close(fd);
        send_fail(w, "invalid data message: too long");
        return false;
      }
      if (!r.read(buf.data() + used, len)) {
        if (fd >= 0) ::close(fd);
        return false;
      }
      total += len;
      ++pieces;
      if (is_link) {
        link_target.append(buf.data() + used, len);
        continue;
      }
      used += len;
      if (ref.found && total > ref.after_bytes) return fail_now(ref.text, fd);
      if (used >= kFileBuf) {
        if (!write_all(fd, buf.data(), used)) return fail_now(std::strerror(errno), fd);
        used = 0;
      }
    } else if (std::memcmp(h, "DONE", 4) == 0) {
      mtime = len;
      break;
    } else {
      if (fd >= 0) ::close(fd);
      send_fail(w, "invalid data message");
      return false;
    }
  }
  if (is_link) {
    ::unlink(host.c_str());
    if (::symlink(link_target.c_str(), host.c_str()) != 0)
      return fail_now(std::strerror(errno), -1);
  } else {
    if (used && !write_all(fd, buf.data(), used)) return fail_now(std::strerror(errno), fd);
    timespec ts[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    ::futimens(fd, ts);
    if (::close(fd) != 0) {
      std::string text = std::strerror(errno);
      ::unlink(host.c_str());
      send_fail(w, text);
      return false;
    }
  }
  log_event({{"kind", "sync"}, {"sync", "DONE"}, {"path", path}, {"result", "OKAY"},
             {"bytes", total}, {"pieces", pieces}, {"mtime", mtime}, {"mode", mode}});
  return w.put_id("OKAY", 0) && w.flush();
}

bool sync_recv(StreamWriter& w, const std::string& path) {
  const std::string host = to_host_path(path);
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t total = 0;
  if (fd < 0) {
    std::string text = std::strerror(errno);
    log_event({{"kind", "sync"}, {"sync", "RECV"}, {"path", path}, {"result", "FAIL"},
               {"text", text}});
    return send_fail(w, text);
  }
  std::vector<char> buf(kSyncDataMax);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string text = std::strerror(errno);
      ::close(fd);
      log_event({{"kind", "sync"}, {"sync", "RECV"}, {"path", path}, {"result", "FAIL"},
                 {"text", text}});
      return send_fail(w, text);
    }
    if (n == 0) break;
    total += n;
    if (!w.put_id("DATA", uint32_t(n)) || !w.put(buf.data(), size_t(n))) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  log_event({{"kind", "sync"}, {"sync", "RECV"}, {"path", path}, {"result", "OKAY"},
             {"bytes", total}});
  return w.put_id("DONE", 0) && w.flush();
}

bool sync_stat_v1(StreamWriter& w, const std::string& path) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  bool ok = ::lstat(to_host_path(path).c_str(), &st) == 0;
  if (!ok) std::memset(&st, 0, sizeof st);
  log_event({{"kind", "sync"}, {"sync", "STAT"}, {"path", path}, {"exists", ok}});
  return w.put_id("STAT", st.st_mode) && w.put_u32(uint32_t(st.st_size)) &&
         w.put_u32(uint32_t(st.st_mtime)) && w.flush();
}

bool sync_stat_v2(StreamWriter& w, const char* id, const std::string& path, bool follow) {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  const std::string host = to_host_path(path);
  int rc = follow ? ::stat(host.c_str(), &st) : ::lstat(host.c_str(), &st);
  uint32_t err = rc == 0 ? 0 : uint32_t(errno);
  if (rc != 0) std::memset(&st, 0, sizeof st);
  log_event({{"kind", "sync"}, {"sync", id}, {"path", path}, {"exists", rc == 0}});
  return w.put_id(id, err) && w.put_u64(st.st_dev) && w.put_u64(st.st_ino) &&
         w.put_u32(st.st_mode) && w.put_u32(uint32_t(st.st_nlink)) && w.put_u32(st.st_uid) &&
         w.put_u32(st.st_gid) && w.put_u64(uint64_t(st.st_size)) &&
         w.put_u64(uint64_t(st.st_atime)) && w.put_u64(uint64_t(st.st_mtime)) &&
         w.put_u64(uint64_t(st.st_ctime)) && w.flush();
}

bool sync_list(StreamWriter& w, const std::string& path) {
  const std::string host = to_host_path(path);
  int count = 0;
  if (DIR* d = ::opendir(host.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st;
      std::string full = host + "/" + e->d_name;
      if (::lstat(full.c_str(), &st) != 0) continue;
      size_t nlen = std::strlen(e->d_name);
      if (!w.put_id("DENT", st.st_mode) || !w.put_u32(uint32_t(st.st_size)) ||
          !w.put_u32(uint32_t(st.st_mtime)) || !w.put_u32(uint32_t(nlen)) ||
          !w.put(e->d_name, nlen)) {
        ::closedir(d);
        return false;
      }
      ++count;
    }
    ::closedir(d);
  }
  log_event({{"kind", "sync"}, {"sync", "LIST"}, {"path", path}, {"entries", count}});
  return w.put_id("DONE", 0) && w.put_u32(0) && w.put_u32(0) && w.put_u32(0) && w.flush();
}

void run_sync(std::shared_ptr<Stream> s) {
  StreamReader r(*s);
  StreamWriter w(*s);
  const json cfg = load_config();
  std::string arg;
  for (;;) {
    unsigned char h[8];
    if (!r.read(reinterpret_cast<char*>(h), 8)) break;
    std::string id(reinterpret_cast<char*>(h), 4);
    uint32_t len = get_le32(h + 4);
    if (id == "QUIT") {
      log_event({{"kind", "sync"}, {"sync", "QUIT"}});
      break;
    }
    if (len > kSyncPathMax) {
      send_fail(w, "path too long");
      break;
    }
    arg.resize(len);
    if (len && !r.read(arg.data(), len)) break;
    bool keep;
    if (id == "SEND")
      keep = sync_send(r, w, arg, cfg);
    else if (id == "RECV")
      keep = sync_recv(w, arg);
    else if (id == "STAT")
      keep = sync_stat_v1(w, arg);
    else if (id == "STA2")
      keep = sync_stat_v2(w, "STA2", arg, true);
    else if (id == "LST2")
      keep = sync_stat_v2(w, "LST2", arg, false);
    else if (id == "LIST")
      keep = sync_list(w, arg);
    else {
      log_event({{"kind", "sync"}, {"sync", id}, {"error", "unknown request"}});
      send_fail(w, "unknown sync request");
      keep = false;
    }
    if (!keep) break;
  }
}

// ------------------------------------------------------------ shell:

void run_shell(std::shared_ptr<Stream> s, const std::string& cmd) {
  const Settings& st = settings();
  const std::string mapped = map_shell_command(cmd);
  std::vector<std::string> env_s = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c";
  std::string mapped_copy = mapped;
  char* argv[] = {sh.data(), dash_c.data(), mapped_copy.data(), nullptr};

  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  // posix_spawn, not fork: the child shares the device's memory until it
  // execs, so no page tables are copied. With fork that copy was the
  // largest cost of a short command's round trip.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, st.root.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe_default;
  sigemptyset(&none);
  sigemptyset(&pipe_default);
  sigaddset(&pipe_default, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe_default);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(in[1]);
    ::close(out[0]);
    s->write("fork failed\n");
    return;
  }
  register_child(pid);
  const int stdin_fd = in[1];
  std::thread pump([s, stdin_fd] {
    std::string chunk;
    bool ok = true;
    while (s->read_chunk(chunk)) {
      if (ok) ok = write_all(stdin_fd, chunk.data(), chunk.size());
    }
    ::close(stdin_fd);
  });

  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd p = {out[0], POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (s->closed()) break;
      continue;
    }
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!s->write(buf.data(), size_t(n))) break;
  }
  ::close(out[0]);
  if (s->closed_by_remote()) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unregister_child(pid);
  log_event({{"kind", "shell"}, {"command", cmd}, {"mapped", mapped},
             {"exit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}});
  s->close();
  pump.join();
}

// ------------------------------------------------------------ tcp:

void run_tcp(std::shared_ptr<Stream> s, int sock) {
  std::thread pump([s, sock] {
    std::string chunk;
    while (s->read_chunk(chunk)) {
      if (!write_all(sock, chunk.data(), chunk.size())) break;
    }
    ::shutdown(sock, SHUT_WR);
  });
  std::vector<char> buf(256 * 1024);
  int64_t down = 0;
  for (;;) {
    pollfd p = {sock, POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (s->closed()) break;
      continue;
    }
    ssize_t n = ::read(sock, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    down += n;
    if (!s->write(buf.data(), size_t(n))) break;
  }
  s->close();
  pump.join();
  ::close(sock);
  log_event({{"kind", "tcp"}, {"event", "closed"}, {"bytes_to_client", down}});
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// ------------------------------------------------------------ backup/restore

void run_sink(std::shared_ptr<Stream> s, const std::string& service) {
  std::string chunk;
  int64_t bytes = 0;
  while (s->read_chunk(chunk)) bytes += int64_t(chunk.size());
  log_event({{"kind", "stream_closed"}, {"service", service}, {"bytes_from_client", bytes}});
}

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

ServiceRunner open_service(const std::string& service) {
  const json cfg = load_config();
  if (starts_with(service, "shell:")) {
    std::string cmd = service.substr(6);
    log_event({{"kind", "service"}, {"service", service}});
    if (cmd.empty()) return [](std::shared_ptr<Stream>) {};
    return [cmd](std::shared_ptr<Stream> s) { run_shell(std::move(s), cmd); };
  }
  if (starts_with(service, "exec:")) {
    log_event({{"kind", "service"}, {"service", service}});
    return open_exec(service.substr(5));
  }
  if (starts_with(service, "abb_exec:")) {
    ServiceRunner r = open_abb_exec(service.substr(9));
    json line = {{"kind", "service"}, {"service", service}};
    if (!r) line["unknown"] = true;
    log_event(line);
    return r;
  }
  if (service == "sync:") {
    log_event({{"kind", "service"}, {"service", service}});
    return run_sync;
  }
  if (service == "reboot:" || starts_with(service, "reboot:")) {
    int64_t drop_ms = cfg.value("reboot_drop_ms", int64_t(0));
    log_event({{"kind", "service"}, {"service", service}, {"reboot", service.substr(7)},
               {"drop_ms", drop_ms}});
    return [drop_ms](std::shared_ptr<Stream> s) {
      if (drop_ms <= 0) return;
      refuse_until_ms() = now_ms() + drop_ms;
      s->close();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s->transport().drop();
    };
  }
  if (starts_with(service, "backup:") || service == "restore:" ||
      starts_with(service, "restore:")) {
    log_event({{"kind", "service"}, {"service", service}});
    return [service](std::shared_ptr<Stream> s) { run_sink(std::move(s), service); };
  }
  if (starts_with(service, "tcp:")) {
    std::string rest = service.substr(4);
    std::string host = "127.0.0.1";
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      host = rest.substr(colon + 1);
      rest = rest.substr(0, colon);
    }
    char* end = nullptr;
    long port = std::strtol(rest.c_str(), &end, 10);
    bool loop = host == "127.0.0.1" || host == "localhost";
    int sock = (loop && end && *end == '\0' && port > 0 && port < 65536)
                   ? connect_loopback(int(port))
                   : -1;
    log_event({{"kind", "service"}, {"service", service}, {"connected", sock >= 0}});
    if (sock < 0) return nullptr;
    return [sock](std::shared_ptr<Stream> s) { run_tcp(std::move(s), sock); };
  }
  log_event({{"kind", "service"}, {"service", service}, {"unknown", true}});
  return nullptr;
}

}  // namespace emu
