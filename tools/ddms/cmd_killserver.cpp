// ddms kill-server: asks the ADB server to stop.
#include <cstdio>

#include "cli.h"

namespace {

int runKillServer(const std::vector<std::string>& args);

const cli::Command kKillServer{"kill-server", "", "stop the ADB server", runKillServer};
cli::Registration reg(kKillServer);

int runKillServer(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kKillServer);
  Cddms client;
  long code;
  long connectCode;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.killserver(socket.get(), "host:kill");
    connectCode = client.getLastError();
  }
  if (code < 0) return cli::failCall("stopping the server", code);
  // An unreachable server counts as success; the reason is recorded.
  if (connectCode < 0)
    std::printf("no ADB server was running\n");
  else
    std::printf("server stopped\n");
  return cli::kOk;
}

}  // namespace
