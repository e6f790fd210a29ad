#include "shell_v2.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common.h"
#include "tools_shell.h"
#include "transport.h"

namespace emu {

namespace {

using nlohmann::json;

// Shell protocol v2 packet: id (1 byte), length (4 bytes LE), data.
enum PacketId : uint8_t {
  kStdin = 0,
  kStdout = 1,
  kStderr = 2,
  kExit = 3,
  kCloseStdin = 4,
  kWindowSize = 5,
};
constexpr size_t kHeader = 5;

struct ShellRequest {
  bool v2 = false;
  bool pty = false;
  std::string term;
  std::string command;
};

// "shell,v2,TERM=xterm,raw:ls" -> request. Without raw or pty the type is
// what adbd picks: a pty for an interactive shell, raw for a command.
bool parse_shell_service(const std::string& service, ShellRequest& out) {
  size_t colon = service.find(':');
  if (colon == std::string::npos) return false;
  out.command = service.substr(colon + 1);
  bool raw = false, pty = false;
  size_t i = 6;  // after "shell,"
  while (i <= colon) {
    size_t comma = std::min(service.find(',', i), colon);
    std::string arg = service.substr(i, comma - i);
    if (arg == "v2")
      out.v2 = true;
    else if (arg == "raw")
      raw = true;
    else if (arg == "pty")
      pty = true;
    else if (arg.rfind("TERM=", 0) == 0)
      out.term = arg.substr(5);
    else if (!arg.empty())
      return false;
    i = comma + 1;
  }
  if (raw && pty) return false;
  out.pty = pty || (!raw && out.command.empty());
  return true;
}

// ------------------------------------------------------------ processes

struct Child {
  pid_t pid = -1;
  int in = -1;   // stdin (pipe write end); -1 with a pty
  int out = -1;  // stdout, or the pty master
  int err = -1;  // stderr when kept apart
  int pty = -1;  // the pty master (== out), for stdin and window sizes
};

std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Output pipes as large as the kernel allows, so one read fills a WRTE.
void widen_pipe(int fd) { ::fcntl(fd, F_SETPIPE_SZ, int(kMaxPayload)); }

// sh -c CMD with pipes; stderr on its own pipe when split_stderr.
bool spawn_raw(const std::string& mapped, bool split_stderr, Child& c) {
  int in[2], out[2], err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  if (split_stderr && ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return false;
  }
  widen_pipe(out[1]);
  if (split_stderr) widen_pipe(err[1]);
  std::vector<std::string> env = shell_environment();
  // No command: sh reads its commands from stdin, as adbd's shell does.
  std::vector<std::string> args = {"/bin/sh"};
  if (!mapped.empty()) args = {"/bin/sh", "-c", mapped};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, split_stderr ? err[1] : out[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, settings().root.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const int rc = ::posix_spawn(&c.pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (err[1] >= 0) ::close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  if (rc != 0) {
    close_fd(c.in);
    close_fd(c.out);
    close_fd(c.err);
    return false;
  }
  return true;
}

// sh -c CMD (or an interactive sh) on a new pty that becomes its
// controlling terminal. fork, not posix_spawn: the child needs setsid and
// TIOCSCTTY; between fork and exec it calls only async-signal-safe functions.
bool spawn_pty(const std::string& mapped, const std::string& term, Child& c) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env = shell_environment();
  if (!term.empty()) env.push_back("TERM=" + term);
  env.push_back("PS1=emu:/ # ");
  std::vector<std::string> args = {"/bin/sh"};
  if (!mapped.empty()) args = {"/bin/sh", "-c", mapped};
  std::vector<char*> argv = pointers(args), envp = pointers(env);
  const std::string& root = settings().root;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(master);
    ::close(slave);
    return false;
  }
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::chdir(root.c_str()) != 0) _exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(slave);
  c.pid = pid;
  c.out = c.pty = master;
  return true;
}

// Waits for the child; kills its group when the stream went away first.
int reap(pid_t pid, Stream& s) {
  int status = 0;
  auto nap = std::chrono::microseconds(50);
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) break;
    if (r == 0 && s.closed_by_remote()) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(nap);
    nap = std::min(nap * 2, std::chrono::microseconds(20000));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ------------------------------------------------------------ server -> child

// Writes all of data to fd (non-blocking), giving up when stop is set.
bool feed(int fd, const char* data, size_t len, const std::atomic<bool>& stop) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n > 0) {
      data += n;
      len -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p = {fd, POLLOUT, 0};
    ::poll(&p, 1, 200);
    if (stop) return false;
  }
  return true;
}

void apply_window_size(int pty, const std::string& text) {
  int rows = 0, cols = 0, xp = 0, yp = 0;
  if (pty < 0 || std::sscanf(text.c_str(), "%dx%d,%dx%d", &rows, &cols, &xp, &yp) != 4) return;
  winsize ws{};
  ws.ws_row = uint16_t(rows);
  ws.ws_col = uint16_t(cols);
  ws.ws_xpixel = uint16_t(xp);
  ws.ws_ypixel = uint16_t(yp);
  ::ioctl(pty, TIOCSWINSZ, &ws);
}

// Splits the server's bytes into v2 packets; stdin data is forwarded as it
// arrives, so a packet of any length needs no buffer of its size.
class PacketSink {
 public:
  PacketSink(Child& c, const std::atomic<bool>& stop) : c_(c), stop_(stop) {}

  void consume(const char* p, size_t n) {
    while (n > 0) {
      if (have_ < kHeader) {
        size_t k = std::min(n, kHeader - have_);
        std::memcpy(hdr_ + have_, p, k);
        have_ += k;
        p += k;
        n -= k;
        if (have_ == kHeader) {
          left_ = get_le32(hdr_ + 1);
          text_.clear();
          if (left_ == 0) finish();
        }
        continue;
      }
      size_t k = std::min<size_t>(n, left_);
      data(p, k);
      p += k;
      n -= k;
      left_ -= k;
      if (left_ == 0) finish();
    }
  }

 private:
  int stdin_fd() const { return c_.pty >= 0 ? c_.pty : c_.in; }

  void data(const char* p, size_t k) {
    if (hdr_[0] == kStdin && stdin_ok_ && stdin_fd() >= 0)
      stdin_ok_ = feed(stdin_fd(), p, k, stop_);
    else if (hdr_[0] == kWindowSize && text_.size() < 64)
      text_.append(p, std::min<size_t>(k, 64 - text_.size()));
  }

  void finish() {
    have_ = 0;
    if (hdr_[0] == kWindowSize) apply_window_size(c_.pty, text_);
    // A pty has no half-close: adbd leaves it open rather than lose output.
    if (hdr_[0] == kCloseStdin && c_.pty < 0) close_fd(c_.in);
  }

  Child& c_;
  const std::atomic<bool>& stop_;
  unsigned char hdr_[kHeader] = {};
  size_t have_ = 0;
  uint32_t left_ = 0;
  std::string text_;
  bool stdin_ok_ = true;
};

void pump_input(Stream& s, Child& c, bool v2, const std::atomic<bool>& stop) {
  PacketSink sink(c, stop);
  std::string chunk;
  bool ok = true;
  while (s.read_chunk(chunk)) {
    if (v2) {
      sink.consume(chunk.data(), chunk.size());
    } else if (ok) {
      int fd = c.pty >= 0 ? c.pty : c.in;
      ok = fd >= 0 && feed(fd, chunk.data(), chunk.size(), stop);
    }
  }
  close_fd(c.in);
}

// ------------------------------------------------------------ child -> server

// Forwards stdout/stderr (as v2 packets or raw) until both end; false when
// the stream went away first. Reads only: the caller closes the descriptors.
bool pump_output(Stream& s, int out, int err, bool v2) {
  const size_t cap = s.max_payload();
  std::vector<char> buf(cap);
  const size_t head = v2 ? kHeader : 0;
  int fds[2] = {out, err};
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    int pr = ::poll(p, 2, 200);
    if (pr < 0 && errno != EINTR) return false;
    if (pr <= 0) {
      if (s.closed()) return false;
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      ssize_t n = ::read(fds[i], buf.data() + head, cap - head);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // EOF, or EIO once a pty's last slave is closed
        fds[i] = -1;
        continue;
      }
      if (v2) {
        buf[0] = char(i == 0 ? kStdout : kStderr);
        put_le32(reinterpret_cast<unsigned char*>(buf.data()) + 1, uint32_t(n));
      }
      if (!s.write(buf.data(), head + size_t(n))) return false;
    }
  }
  return true;
}

void run_process(std::shared_ptr<Stream> s, const ShellRequest& req, const char* kind) {
  const std::string mapped = map_shell_command(req.command);
  Child c;
  bool started = req.pty ? spawn_pty(mapped, req.term, c) : spawn_raw(mapped, req.v2, c);
  if (!started) {
    log_event({{"kind", kind}, {"command", req.command}, {"error", std::strerror(errno)}});
    return;
  }
  register_child(c.pid);
  // The input thread owns c.in (and closes it); c.out, c.err and the pty
  // master are closed here once both threads are done with them.
  if (c.in >= 0) ::fcntl(c.in, F_SETFL, O_NONBLOCK);
  if (c.pty >= 0) ::fcntl(c.pty, F_SETFL, O_NONBLOCK);
  std::atomic<bool> stop{false};
  std::thread input([&] { pump_input(*s, c, req.v2, stop); });
  const bool whole = pump_output(*s, c.out, c.err, req.v2);
  if (!whole) {
    ::kill(-c.pid, SIGKILL);
    s->close();
  }
  const int code = reap(c.pid, *s);
  unregister_child(c.pid);
  log_event({{"kind", kind}, {"command", req.command}, {"mapped", mapped}, {"exit", code},
             {"protocol", req.v2 ? "v2" : "none"}, {"pty", req.pty}, {"whole", whole}});
  if (whole && req.v2) {
    char pkt[kHeader + 1] = {char(kExit), 1, 0, 0, 0, char(code)};
    s->write(pkt, sizeof pkt);
  }
  stop = true;
  s->close();
  input.join();
  close_fd(c.out);  // the pty master, when there is one
  close_fd(c.err);
}

// ------------------------------------------------------------ framebuffer:

void run_framebuffer(std::shared_ptr<Stream> s, int version) {
  Image img = screen_image();
  std::vector<uint32_t> h = {uint32_t(version), 32};
  if (version >= 2) h.push_back(0);  // colour space: unknown
  const uint32_t rest[] = {uint32_t(img.rgba.size()), img.width, img.height,
                           0, 8,    // red offset, length
                           16, 8,   // blue
                           8, 8,    // green
                           24, 8};  // alpha
  h.insert(h.end(), std::begin(rest), std::end(rest));
  std::string out(h.size() * 4, '\0');
  for (size_t i = 0; i < h.size(); ++i)
    put_le32(reinterpret_cast<unsigned char*>(out.data()) + 4 * i, h[i]);
  out += img.rgba;
  s->write(out);
}

// ------------------------------------------------------------ root:, unroot:

std::atomic<bool>& running_as_root() {
  static std::atomic<bool> v{true};  // an engineering build starts as root
  return v;
}

// As adbd restarting: the reply, then the transport drops and new
// connections are refused for drop_ms; the server reconnects by itself.
ServiceRunner restart_reply(std::string text, bool root_after, int64_t drop_ms) {
  return [text, root_after, drop_ms](std::shared_ptr<Stream> s) {
    s->write(text);
    running_as_root() = root_after;
    refuse_until_ms() = now_ms() + drop_ms;
    s->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->transport().drop();
  };
}

ServiceRunner text_reply(std::string text) {
  return [text](std::shared_ptr<Stream> s) { s->write(text); };
}

ServiceRunner root_service(const std::string& service, const json& cfg) {
  const int64_t drop_ms = cfg.value("adbd_restart_ms", int64_t(1000));
  const bool root = running_as_root();
  if (service == "root:")
    return root ? text_reply("adbd is already running as root\n")
                : restart_reply("restarting adbd as root\n", true, drop_ms);
  if (service == "unroot:")
    return root ? restart_reply("restarting adbd as non root\n", false, drop_ms)
                : text_reply("adbd not running as root\n");
  return root ? text_reply("remount succeeded\n")
              : text_reply("Not running as root. Try \"adb root\" first.\n");
}

}  // namespace

bool open_shell_service(const std::string& service, ServiceRunner* runner) {
  *runner = nullptr;
  const bool shell_args = service.rfind("shell,", 0) == 0;
  const bool exec = service.rfind("exec:", 0) == 0;
  if (shell_args || exec) {
    ShellRequest req;
    bool ok = true;
    if (exec)
      req.command = service.substr(5);
    else
      ok = feature_on("shell_v2") && parse_shell_service(service, req);
    json line = {{"kind", "service"}, {"service", service}};
    if (!ok) line["unknown"] = true;
    log_event(line);
    if (ok)
      *runner = [req, exec](std::shared_ptr<Stream> s) {
        run_process(std::move(s), req, exec ? "exec" : "shell");
      };
    return true;
  }
  const json cfg = load_config();
  if (service == "framebuffer:") {
    int version = cfg.value("framebuffer_version", 2);
    log_event({{"kind", "service"}, {"service", service}, {"version", version}});
    *runner = [version](std::shared_ptr<Stream> s) { run_framebuffer(std::move(s), version); };
    return true;
  }
  if (service == "root:" || service == "unroot:" || service == "remount:") {
    log_event({{"kind", "service"}, {"service", service}, {"root", running_as_root().load()}});
    *runner = root_service(service, cfg);
    return true;
  }
  // adbd's switches between TCP and USB: it answers, then restarts. This
  // device keeps listening where it is, so it comes back on the same port.
  if (service == "usb:" || service.rfind("tcpip:", 0) == 0) {
    log_event({{"kind", "service"}, {"service", service}});
    const int64_t drop_ms = cfg.value("adbd_restart_ms", int64_t(1000));
    if (service == "usb:") {
      *runner = restart_reply("restarting in USB mode\n", running_as_root(), drop_ms);
      return true;
    }
    const std::string port = service.substr(6);
    const bool valid = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos &&
                       std::stol(port) >= 1 && std::stol(port) <= 65535;
    *runner = valid ? restart_reply("restarting in TCP mode port: " + port + "\n", running_as_root(), drop_ms)
                    : text_reply("invalid port " + port + "\n");
    return true;
  }
  return false;
}

}  // namespace emu
