// The framing's layouts and readers (wire/framing.h).
#include "wire/framing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ddms {

int formatRequest(char* destination, int capacity, const char* text) {
  if (destination == nullptr || text == nullptr || capacity <= 4) return -1;
  const size_t n = std::strlen(text);
  if (n <= 1) return 0;
  if (n + 5 > static_cast<size_t>(capacity) || n > 0xFFFF) return 0;
  formatLength(n, destination);
  std::memcpy(destination + 4, text, n + 1);
  return static_cast<int>(n + 4);
}

void formatLength(size_t n, char digits[4]) {
  static const char kHex[] = "0123456789abcdef";
  digits[0] = kHex[(n >> 12) & 0xF];
  digits[1] = kHex[(n >> 8) & 0xF];
  digits[2] = kHex[(n >> 4) & 0xF];
  digits[3] = kHex[n & 0xF];
}

bool isOkay(const char* status) {
  return status != nullptr && status[0] == 'O' && status[1] == 'K' && status[2] == 'A' && status[3] == 'Y';
}

int boundedFormatV(char* destination, int capacity, const char* format, va_list args) {
  if (destination == nullptr || capacity <= 0) return -1;
  int n = std::vsnprintf(destination, static_cast<size_t>(capacity), format, args);
  if (n < 0 || n >= capacity) {
    destination[0] = '\0';
    return -1;
  }
  return n;
}

int boundedFormat(char* destination, int capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = boundedFormatV(destination, capacity, format, args);
  va_end(args);
  return n;
}

long parseReplyLength(const char digits[4]) {
  char text[5];
  std::memcpy(text, digits, 4);
  text[4] = '\0';
  return std::strtol(text, nullptr, 16);
}

namespace api {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string printableBytes(const char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool parseHex4(const char digits[4], size_t* value) {
  size_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(digits[i]);
    if (d < 0) return false;
    v = v * 16 + static_cast<size_t>(d);
  }
  *value = v;
  return true;
}

std::string frameRequest(std::string_view text) {
  std::string out(4, '0');
  formatLength(text.size(), &out[0]);
  out.append(text.data(), text.size());
  return out;
}

}  // namespace api
}  // namespace ddms
