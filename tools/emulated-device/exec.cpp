#include "exec.h"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common.h"
#include "package.h"
#include "transport.h"

namespace emu {

namespace {

std::string joined_features() {
  std::string out;
  for (const std::string& f : current_features()) out += (out.empty() ? "" : ",") + f;
  return out.empty() ? "none" : out;
}

struct Pipe {
  int fd[2] = {-1, -1};
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

// Reads what is left of a descriptor, up to a limit (stderr of a command).
void drain(int fd, std::string& into, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (into.size() < limit) into.append(buf, std::min(size_t(n), limit - into.size()));
  }
}

void run_exec(std::shared_ptr<Stream> s, const std::string& cmd) {
  const std::string mapped = map_shell_command(cmd);
  std::vector<std::string> env_s = child_environment();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c", line = mapped;
  char* argv[] = {sh.data(), dash_c.data(), line.data(), nullptr};

  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, settings().root.c_str());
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
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  if (spawned != 0) return;
  register_child(pid);

  // stdin never sees an end while the stream lasts: the client does not
  // half-close, so a command reads what it was told to expect (-S SIZE).
  const int stdin_fd = in.fd[1];
  in.fd[1] = -1;
  std::thread pump([s, stdin_fd] {
    std::string chunk;
    bool ok = true;
    while (s->read_chunk(chunk))
      if (ok) ok = write_all(stdin_fd, chunk.data(), chunk.size());
    ::close(stdin_fd);
  });
  // stderr is kept out of the stream (it goes to the log), so it is read
  // beside stdout and never blocks the command.
  std::string err_text;
  const int err_fd = err.fd[0];
  std::thread err_reader([err_fd, &err_text] { drain(err_fd, err_text, 4096); });

  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd p = {out.fd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) {
      if (s->closed()) break;
      continue;
    }
    ssize_t n = ::read(out.fd[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!s->write(buf.data(), size_t(n))) break;
  }
  if (s->closed_by_remote()) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  unregister_child(pid);
  err_reader.join();
  log_event({{"kind", "exec"}, {"command", cmd}, {"mapped", mapped}, {"stderr", err_text},
             {"exit", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)}});
  s->close();
  pump.join();
}

// The stream as the package manager's input and output.
PmIo stream_io(const std::shared_ptr<Stream>& s) {
  auto pending = std::make_shared<std::string>();
  auto offset = std::make_shared<size_t>(0);
  PmIo io;
  io.read = [s, pending, offset](char* dst, size_t n) -> long {
    while (*offset == pending->size()) {
      pending->clear();
      *offset = 0;
      if (!s->read_chunk(*pending)) return 0;
    }
    const size_t k = std::min(n, pending->size() - *offset);
    std::memcpy(dst, pending->data() + *offset, k);
    *offset += k;
    return long(k);
  };
  io.out = [s](const std::string& t) { s->write(t); };
  io.err = [s](const std::string& t) { s->write(t); };
  return io;
}

}  // namespace

std::vector<std::string> child_environment() {
  const Settings& st = settings();
  return {"PATH=" + st.root + "/system/bin:/usr/local/bin:/usr/bin:/bin",
          "HOME=" + st.root,
          "TMPDIR=" + st.root + "/data/local/tmp",
          "LANG=C",
          "DDMS_EMU_ROOT=" + st.root,
          "DDMS_EMU_LOG=" + st.log_path,
          "DDMS_EMU_CONFIG=" + st.config_path,
          "DDMS_EMU_FEATURES=" + joined_features(),
          "ANDROID_DATA=" + st.root + "/data",
          "EXTERNAL_STORAGE=" + st.root + "/sdcard"};
}

ServiceRunner open_exec(const std::string& cmd) {
  return [cmd](std::shared_ptr<Stream> s) { run_exec(std::move(s), cmd); };
}

ServiceRunner open_abb_exec(const std::string& args) {
  if (!feature_on("abb_exec")) return nullptr;
  std::vector<std::string> argv;
  size_t start = 0;
  for (;;) {
    size_t nul = args.find('\0', start);
    argv.push_back(args.substr(start, nul == std::string::npos ? std::string::npos : nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  if (argv.empty() || argv[0] != "package") return nullptr;
  argv.erase(argv.begin());
  return [argv](std::shared_ptr<Stream> s) {
    log_event({{"kind", "abb_exec"}, {"argv", argv}});
    PmIo io = stream_io(s);
    package_command(argv, io, "abb_exec");
    s->close();
  };
}

}  // namespace emu
