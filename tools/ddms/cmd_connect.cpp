// ddms connect HOST[:PORT], ddms disconnect [HOST[:PORT]]: network devices.
// Unlike adb, a failed connect exits 1 and says why on stderr.
#include <cstdio>

#include "cli.h"

namespace {

int runConnect(const std::vector<std::string>& args);
int runDisconnect(const std::vector<std::string>& args);

const cli::Command kConnect{"connect", "HOST[:PORT]", "connect the server to a device over TCP (port 5555 by default)",
                            runConnect};
const cli::Command kDisconnect{"disconnect", "[HOST[:PORT]]", "disconnect a TCP device, or all of them",
                               runDisconnect};
cli::Registration r1(kConnect), r2(kDisconnect);

int runConnect(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kConnect);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto r = ddms::connect(*client, args[0]);
  if (!r) {
    if (r.error().code == DDMS_E_REFUSED)
      return cli::fail("connecting to " + args[0] + ": " + r.error().message,
                       "check that the device listens there (adb tcpip 5555 on the device) and that it is reachable");
    return cli::failError("connecting to " + args[0], r.error());
  }
  std::printf("%s\n", cli::shown(r->text).c_str());
  return cli::kOk;
}

int runDisconnect(const std::vector<std::string>& args) {
  if (args.size() > 1) return cli::usage(kDisconnect);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto r = args.empty() ? ddms::disconnectAll(*client) : ddms::disconnect(*client, args[0]);
  if (!r) return cli::failError("disconnecting " + (args.empty() ? std::string("every device") : args[0]), r.error());
  std::printf("%s\n", cli::shown(*r).c_str());
  return cli::kOk;
}

}  // namespace
