// ddms reboot SERIAL [MODE]: restarts the device, into MODE if given.
#include <cstdio>

#include "cli.h"

namespace {

int runReboot(const std::vector<std::string>& args);

const cli::Command kReboot{"reboot", "SERIAL [MODE]", "restart a device, optionally into a mode (bootloader, ...)",
                           runReboot};
cli::Registration reg(kReboot);

int runReboot(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return cli::usage(kReboot);
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    // Wait until the server lets go of the connection, so the request is
    // delivered before the socket is closed.
    constexpr int kBudget = 5500;
    code = args.size() == 1 ? client.rebootInTime(socket.get(), args[0].c_str(), 5500, kBudget)
                            : client.rebootToInTime(socket.get(), args[0].c_str(), args[1].c_str(), 5500, kBudget);
  }
  if (code == E_INVALIDARG) return cli::fail("rebooting: the mode is longer than 244 characters");
  if (code < 0) return cli::failCall("rebooting " + args[0], code);
  std::printf("reboot%s%s sent to %s\n", args.size() == 2 ? " into " : "", args.size() == 2 ? args[1].c_str() : "",
              args[0].c_str());
  return cli::kOk;
}

}  // namespace
