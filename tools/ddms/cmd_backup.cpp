// ddms backup / ddms restore: start a backup or restore on the device. The
// tool only opens the exchange; the device asks the user to confirm.
#include <cstdio>

#include "cli.h"

namespace {

int runBackup(const std::vector<std::string>& args);
int runRestore(const std::vector<std::string>& args);

const cli::Command kBackup{"backup", "SERIAL [--apk] [--shared] [--system|--nosystem] NAME...",
                           "start a backup of the named packages (at most 128)", runBackup};
const cli::Command kRestore{"restore", "SERIAL", "start a restore on the device", runRestore};
cli::Registration backupReg(kBackup);
cli::Registration restoreReg(kRestore);

int runBackup(const std::vector<std::string>& args) {
  if (args.size() < 2) return cli::usage(kBackup);
  unsigned char apk = 0;
  unsigned char shared = 0;
  int systemMode = 0;
  std::vector<const char*> names;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--apk")
      apk = 1;
    else if (a == "--shared")
      shared = 1;
    else if (a == "--system")
      systemMode = 1;
    else if (a == "--nosystem")
      systemMode = 2;
    else if (a.size() > 1 && a[0] == '-' && a[1] == '-')
      return cli::usage(kBackup);
    else
      names.push_back(a.c_str());
  }
  if (names.empty()) return cli::usage(kBackup);
  if (names.size() > 128) return cli::fail("backing up: more than 128 names", "split them over several backups");
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.backup(socket.get(), args[0].c_str(), apk, shared, systemMode, static_cast<int>(names.size()),
                         names.data());
  }
  if (code == E_INVALIDARG) return cli::fail("backing up: the request is longer than 16379 characters");
  if (code < 0) return cli::failCall("backing up on " + args[0], code);
  std::printf("backup started on %s\n", args[0].c_str());
  return cli::kOk;
}

int runRestore(const std::vector<std::string>& args) {
  if (args.size() != 1) return cli::usage(kRestore);
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.restore(socket.get(), args[0].c_str());
  }
  if (code < 0) return cli::failCall("restoring on " + args[0], code);
  std::printf("restore started on %s\n", args[0].c_str());
  return cli::kOk;
}

}  // namespace
