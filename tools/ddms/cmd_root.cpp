// ddms root, unroot, remount, tcpip, usb: adbd's answers, as adb prints
// them. After root and unroot the tool waits, as adb does, until the device
// has gone and is back; after tcpip and usb, as adb, it does not.
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli.h"

namespace {

int runRoot(const std::vector<std::string>& args);
int runUnroot(const std::vector<std::string>& args);
int runRemount(const std::vector<std::string>& args);
int runTcpip(const std::vector<std::string>& args);
int runUsb(const std::vector<std::string>& args);

const cli::Command kRoot{"root", "", "restart adbd with root permissions", runRoot};
const cli::Command kUnroot{"unroot", "", "restart adbd without root permissions", runUnroot};
const cli::Command kRemount{"remount", "", "remount the system partitions writable (adbd as root)", runRemount};
cli::Registration regRoot(kRoot);
cli::Registration regUnroot(kUnroot);
const cli::Command kTcpip{"tcpip", "PORT", "restart adbd listening on TCP port PORT (then: ddms connect HOST:PORT)",
                         runTcpip};
const cli::Command kUsb{"usb", "", "restart adbd listening on USB only", runUsb};
cli::Registration regRemount(kRemount);
cli::Registration regTcpip(kTcpip);
cli::Registration regUsb(kUsb);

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
  std::fputs(cli::shownLines(answer->text).c_str(), stdout);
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
  std::fputs(cli::shownLines(*text).c_str(), stdout);
  return text->find("succeeded") != std::string::npos ? cli::kOk : cli::kFailed;
}

int printAnswer(const ddms::Result<ddms::AdbdAnswer>& answer, const char* what) {
  if (!answer) return cli::failError(what, answer.error());
  std::fputs(cli::shownLines(answer->text).c_str(), stdout);
  return cli::kOk;
}

int runTcpip(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kTcpip);
  int port = 0;
  if (!cli::parseInt(args[0], &port) || port < 1 || port > 65535)
    return cli::fail("tcpip: invalid port: " + args[0], "give a port from 1 to 65535");
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  return printAnswer(ddms::tcpip(*client, cli::globals().device, port), "restarting adbd in TCP mode");
}

int runUsb(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kUsb);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  return printAnswer(ddms::usb(*client, cli::globals().device), "restarting adbd in USB mode");
}

}  // namespace
