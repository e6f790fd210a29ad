// ddms kill-server, ddms start-server, ddms reboot [MODE]: server and
// device control. The library never starts a server; start-server runs the
// adb found on PATH for that, as the tool's only way to start one.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

int runKill(const std::vector<std::string>& args);
int runStart(const std::vector<std::string>& args);
int runReboot(const std::vector<std::string>& args);

const cli::Command kKill{"kill-server", "", "stop the ADB server", runKill};
const cli::Command kStart{"start-server", "", "start an ADB server (runs `adb start-server`) unless one answers",
                          runStart};
const cli::Command kReboot{"reboot", "[MODE]",
                           "restart the device, or into MODE (bootloader, recovery, sideload, ...)", runReboot};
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

// Whether PATH holds an adb program, as the shell that std::system starts
// would find it (an empty entry is the current folder).
bool adbOnPath() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
#ifdef _WIN32
  const char separator = ';';
  const char* name = "adb.exe";
#else
  const char separator = ':';
  const char* name = "adb";
#endif
  const std::string all = path;
  size_t start = 0;
  for (;;) {
    const size_t end = all.find(separator, start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::filesystem::path program = std::filesystem::u8path(dir.empty() ? "." : dir) / name;
    std::error_code ec;
#ifdef _WIN32
    if (std::filesystem::is_regular_file(program, ec)) return true;
#else
    if (::access(program.c_str(), X_OK) == 0 && !std::filesystem::is_directory(program, ec)) return true;
#endif
    if (end == std::string::npos) return false;
    start = end + 1;
  }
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
  if (!adbOnPath())
    return cli::fail("no ADB server answers at " + server + ", and no `adb` program was found on PATH to start one",
                     "install it (Debian: apt install adb) or start a server yourself");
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
