// The smart-socket framing of the ADB server, as pure functions over bytes:
// a request is four lowercase hex digits of length + text, a reply's length
// is four hex digits, a status is "OKAY" or "FAIL". No socket: the legacy
// members (core/wire) and the new interface's connections (api/conn/conn.h) send
// and receive what these lay out and read.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace ddms {

// Frames text as four lowercase hex digits + text (+ a NUL that is not
// counted). Returns the framed length; 0 for a text of 0 or 1 characters or
// one that does not fit (length + 5 > capacity); -1 for a null pointer or
// a capacity of 4 or less.
int formatRequest(char* destination, int capacity, const char* text);

// The four lowercase hex digits of a frame's length (n & 0xFFFF), the one
// encoding of a length that every request of the library carries.
void formatLength(size_t n, char digits[4]);

// True exactly when the four bytes are "OKAY".
bool isOkay(const char* status);

// The reply's four length digits, read as hexadecimal the way strtol does
// (upper and lower case, "001a" is 26). A value of 0 or less means the
// length is unusable.
long parseReplyLength(const char digits[4]);

// vsnprintf into destination[capacity]: the length written, or -1 when the
// text and its NUL do not fit (destination then holds an empty text).
int boundedFormat(char* destination, int capacity, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
int boundedFormatV(char* destination, int capacity, const char* format, va_list args);

namespace api {

// The longest request or length-prefixed reply: four hex digits.
constexpr size_t kMaxFramed = 0xFFFF;

// Four hex digits (either case, nothing else) into *value. false otherwise.
bool parseHex4(const char digits[4], size_t* value);

// "%04x" + text. The caller has checked text.size() <= kMaxFramed.
std::string frameRequest(std::string_view text);

// The bytes as text for a message: printable ASCII as it is, others as \xHH.
std::string printableBytes(const char* bytes, size_t n);

}  // namespace api
}  // namespace ddms
