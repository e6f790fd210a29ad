// ddms logcat [ARGS...]: the device's log as it comes, as `adb logcat`
// (each argument goes to the device's logcat as one word). Ctrl-C ends it
// cleanly: logcat on the device ends, the tool leaves as killed by SIGINT.
#include "cli.h"
#include "interrupt.h"
#include "stdio_pump.h"
#include "terminal.h"

namespace {

int runLogcat(const std::vector<std::string>& args);

const cli::Command kLogcat{"logcat", "[ARGS...]", "show the device's log (-d: what it holds, then stop)", runLogcat};
cli::Registration reg(kLogcat);

void cancelProcess(void* process) { ddms_process_cancel(static_cast<ddms_process*>(process)); }

int runLogcat(const std::vector<std::string>& args) {
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  ddms::LogcatOptions options;
  options.args = args;
  auto process = ddms::logcat(*client, cli::globals().device, options);
  if (!process) return cli::failError("starting logcat", process.error());
  int code;
  {
    cli::Interrupt interrupt(cancelProcess, process->handle());
    bool cancelled = false;
    code = cli::pumpToStdio(*process, nullptr, &cancelled);
  }
  process = ddms::Process();  // closes the stream first
  return cli::Interrupt::finish(code);
}

}  // namespace
