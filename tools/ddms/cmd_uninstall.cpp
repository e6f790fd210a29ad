// ddms uninstall [-k] PACKAGE: removes a package (-k keeps its data and
// caches) and prints the package manager's verdict, as the adb client does;
// the exit status is 1 when the verdict is not "Success".
#include <cstdio>
#include <string>

#include "cli.h"

namespace {

int runUninstall(const std::vector<std::string>& args);

const cli::Command kUninstall{"uninstall", "[-k] PACKAGE", "remove a package (-k keeps its data and caches)",
                              runUninstall};
cli::Registration reg(kUninstall);

int runUninstall(const std::vector<std::string>& args) {
  bool keep = false;
  std::string name;
  for (const std::string& a : args) {
    if (a == "-k")
      keep = true;
    else if (name.empty() && !a.empty() && a[0] != '-')
      name = a;
    else
      return cli::usage(kUninstall);
  }
  if (name.empty()) return cli::usage(kUninstall);
  auto client = cli::openClient();
  if (!client) return cli::kFailed;
  auto result = ddms::uninstall(*client, cli::globals().device, name, keep);
  if (!result) return cli::failError("uninstalling " + name, result.error());
  std::fputs(cli::shownLines(result->output).c_str(), stdout);
  if (!result->output.empty() && result->output.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  if (!result->success) return cli::fail("uninstalling " + name + ": the package manager reports a failure");
  return cli::kOk;
}

}  // namespace
