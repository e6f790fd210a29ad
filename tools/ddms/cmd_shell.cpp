// ddms shell [-x] [-T|-t] [-n] [COMMAND...]: runs a command (or an
// interactive shell) on the device, as `adb shell` does: stdout and stderr
// apart and the remote exit status as the tool's (shell v2), stdin
// forwarded. ddms exec-out COMMAND...: raw stdout of "exec:"; ddms exec-in
// COMMAND...: raw stdin to it.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cli.h"
#include "stdio_pump.h"
#include "terminal.h"

namespace {

int runShell(const std::vector<std::string>& args);
int runExecOut(const std::vector<std::string>& args);
int runExecIn(const std::vector<std::string>& args);

const cli::Command kShell{"shell", "[-x] [-T|-t] [-n] [COMMAND...]",
                          "run a command on the device (no command: an interactive shell)", runShell};
const cli::Command kExecOut{"exec-out", "COMMAND...", "run a command on the device, its raw stdout to stdout",
                            runExecOut};
cli::Registration reg(kShell);
const cli::Command kExecIn{"exec-in", "COMMAND...", "run a command on the device, stdin to its raw stdin",
                           runExecIn};
cli::Registration regExec(kExecOut), regExecIn(kExecIn);

std::string joinWords(const std::vector<std::string>& args, size_t from) {
  // As adb: the words are joined with blanks and not quoted; the device's
  // sh splits them again, so quoting is the caller's.
  std::string command;
  for (size_t i = from; i < args.size(); ++i) command += (i > from ? " " : "") + args[i];
  return command;
}

// Copies stdin to the process until stdin ends, then closes the command's
// stdin (v2). A thread of the tool (the library starts none): it blocks in
// reads of stdin while the main thread reads the output.
void forwardStdin(ddms::Process* process, std::mutex* input) {
  char buf[16384];
  for (;;) {
    const long n = cli::readStdin(buf, sizeof buf);
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(*input);
    if (!process->write(std::string_view(buf, static_cast<size_t>(n)))) return;
  }
  std::lock_guard<std::mutex> lock(*input);
  if (process->protocol() == ddms::ShellProtocol::V2) process->closeStdin();
}

void sendWindowSize(ddms::Process& process, std::mutex& input) {
  cli::WindowSize ws;
  if (!cli::windowSize(&ws)) return;
  std::lock_guard<std::mutex> lock(input);
  process.resize(ws.rows, ws.cols, ws.xPixels, ws.yPixels);
}

int runShell(const std::vector<std::string>& args) {
  bool v1 = false, noStdin = false, noPty = false;
  int ptyAsked = 0;
  size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      switch (a[k]) {
        case 'x': v1 = true; break;
        case 'n': noStdin = true; break;
        case 'T': noPty = true; break;
        case 't': ++ptyAsked; break;
        default:
          std::fprintf(stderr, "ddms: shell: unknown option -%c\n", a[k]);
          return cli::usage(kShell);
      }
    }
  }
  const std::string command = joinWords(args, i);
  const bool stdinTerminal = cli::isTerminal(0);
  // adb's rules: a pty for an interactive shell on a terminal; -t asks for
  // one, but only -tt gets it when stdin is not a terminal; -T refuses it.
  bool pty = command.empty() && stdinTerminal && !noStdin;
  if (noPty) {
    pty = false;
  } else if (ptyAsked > 0) {
    pty = stdinTerminal || ptyAsked > 1;
    if (!pty)
      std::fprintf(stderr,
                   "Remote PTY will not be allocated because stdin is not a terminal.\n"
                   "Use multiple -t options to force remote PTY allocation.\n");
  }
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  ddms::ShellOptions options;
  options.mode = v1 ? ddms::ShellMode::V1 : ddms::ShellMode::Auto;
  options.pty = pty ? ddms::Pty::Yes : ddms::Pty::No;
  if (const char* term = std::getenv("TERM")) options.term = term;
  auto process = ddms::startProcess(*client, cli::globals().device, command, options);
  if (!process) return cli::failError("running the command", process.error());
  cli::binaryStdio();

  std::mutex input;
  cli::RawTerminal raw(pty && stdinTerminal);  // keys go to the device as typed
  if (pty && stdinTerminal) {
    cli::watchWindowChanges();
    sendWindowSize(*process, input);
  }
  std::thread stdinThread;
  if (!noStdin && !cli::stdinAtEnd())
    stdinThread = std::thread(forwardStdin, &*process, &input);
  else if (process->protocol() == ddms::ShellProtocol::V2)
    process->closeStdin();  // as adb -n: stdin is /dev/null, whose end comes at once

  unsigned seenChanges = cli::windowChanges();
  const int code = cli::pumpToStdio(*process, [&]() {
    const unsigned now = cli::windowChanges();
    if (now != seenChanges && pty) sendWindowSize(*process, input);
    seenChanges = now;
  });
  raw.restore();
  if (stdinThread.joinable()) {
    // The thread may sit in a read of stdin that only the user can end:
    // leave without waiting for it.
    stdinThread.detach();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

// exec-out and exec-in: the command's raw bytes one way, through exec:.
// Calls `use` with the running process, stdio already binary.
int runExec(const std::vector<std::string>& args, const cli::Command& command,
            const std::function<int(ddms::Process&)>& use) {
  if (args.empty()) return cli::usage(command);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  ddms::ShellOptions options;
  options.mode = ddms::ShellMode::Exec;
  auto process = ddms::startProcess(*client, cli::globals().device, joinWords(args, 0), options);
  if (!process) return cli::failError("running the command", process.error());
  cli::binaryStdio();
  return use(*process);
}

int runExecOut(const std::vector<std::string>& args) {
  return runExec(args, kExecOut, [](ddms::Process& process) { return cli::pumpToStdio(process, nullptr); });
}

// As adb: stdin goes to the command until it ends, then the connection
// closes (the command sees the end of its input); the command's output is
// not read, and the status is 0 once everything was sent.
int runExecIn(const std::vector<std::string>& args) {
  return runExec(args, kExecIn, [](ddms::Process& process) -> int {
    char buf[64 * 1024];
    for (;;) {
      const long n = cli::readStdin(buf, sizeof buf);
      if (n <= 0) break;
      auto sent = process.write(std::string_view(buf, static_cast<size_t>(n)));
      if (!sent) return cli::failError("sending standard input to the command", sent.error());
    }
    return cli::kOk;
  });
}

}  // namespace
