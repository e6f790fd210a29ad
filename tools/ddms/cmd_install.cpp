// ddms install SERIAL APK [--internal|--sdcard]: stages a package file on
// the device, installs it with the package manager and removes the staged
// copy. ddms install-from-device SERIAL DEVICEPATH [--internal|--sdcard]:
// installs a package file that is already on the device. Both print the
// package manager's verdict and fail when it says Failure.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "cli.h"
#include "wide.h"

namespace {

constexpr int kOutputCapacity = 64 * 1024;
// The package manager may think for a while on a real device: this budget
// tolerates about a minute without output.
constexpr int kBudget = 60000;

int runInstall(const std::vector<std::string>& args);
int runInstallFromDevice(const std::vector<std::string>& args);

const cli::Command kInstall{"install", "SERIAL APK [--internal|--sdcard]", "install a package file from this computer",
                            runInstall};
const cli::Command kInstallFromDevice{"install-from-device", "SERIAL DEVICEPATH [--internal|--sdcard]",
                                      "install a package file that is on the device", runInstallFromDevice};
cli::Registration reg(kInstall);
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

int runInstall(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return cli::usage(kInstall);
  const int kind = kindOf(args);
  if (kind < 0) return cli::usage(kInstall);
  std::wstring local;
  if (!cli::widen(args[1], &local)) return cli::fail("the package path is not valid UTF-8");

  std::error_code ec;
  if (!std::filesystem::is_regular_file(args[1], ec) || !std::ifstream(args[1], std::ios::binary))
    return cli::fail("cannot read " + args[1], "give a readable package file");
  std::unique_ptr<char[]> output(new char[kOutputCapacity]());
  int count = kOutputCapacity;
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket pushSocket(client), shellSocket(client), removalSocket(client);
    code = client.install(pushSocket.get(), shellSocket.get(), removalSocket.get(), args[0].c_str(), local.c_str(),
                          output.get(), &count, 0, kind, kBudget);
  }
  const std::string what = "installing " + args[1];
  const uint32_t c = static_cast<uint32_t>(code);
  if (c == 0x80070002u || c == 0x80070003u || c == 0x80070001u)
    return cli::fail("cannot read " + args[1] + " (" + cli::describe(code) + ")", "check the package file");
  if (code == E_FAIL && count > 0)
    return cli::fail(what + ": " + cli::reportedText(output.get(), count, kOutputCapacity),
                     "the device refused every staging folder; free some space on it");
  if (code < 0) return cli::failCall(what + " on " + args[0], code);
  return verdict(output.get(), count, what);
}

int runInstallFromDevice(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return cli::usage(kInstallFromDevice);
  const int kind = kindOf(args);
  if (kind < 0) return cli::usage(kInstallFromDevice);
  std::unique_ptr<char[]> output(new char[kOutputCapacity]());
  int count = kOutputCapacity;
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.installFromDevice(socket.get(), args[0].c_str(), args[1].c_str(), output.get(), &count, 0, kind,
                                    kBudget);
  }
  const std::string what = "installing " + args[1];
  if (code == E_INVALIDARG) return cli::fail(what + ": the path is too long or the shell refused the command");
  if (code < 0) return cli::failCall(what + " on " + args[0], code);
  return verdict(output.get(), count, what);
}

}  // namespace
