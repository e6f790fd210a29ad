// ddms install-from-device SERIAL DEVICEPATH [--internal|--sdcard]:
// installs a package file that is already on the device, prints the
// package manager's verdict and fails when it says Failure.
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli.h"

namespace {

constexpr int kOutputCapacity = 64 * 1024;
// The package manager may think for a while on a real device: this budget
// tolerates about a minute without output.
constexpr int kBudget = 60000;

int runInstallFromDevice(const std::vector<std::string>& args);

const cli::Command kInstallFromDevice{"install-from-device", "SERIAL DEVICEPATH [--internal|--sdcard]",
                                      "install a package file that is on the device", runInstallFromDevice};
cli::Registration regFromDevice(kInstallFromDevice);

// 1 internal storage, 2 SD card, 0 the package manager's choice; -1 for an
// unknown option.
int kindOf(const std::vector<std::string>& args) {
  if (args.size() == 2) return 0;
  if (args[2] == "--internal") return 1;
  if (args[2] == "--sdcard") return 2;
  return -1;
}

// Prints the verdict; the package manager says "Success" or "Failure [...]".
int verdict(const char* output, int count, const std::string& what) {
  const std::string text = cli::reportedText(output, count, kOutputCapacity);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  if (text.find("Failure") != std::string::npos) return cli::fail(what + ": the package manager reports a failure");
  if (text.find("Success") == std::string::npos)
    return cli::fail(what + ": the package manager gave no verdict", "check the device with `ddms shell`");
  return cli::kOk;
}

int runInstallFromDevice(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return cli::usage(kInstallFromDevice);
  const int kind = kindOf(args);
  if (kind < 0) return cli::usage(kInstallFromDevice);
  std::unique_ptr<char[]> output(new char[kOutputCapacity]());
  int count = kOutputCapacity;
  Cddms client;
  const std::string what = "installing " + args[1];
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    if (socket.get() == INVALID_SOCKET) code = client.getLastError();
    else code = client.installFromDevice(socket.get(), args[0].c_str(), args[1].c_str(), output.get(), &count, 0, kind,
                                         kBudget);
  }
  if (code == E_INVALIDARG) return cli::fail(what + ": the path is too long or the shell refused the command");
  if (code < 0) return cli::failCall(what + " on " + args[0], code);
  return verdict(output.get(), count, what);
}

}  // namespace
