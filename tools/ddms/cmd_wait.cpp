// ddms wait SERIAL: blocks until the server lists SERIAL as online.
#include <cstdio>

#include "cli.h"

namespace {

int runWait(const std::vector<std::string>& args);

const cli::Command kWait{"wait", "SERIAL", "wait until a device is online (gives up after 200 polls)", runWait};
cli::Registration reg(kWait);

int runWait(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kWait);
  const std::string what = "waiting for " + args[0];
  Cddms client;
  long code = S_OK;
  bool reachable;
  {
    // Every poll that finds no device prints a library diagnostic.
    cli::QuietStderr quiet;
    // No server at all: say so now rather than after 200 polls.
    reachable = client.open(5500) != INVALID_SOCKET;
    client.close();
    cli::TempSocket socket(client);
    if (reachable && socket.get() == INVALID_SOCKET) code = client.getLastError();
    if (reachable && socket.get() != INVALID_SOCKET) {
      code = client.waitforDevice(socket.release(), args[0].c_str(), 0);  // the wait closes it
      // A poll without a server records the step after the failed
      // connection (the request that could not be sent): ask whether it
      // went away.
      if (code == E_ABORT) reachable = client.open(5500) != INVALID_SOCKET;
    }
  }
  if (!reachable) return cli::failCall(what, client.getLastError());
  if (code == E_ABORT)
    return cli::fail(what + ": not online after 200 polls",
                     "check with `ddms devices` that the device is attached and authorised");
  if (code == E_INVALIDARG) return cli::fail(what + ": the serial is longer than 56 characters");
  if (code < 0) return cli::failCall(what, code);
  std::printf("%s is online\n", args[0].c_str());
  return cli::kOk;
}

}  // namespace
