// The installation's reading of the device's failure text: whether the
// bytes push reported (NULs and all) call for a clean-up, and the copy
// failure text written back into a buffer of any capacity. Buffers are heap
// blocks of exactly their capacity.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/staging.h"

namespace {

bool contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const int capacity = static_cast<int>(size) - 1 - data[0] % 8;  // a capacity at, below or past the bytes
  const size_t blockSize = size - 1;
  char* output = static_cast<char*>(std::malloc(blockSize ? blockSize : 1));
  if (blockSize) std::memcpy(output, data + 1, blockSize);

  const int usable = capacity < static_cast<int>(blockSize) ? capacity : static_cast<int>(blockSize);
  const size_t text = usable > 0 ? static_cast<size_t>(usable) : 0;  // the length push reported
  const std::string bytes(output, blockSize);

  const bool cleanup = ddms::callsForCleanup(output, text);
  const std::string seen(output, text);
  if (cleanup != (contains(seen, "Permission denied") || contains(seen, "No space left on device"))) std::abort();
  if (ddms::callsForCleanup(nullptr, text)) std::abort();

  // The copy failure text never goes past the capacity it is given.
  const size_t nul = bytes.find('\0');
  const std::string path(bytes.begin(), bytes.begin() + static_cast<long>(std::min(text, nul == std::string::npos ? text : nul)));
  const int written = ddms::writeCopyFailure(output, usable, path.c_str());
  if (written < 0 || written > (usable > 0 ? usable : 0)) std::abort();
  std::free(output);
  return 0;
}
