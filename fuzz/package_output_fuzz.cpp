// The package manager's output as the packages code reads it: the verdict,
// a session id, a package list. Any bytes; the checks are the properties a
// caller relies on: a success only with a "Success" line, a code only from
// a closed "Failure [...]", texts taken from the output itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/package_output.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  const ddms::api::Verdict v = ddms::api::parseVerdict(out);
  if (v.success) {
    check(out.find("Success") != std::string_view::npos);
    check(v.code.empty() && v.text.empty());
  }
  if (!v.code.empty()) {
    check(!v.success);
    check(out.find("Failure") != std::string_view::npos && out.find(']') != std::string_view::npos);
    check(out.find(v.code) != std::string_view::npos);
    check(v.code.find('\n') == std::string::npos && v.code.find(']') == std::string::npos);
  }
  check(v.text.find('\n') == std::string::npos);
  check(v.text.empty() || out.find(v.text) != std::string_view::npos);

  int64_t id = 0;
  if (ddms::api::parseSessionId(out, &id)) check(id > 0 && out.find(std::to_string(id)) != std::string_view::npos);

  for (bool paths : {false, true})
    for (const auto& e : ddms::api::parsePackageList(out, paths)) {
      check(!e.name.empty() && e.name.find(' ') == std::string::npos && e.name.find('=') == std::string::npos);
      check(paths || e.path.empty());
      check(e.versionCode >= -1);
      check(out.find(e.name) != std::string_view::npos);
    }
  return 0;
}
