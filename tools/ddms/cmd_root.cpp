// ddms root, ddms unroot, ddms remount: adbd's answers, as `adb root`
// prints them. After a restart the tool waits, as adb does, until the
// device has gone and is back.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"

namespace {

int runRoot(const std::vector<std::string>& args);
int runUnroot(const std::vector<std::string>& args);
int runRemount(const std::vector<std::string>& args);

const cli::Command kRoot{"root", "", "restart adbd with root permissions", runRoot};
const cli::Command kUnroot{"unroot", "", "restart adbd without root permissions", runUnroot};
const cli::Command kRemount{"remount", "", "remount the system partitions writable (adbd as root)", runRemount};
cli::Registration regRoot(kRoot);
cli::Registration regUnroot(kUnroot);
cli::Registration regRemount(kRemount);

bool online(ddms::Client& client) {
  auto state = client.hostQuery(cli::globals().device, "get-state");
  return state && *state == "device";
}

// The device drops off (adbd restarts) and comes back; adb waits for both,
// the return for at most 6 s.
void waitRestart(ddms::Client& client) {
  using namespace std::chrono;
  auto until = steady_clock::now() + seconds(5);
  while (online(client) && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
  until = steady_clock::now() + seconds(6);
  while (!online(client) && steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(100));
}

int runRestart(const std::vector<std::string>& args, const cli::Command& c, bool root) {
  if (!args.empty()) return cli::usage(c);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto answer = root ? ddms::root(*client, cli::globals().device) : ddms::unroot(*client, cli::globals().device);
  if (!answer) return cli::failError(root ? "restarting adbd as root" : "restarting adbd as non root", answer.error());
  std::fwrite(answer->text.data(), 1, answer->text.size(), stdout);
  std::fflush(stdout);
  if (answer->restarting) waitRestart(*client);
  return cli::kOk;
}

int runRoot(const std::vector<std::string>& args) { return runRestart(args, kRoot, true); }
int runUnroot(const std::vector<std::string>& args) { return runRestart(args, kUnroot, false); }

int runRemount(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kRemount);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto text = ddms::remount(*client, cli::globals().device);
  if (!text) return cli::failError("remounting", text.error());
  std::fwrite(text->data(), 1, text->size(), stdout);
  return text->find("succeeded") != std::string::npos ? cli::kOk : cli::kFailed;
}

}  // namespace
