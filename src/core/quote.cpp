#include "core/quote.h"

#include <cstring>

#include "core/wire.h"

namespace ddms {

namespace {

bool isSafeByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr;
}

// 'it'\''s': each quote closes the quoted text, adds an escaped quote and
// opens it again; nothing else is special between single quotes.
size_t quotedLength(std::string_view word) {
  size_t length = 2;
  for (char c : word) length += c == '\'' ? 4 : 1;
  return length;
}

// Writes the quoted form (quotedLength bytes, no NUL) to out.
void writeQuoted(std::string_view word, char* out) {
  *out++ = '\'';
  for (char c : word) {
    if (c == '\'') {
      std::memcpy(out, "'\\''", 4);
      out += 4;
    } else {
      *out++ = c;
    }
  }
  *out = '\'';
}

}  // namespace

bool isShellSafe(std::string_view word) {
  for (char c : word)
    if (!isSafeByte(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isShellSafe(const char* word) { return isShellSafe(std::string_view(word)); }

int quoteShellWord(const char* word, char* destination, int capacity) {
  if (word == nullptr || destination == nullptr || capacity <= 0) return -1;
  if (isShellSafe(word)) return boundedFormat(destination, capacity, "%s", word);
  const size_t length = quotedLength(word);
  if (length + 1 > static_cast<size_t>(capacity)) {
    destination[0] = '\0';
    return -1;
  }
  writeQuoted(word, destination);
  destination[length] = '\0';
  return static_cast<int>(length);
}

std::string quoteShellWord(std::string_view word) {
  if (word.empty()) return "''";
  if (isShellSafe(word)) return std::string(word);
  std::string out(quotedLength(word), '\0');
  writeQuoted(word, &out[0]);
  return out;
}

std::string quoteShellWords(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += quoteShellWord(w);
  }
  return line;
}

}  // namespace ddms
