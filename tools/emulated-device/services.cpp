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

#include "backup.h"
#include "common.h"
#include "reverse.h"
#include "abb_exec.h"
#include "shell_v2.h"
#include "stream_io.h"
#include "sync.h"
#include "transport.h"

extern char** environ;

namespace emu {

std::atomic<int64_t>& refuse_until_ms() {
  static std::atomic<int64_t> v{0};
  return v;
}

namespace {

using nlohmann::json;

// ------------------------------------------------------------ shell:

void run_shell(std::shared_ptr<Stream> s, const std::string& cmd) {
  const Settings& st = settings();
  const std::string mapped = map_shell_command(cmd);
  std::vector<std::string> env_s = shell_environment();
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

bool starts_with(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

}  // namespace

ServiceRunner open_service(const std::string& service) {
  if (ServiceRunner r; open_shell_service(service, &r)) return r;
  const json cfg = load_config();
  if (starts_with(service, "shell:")) {
    std::string cmd = service.substr(6);
    log_event({{"kind", "service"}, {"service", service}});
    if (cmd.empty()) return [](std::shared_ptr<Stream>) {};
    return [cmd](std::shared_ptr<Stream> s) { run_shell(std::move(s), cmd); };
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
    return backup_service(service);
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
  if (starts_with(service, "reverse:")) {
    log_event({{"kind", "service"}, {"service", service}});
    return reverse_service(service.substr(8));
  }
  log_event({{"kind", "service"}, {"service", service}, {"unknown", true}});
  return nullptr;
}

void relay_socket(std::shared_ptr<Stream> s, int sock) { run_tcp(std::move(s), sock); }

}  // namespace emu
