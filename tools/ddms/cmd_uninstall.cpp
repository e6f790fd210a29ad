// ddms uninstall SERIAL PACKAGE [--keep-data]: removes an installed package
// and prints the package manager's verdict.
#include <cstdio>
#include <string>

#include "cli.h"

namespace {

constexpr int kOutputCapacity = 4096;
constexpr int kBudget = 60000;

int runUninstall(const std::vector<std::string>& args);

const cli::Command kUninstall{"uninstall", "SERIAL PACKAGE [--keep-data]",
                              "remove a package (--keep-data keeps its data and caches)", runUninstall};
cli::Registration reg(kUninstall);

int runUninstall(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return cli::usage(kUninstall);
  if (args.size() == 3 && args[2] != "--keep-data") return cli::usage(kUninstall);
  const unsigned char keep = args.size() == 3 ? 1 : 0;
  char output[kOutputCapacity];
  int count = kOutputCapacity;
  Cddms client;
  long code;
  {
    cli::QuietStderr quiet;
    cli::TempSocket socket(client);
    code = client.uninstall(socket.get(), args[0].c_str(), args[1].c_str(), output, &count, keep, kBudget);
  }
  const std::string what = "uninstalling " + args[1];
  if (code == E_INVALIDARG) return cli::fail(what + ": the name is too long or the shell refused the command");
  if (code < 0) return cli::failCall(what + " on " + args[0], code);
  const std::string text(output, static_cast<size_t>(count));
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  if (text.find("Failure") != std::string::npos) return cli::fail(what + ": the package manager reports a failure");
  if (text.find("Success") == std::string::npos) return cli::fail(what + ": the package manager gave no verdict");
  return cli::kOk;
}

}  // namespace
