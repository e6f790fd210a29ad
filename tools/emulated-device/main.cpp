// ddms-emulated-device: a loopback TCP device that the ADB server attaches
// with `adb connect 127.0.0.1:PORT`.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth.h"
#include "common.h"
#include "peer.h"
#include "sandbox.h"
#include "services.h"
#include "tools.h"
#include "tools_shell.h"
#include "transport.h"

namespace {

int g_sig_pipe[2] = {-1, -1};

void on_signal(int sig) {
  unsigned char c = static_cast<unsigned char>(sig);
  ssize_t r = ::write(g_sig_pipe[1], &c, 1);
  (void)r;
}

void usage(FILE* f) {
  std::fprintf(f,
               "usage: ddms-emulated-device --root DIR [--port N] [--log FILE] [--config FILE] [--features L]\n"
               "                            [--max-payload N] [--auth [--keys FILE] [--accept-new-keys]]\n"
               "                            [--allow-any-user] [--sandbox-walk]\n"
               "  --port N      loopback TCP port (0 = pick a free one; printed first on stdout)\n"
               "  --root DIR    sandbox folder holding the device file system\n"
               "  --log FILE    JSON-lines log of everything the device is asked to do\n"
               "  --config FILE JSON config, re-read whenever a service is opened\n"
               "  --features L  comma-separated features for the banner (\"none\" or \"\": an old device)\n"
               "  --max-payload N  the most a message carries, announced in CNXN (4096 to 1048576)\n"
               "  --auth        clients authenticate with a key the keys file holds\n"
               "  --keys FILE   the trusted public keys (default: ~/.android/adbkey.pub)\n"
               "  --accept-new-keys  trust a key a client offers, as a user who taps \"allow\"\n"
               "  --allow-any-user  serve connections from every local user, not only this one\n"
               "                and root: any of them then runs commands as this user\n"
               "  --sandbox-walk    resolve sync paths with the openat walk even where the\n"
               "                kernel has openat2 (to test the walk)\n");
}

std::string absolute(const std::string& p) {
  if (p.empty() || p[0] == '/') return p;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return p;
  return std::string(buf) + "/" + p;
}

bool make_layout(const std::string& root) {
  const char* dirs[] = {"data/local/tmp", "data/app", "data/data", "sdcard/tmp",
                        "sdcard/Download", "storage/emulated", "system/bin", "mnt", "cache",
                        "vendor"};
  if (!emu::make_dirs(root)) return false;
  for (const char* d : dirs)
    if (!emu::make_dirs(root + "/" + d)) return false;
  std::string link = root + "/storage/emulated/0";
  struct stat st;
  if (::lstat(link.c_str(), &st) != 0 && ::symlink("../../sdcard", link.c_str()) != 0)
    return false;
  const std::string& self = emu::settings().self_exe;
  for (const char* tool : {"pm", "cmd", "getprop", "logcat", "log", "screencap"}) {
    std::string p = root + "/system/bin/" + tool;
    ::unlink(p.c_str());
    if (::symlink(self.c_str(), p.c_str()) != 0) return false;
  }
  return true;
}

// Whether the peer of a new connection may drive the device: its owner and
// root may; anyone else would run commands as the owner. Decided before a
// byte is read from the connection.
bool peer_allowed(int fd, uid_t owner) {
  uid_t uid = uid_t(-1);
  const bool known = emu::loopback_peer_uid(fd, &uid);
  if (known && (uid == owner || uid == 0)) return true;
  if (known) {
    emu::log_event({{"kind", "transport"}, {"event", "refused"}, {"uid", uid}});
    std::fprintf(stderr, "refused a connection from uid %u: only %s may use this device "
                 "(--allow-any-user lets every local user in)\n", unsigned(uid),
                 owner == 0 ? "root" : ("uid " + std::to_string(owner) + " and root").c_str());
  } else {
    emu::log_event({{"kind", "transport"}, {"event", "refused"}, {"uid", nullptr}});
    std::fprintf(stderr, "refused a connection whose user could not be found (--allow-any-user "
                 "lets every local user in)\n");
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argv[0];
  if (size_t s = base.find_last_of('/'); s != std::string::npos) base = base.substr(s + 1);
  if (base == "pm") return emu::pm_main(argc, argv);
  if (base == "getprop") return emu::getprop_main(argc, argv);
  if (base == "cmd") return emu::cmd_main(argc, argv);
  if (base == "logcat") return emu::logcat_main(argc, argv);
  if (base == "log") return emu::log_main(argc, argv);
  if (base == "screencap") return emu::screencap_main(argc, argv);

  emu::Settings& st = emu::settings();
  long port = 0;
  bool allow_any_user = false, sandbox_walk = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      std::string v = need("--port");
      char* end = nullptr;
      port = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", v.c_str());
        return 2;
      }
    } else if (a == "--root") {
      st.root = absolute(need("--root"));
    } else if (a == "--log") {
      st.log_path = absolute(need("--log"));
    } else if (a == "--config") {
      st.config_path = absolute(need("--config"));
    } else if (a == "--features") {
      st.features = emu::split_features(need("--features"));
    } else if (a == "--auth") {
      if (!emu::auth::available()) {
        std::fprintf(stderr, "--auth: this build checks no keys (built without OpenSSL)\n");
        return 2;
      }
      emu::auth::required() = true;
    } else if (a == "--max-payload") {
      std::string v = need("--max-payload");
      char* end = nullptr;
      const long most = std::strtol(v.c_str(), &end, 10);
      if (!end || *end || most < 4096 || most > long(emu::kMaxPayload)) {
        std::fprintf(stderr, "--max-payload: %s is not 4096 to %u\n", v.c_str(), unsigned(emu::kMaxPayload));
        return 2;
      }
      emu::configured_max_payload() = size_t(most);
    } else if (a == "--keys") {
      emu::auth::keys_file() = absolute(need("--keys"));
    } else if (a == "--accept-new-keys") {
      emu::auth::accept_new_keys() = true;
    } else if (a == "--allow-any-user") {
      allow_any_user = true;
    } else if (a == "--sandbox-walk") {
      sandbox_walk = true;
    } else if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (st.root.empty()) {
    usage(stderr);
    return 2;
  }
  while (st.root.size() > 1 && st.root.back() == '/') st.root.pop_back();
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    return 1;
  }
  st.self_exe.assign(exe, size_t(n));
  if (!make_layout(st.root)) {
    std::fprintf(stderr, "cannot create the sandbox in %s: %s\n", st.root.c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (!emu::sandbox::init(st.root, sandbox_walk)) {
    std::fprintf(stderr, "cannot open the sandbox %s: %s\n", st.root.c_str(), std::strerror(errno));
    return 1;
  }
  emu::open_log(st.log_path);
  const uid_t owner = ::geteuid();

  if (::pipe2(g_sig_pipe, O_CLOEXEC) != 0) return 1;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 16) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%ld: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t alen = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  const int bound = ntohs(addr.sin_port);
  std::printf("%d\n", bound);
  std::fflush(stdout);
  emu::log_event({{"kind", "start"}, {"port", bound}, {"root", st.root}, {"pid", ::getpid()},
                  {"uid", owner}, {"allow_any_user", allow_any_user},
                  {"sandbox", emu::sandbox::resolver()}});

  for (;;) {
    pollfd p[2] = {{lfd, POLLIN, 0}, {g_sig_pipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents) {
      unsigned char sig = 0;
      ssize_t r = ::read(g_sig_pipe[0], &sig, 1);
      (void)r;
      emu::log_event({{"kind", "stop"}, {"signal", int(sig)}});
      break;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    if (emu::now_ms() < emu::refuse_until_ms().load()) {
      emu::log_event({{"kind", "transport"}, {"event", "refused"}});
      ::close(cfd);
      continue;
    }
    if (!allow_any_user && !peer_allowed(cfd, owner)) {
      ::close(cfd);
      continue;
    }
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sz = 4 * 1024 * 1024;
    ::setsockopt(cfd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    ::setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
    emu::log_event({{"kind", "transport"}, {"event", "connected"}});
    auto t = std::make_shared<emu::Transport>(cfd);
    std::thread([t] { t->run(); }).detach();
  }
  emu::kill_all_children();
  ::close(lfd);
  std::fflush(stdout);
  _exit(0);
}
