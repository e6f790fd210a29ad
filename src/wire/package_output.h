// What the package manager answers, read from its output. Pure functions
// over text: no socket, no file, so they are tested by feeding and fuzzed.
//
//   "Success"                                   the command did what it was asked
//   "Success: created install session [ID]"     install-create
//   "Failure [CODE]" / "Failure [CODE: text]"   a refusal with its code
//   "Failed", "Error: ...", "Exception ..."     a refusal without a code
//   "package:[PATH=]NAME[ versionCode:N]..."    list packages
//
// The verdict is the first line that starts with "Success" or "Failure";
// other lines (warnings, a shell's complaint) stay in the output only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ddms {
namespace api {

struct Verdict {
  bool success = false;
  // For "Failure [CODE...]" with its closing bracket: CODE (e.g.
  // "INSTALL_FAILED_VERSION_DOWNGRADE"); empty otherwise.
  std::string code;
  // The failure's own words: what follows "CODE: " inside the brackets, or
  // for a refusal without a code its first non-empty line. Empty on success.
  std::string text;
};

Verdict parseVerdict(std::string_view output);

// The ID of "Success: created install session [ID]" (digits only, 1 to
// 2^63-1). false when the output holds no such line.
bool parseSessionId(std::string_view output, int64_t* id);

struct PackageEntry {
  std::string name;
  std::string path;          // with -f; empty otherwise
  int64_t versionCode = -1;  // with --show-versioncode; -1 otherwise
};

// The "package:" lines of `list packages` (with -f when withPaths). Lines
// of another form are skipped. The path ends at the last '=' before the
// first blank, since paths may hold '=' and names never do (a path is
// dropped when withPaths is false). Only whole lines count: a last line
// without its '\n' was cut short and is left out.
std::vector<PackageEntry> parsePackageList(std::string_view output, bool withPaths);

}  // namespace api
}  // namespace ddms
