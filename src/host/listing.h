// Pure parts of the device listing, separate from the socket code.
#pragma once

namespace ddms {

// The reply's four length digits, read as hexadecimal the way strtol does
// (upper and lower case, "001a" is 26). A value of 0 or less means the
// length is unusable.
long parseReplyLength(const char digits[4]);

}  // namespace ddms
