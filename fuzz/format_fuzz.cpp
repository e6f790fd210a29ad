// Request framing and bounded formatting of caller text. The destination is
// a heap block of exactly `capacity` bytes, so any write beyond it is
// caught; the results are checked against the framing rules.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/framing.h"

namespace {

void checkFrame(const std::string& text, int capacity) {
  char* frame = static_cast<char*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1));
  const int r = ddms::formatRequest(frame, capacity, text.c_str());
  const size_t n = std::strlen(text.c_str());
  if (capacity <= 4) {
    if (r != -1) std::abort();
  } else if (n <= 1 || n + 5 > static_cast<size_t>(capacity)) {
    if (r != 0) std::abort();
  } else {
    if (r != static_cast<int>(n) + 4) std::abort();
    char digits[5];
    std::snprintf(digits, sizeof digits, "%04zx", n);
    if (std::memcmp(frame, digits, 4) != 0 || std::memcmp(frame + 4, text.c_str(), n) != 0 || frame[r] != '\0')
      std::abort();
  }
  std::free(frame);
}

void checkBounded(const std::string& text, int capacity, const char* format, size_t fixed) {
  char* out = static_cast<char*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1));
  const int r = ddms::boundedFormat(out, capacity, format, text.c_str());
  const size_t whole = std::strlen(text.c_str()) + fixed;
  if (capacity <= 0) {
    if (r != -1) std::abort();
  } else if (whole + 1 > static_cast<size_t>(capacity)) {
    if (r != -1 || out[0] != '\0') std::abort();
  } else if (r != static_cast<int>(whole) || out[r] != '\0') {
    std::abort();
  }
  std::free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 70000) return 0;
  // The first two bytes choose a capacity around the library's buffer sizes.
  const int capacity = (data[0] | (data[1] << 8)) % 600 - 8;
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);  // may hold NULs
  checkFrame(text, capacity);
  checkFrame(text, 16384);
  checkBounded(text, capacity, "%s", 0);
  checkBounded(text, capacity, "host:transport:%s", 15);
  checkBounded(text, 512, "shell:%s", 6);
  return 0;
}
