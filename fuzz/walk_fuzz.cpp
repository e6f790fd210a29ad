// The device-list walk over arbitrary bytes. The text is copied into a heap
// block of exactly its length with no terminator after it, so a read past
// `length` is caught by AddressSanitizer; each serial buffer ends
// exactly length - position bytes on, the size the interface promises is
// enough.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ddms.h"

namespace {

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

void walk(const char* text, int length) {
  // One block of `length` bytes; each call gets the tail that starts at its
  // position, so exactly length - position bytes lie before the block's end.
  std::unique_ptr<char[]> block(new char[static_cast<size_t>(length > 0 ? length : 1)]);
  int position = 0;
  int previous = -1;
  while (position >= 0 && position < length) {
    const int from = position;
    char* serial = block.get() + position;
    const int state = Cddms::getNextDevice(text, &position, length, serial);
    if (state < -1 || state > 4) std::abort();
    if (state == -1) {
      if (position != -1) std::abort();
      break;
    }
    // Every entry moves the walk forward, so the walk always ends.
    if (position <= previous || position > length) std::abort();
    previous = position;
    // One entry per line: the entry ends where its line does, and the
    // serial is the start of that line.
    const size_t n = std::strlen(serial);
    if (n >= static_cast<size_t>(length - from)) std::abort();
    if (position < length && text[position] != '\0' && !isLineEnd(text[position])) std::abort();
    int lineStart = position;
    while (lineStart > from && !isLineEnd(text[lineStart - 1])) --lineStart;
    if (n > static_cast<size_t>(position - lineStart) || std::memcmp(text + lineStart, serial, n) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The listing's length field has four hex digits: no list is longer.
  if (size > 0xFFFF) return 0;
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
