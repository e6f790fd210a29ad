// ddms logcat [ARGS...]: the device's log as it comes, as `adb logcat`
// (each argument goes to the device's logcat as one word). Ctrl-C ends it
// cleanly: logcat on the device ends, the tool leaves as killed by SIGINT.
#include <atomic>
#include <csignal>

#include "cli.h"
#include "stdio_pump.h"
#include "terminal.h"

namespace {

int runLogcat(const std::vector<std::string>& args);

const cli::Command kLogcat{"logcat", "[ARGS...]", "show the device's log (-d: what it holds, then stop)", runLogcat};
cli::Registration reg(kLogcat);

std::atomic<ddms_process*> gRunning{nullptr};

// Cancelling is safe from any thread or a signal handler: it sets a flag
// and shuts the socket.
void onInterrupt(int) {
  if (ddms_process* p = gRunning.load()) ddms_process_cancel(p);
}

int runLogcat(const std::vector<std::string>& args) {
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  ddms::LogcatOptions options;
  options.args = args;
  auto process = ddms::logcat(*client, cli::globals().device, options);
  if (!process) return cli::failError("starting logcat", process.error());
  gRunning = process->handle();
  // An ignored SIGINT (a background job) stays ignored, as for adb.
  void (*previous)(int) = std::signal(SIGINT, onInterrupt);
  if (previous == SIG_IGN) std::signal(SIGINT, SIG_IGN);
  bool interrupted = false;
  const int code = cli::pumpToStdio(*process, nullptr, &interrupted);
  gRunning = nullptr;
  std::signal(SIGINT, previous);
  if (interrupted) {
    process = ddms::Process();  // closes the stream first
    std::raise(SIGINT);         // the status a shell expects after Ctrl-C
  }
  return code;
}

}  // namespace
