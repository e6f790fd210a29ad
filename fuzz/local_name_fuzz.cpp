// A device's entry name, checked under both sets of rules. Checks: a name
// taken as safe is one component under both (never empty, "." or "..", no
// separator or NUL), and what Windows takes POSIX takes too.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wire/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const bool posix = ddms::wire::isSafeLocalName(name, false);
  const bool windows = ddms::wire::isSafeLocalName(name, true);
  if (windows && !posix) std::abort();
  if (posix && (name.empty() || name == "." || name == ".." || name.find('/') != name.npos ||
                name.find('\0') != name.npos))
    std::abort();
  if (windows && (name.find_first_of("\\:") != name.npos || name.back() == '.' || name.back() == ' ')) std::abort();
  return 0;
}
