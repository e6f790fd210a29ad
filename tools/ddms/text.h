// Text from a device or a server on its way to the terminal or into JSON.
// A device may be hostile: a file name, a model or a failure text can carry
// escape sequences (clear the screen, write the clipboard) or a carriage
// return that hides what came before it. Every such text the tool prints
// goes through shown() or, for --json, jsonString(); the bytes of a stream
// the user asked for (shell, exec, logcat, backup, a pulled file) do not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cli {

// The length of the well-formed UTF-8 sequence at p (1 to 4; n > 0), its
// code point in *cp; 0 when the bytes there are not UTF-8 (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, cut short).
size_t utf8Sequence(const unsigned char* p, size_t n, uint32_t* cp);

// Whether all of s is well-formed UTF-8.
bool validUtf8(std::string_view s);

// A code point a terminal acts on instead of showing: C0, DEL, C1.
inline bool controlCode(uint32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f); }

// s with its control characters and invalid UTF-8 escaped, as
// `ls --quoting-style=escape` shows names: \a \b \t \n \v \f \r for those,
// \xHH for other C0 bytes, DEL and each byte that is not UTF-8, \u0080 to
// \u009f for C1 characters; everything else as it is.
std::string shown(std::string_view s);

// shown() for a text of lines and columns (a device list, an adbd answer):
// its tabs and line ends stay, each piece between them is shown().
std::string shownLines(std::string_view s);

// s as a JSON string: quote, backslash and every control character (C0,
// DEL, C1) escaped, each byte that is not UTF-8 replaced by U+FFFD (the
// original bytes go in a *_bytes field, see jsonText()).
std::string jsonString(std::string_view s);

// The lowercase hex of s's bytes.
std::string hexBytes(std::string_view s);

}  // namespace cli
