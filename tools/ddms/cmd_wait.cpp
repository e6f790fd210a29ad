// ddms wait SERIAL: blocks until the server lists SERIAL as online.
#include <cstdio>

#include "cli.h"

namespace {

int runWait(const std::vector<std::string>& args);

const cli::Command kWait{"wait", "SERIAL", "wait until a device is online (gives up after 200 polls)", runWait};
cli::Registration reg(kWait);

int runWait(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kWait);
  Cddms client;
  long code;
  long lastPoll;
  {
    // Every poll that finds no device prints a library diagnostic.
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    if (socket.get() == INVALID_SOCKET) return cli::fail("waiting: cannot create a socket");
    code = client.waitforDevice(socket.release(), args[0].c_str(), 0);  // the wait closes it
    lastPoll = client.getLastError();
  }
  const uint32_t reason = static_cast<uint32_t>(lastPoll);
  if (code == E_ABORT && (reason == 0x8007274Du || reason == 0x8007274Cu))
    return cli::failCall("waiting for " + args[0], lastPoll);
  if (code == E_ABORT)
    return cli::fail("waiting for " + args[0] + ": not online after 200 polls",
                     "check that the server runs (`adb start-server`) and the device is attached");
  if (code == E_INVALIDARG) return cli::fail("waiting for " + args[0] + ": the serial is longer than 56 characters");
  if (code < 0) return cli::failCall("waiting for " + args[0], code);
  std::printf("%s is online\n", args[0].c_str());
  return cli::kOk;
}

}  // namespace
