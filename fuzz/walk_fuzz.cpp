// The device-list walk over arbitrary bytes. The text is copied into a heap
// block of exactly its length with no terminator after it, so a read past
// `length` is caught by AddressSanitizer; each serial buffer is exactly
// length - position bytes, the size the interface promises is enough.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ddms.h"

namespace {

void walk(const char* text, int length) {
  int position = 0;
  int previous = -1;
  while (position >= 0 && position < length) {
    std::unique_ptr<char[]> serial(new char[static_cast<size_t>(length - position)]);
    const int state = Cddms::getNextDevice(text, &position, length, serial.get());
    if (state < -1 || state > 3) std::abort();
    if (state == -1) {
      if (position != -1) std::abort();
      break;
    }
    // Every entry moves the walk forward, so the walk always ends.
    if (position <= previous || position > length) std::abort();
    previous = position;
    if (std::strlen(serial.get()) >= static_cast<size_t>(length)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int length = static_cast<int>(size);
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  if (size) std::memcpy(text.get(), data, size);
  walk(text.get(), length);

  // Positions outside the text are refused without touching anything.
  int position = length;
  char serial[1] = {'#'};
  if (Cddms::getNextDevice(text.get(), &position, length, serial) != -1 || position != length || serial[0] != '#')
    std::abort();
  position = -5;
  if (Cddms::getNextDevice(text.get(), &position, length, serial) != -1 || position != -5) std::abort();
  return 0;
}
