#include "wire/shell_word.h"

#include <cstring>

#include "wire/framing.h"

namespace ddms {

namespace {
bool isSafeByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("_@%+=:,./-", c) != nullptr;
}
}  // namespace

bool isShellSafe(const char* word) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
    if (!isSafeByte(*p)) return false;
  return true;
}

int quoteShellWord(const char* word, char* destination, int capacity) {
  if (word == nullptr || destination == nullptr || capacity <= 0) return -1;
  if (isShellSafe(word)) return boundedFormat(destination, capacity, "%s", word);
  // 'it'\''s': each quote closes the quoted text, adds an escaped quote and
  // opens it again; nothing else is special between single quotes.
  size_t length = 2;
  for (const char* p = word; *p; ++p) length += *p == '\'' ? 4 : 1;
  if (length + 1 > static_cast<size_t>(capacity)) {
    destination[0] = '\0';
    return -1;
  }
  char* out = destination;
  *out++ = '\'';
  for (const char* p = word; *p; ++p) {
    if (*p == '\'') {
      std::memcpy(out, "'\\''", 4);
      out += 4;
    } else {
      *out++ = *p;
    }
  }
  *out++ = '\'';
  *out = '\0';
  return static_cast<int>(length);
}

std::string quoteShellWord(std::string_view word) {
  const std::string text(word.substr(0, word.find('\0')));
  if (text.empty()) return "''";
  // The longest quoted form: every byte a quote (4 bytes), the two outer
  // quotes and the NUL.
  std::string out(text.size() * 4 + 3, '\0');
  const int n = quoteShellWord(text.c_str(), &out[0], static_cast<int>(out.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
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
