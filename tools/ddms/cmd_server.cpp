// ddms kill-server, ddms start-server, ddms reboot [MODE]: server and
// device control. The library never starts a server; start-server runs the
// adb found on PATH for that, as the tool's only way to start one.
#include <cstdio>
#include <cstdlib>

#include "cli.h"

namespace {

int runKill(const std::vector<std::string>& args);
int runStart(const std::vector<std::string>& args);
int runReboot(const std::vector<std::string>& args);

const cli::Command kKill{"kill-server", "", "stop the ADB server", runKill};
const cli::Command kStart{"start-server", "", "start an ADB server (runs `adb start-server`) unless one answers",
                          runStart};
const cli::Command kReboot{"reboot", "[bootloader|recovery|sideload|sideload-auto-reboot]",
                           "restart the device, optionally into a mode", runReboot};
cli::Registration r1(kKill), r2(kStart), r3(kReboot);

int runKill(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kKill);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto r = ddms::killServer(*client);
  // As adb: no server is not a failure of stopping it.
  if (!r && r.error().code == DDMS_E_NO_SERVER) {
    std::fprintf(stderr, "ddms: no ADB server answers at %s; nothing to stop\n", client->server().c_str());
    return cli::kOk;
  }
  if (!r) return cli::failError("stopping the server", r.error());
  return cli::kOk;
}

bool isLocalHost(const std::string& server) {
  return server.rfind("127.", 0) == 0 || server.rfind("localhost:", 0) == 0 || server.rfind("[::1]:", 0) == 0;
}

int runStart(const std::vector<std::string>& args) {
  if (!args.empty()) return cli::usage(kStart);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto version = ddms::serverVersion(*client);
  if (version) return cli::kOk;
  if (version.error().code != DDMS_E_NO_SERVER) return cli::failError("asking the server", version.error());
  const std::string server = client->server();
  if (!isLocalHost(server))
    return cli::fail("no ADB server answers at " + server, "start one on that computer (`adb start-server`)");
  const std::string port = server.substr(server.rfind(':') + 1);
  std::fflush(stdout);
  // The port is digits only, so the command line needs no quoting.
  const int rc = std::system(("adb -P " + port + " start-server").c_str());
  if (rc != 0)
    return cli::fail("`adb -P " + port + " start-server` failed (status " + std::to_string(rc) + ")",
                     "install adb (Debian: apt-get install adb) or start a server yourself");
  return cli::kOk;
}

int runReboot(const std::vector<std::string>& args) {
  // adb takes the first word as the mode and ignores the rest.
  const std::string mode = args.empty() ? std::string() : args[0];
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto r = ddms::reboot(*client, cli::globals().device, mode);
  if (!r) return cli::failError(mode.empty() ? "rebooting" : "rebooting into " + mode, r.error());
  return cli::kOk;
}

}  // namespace
