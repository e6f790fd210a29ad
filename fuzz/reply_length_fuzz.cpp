// The listing's four length digits, as the peer sends them. Read as strtol
// reads four hexadecimal characters; compared here with a reference that
// follows the same rules by hand.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/framing.h"

namespace {

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

long reference(const unsigned char d[4]) {
  int i = 0;
  while (i < 4 && std::isspace(d[i])) ++i;
  bool negative = false;
  if (i < 4 && (d[i] == '+' || d[i] == '-')) negative = d[i++] == '-';
  // strtol accepts a "0x" prefix in base 16 when a digit follows it.
  if (i + 2 < 4 && d[i] == '0' && (d[i + 1] == 'x' || d[i + 1] == 'X') && hexValue(d[i + 2]) >= 0) i += 2;
  long v = 0;
  for (; i < 4 && hexValue(d[i]) >= 0; ++i) v = v * 16 + hexValue(d[i]);
  return negative ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Exactly four bytes on the heap: the parser must not look beyond them.
  unsigned char* digits = static_cast<unsigned char*>(std::malloc(4));
  std::memcpy(digits, data, 4);
  const long v = ddms::parseReplyLength(reinterpret_cast<const char*>(digits));
  if (v < -0xFFF || v > 0xFFFF) std::abort();
  if (v != reference(digits)) std::abort();
  std::free(digits);
  return 0;
}
