#include "wire/names.h"

#include <cstddef>

namespace ddms {
namespace wire {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameUpper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != b[i]) return false;
  return true;
}

// The device names Windows keeps in every folder. The stem is what comes
// before the first '.', with trailing spaces dropped ("CON .txt" is CON).
bool reservedOnWindows(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (sameUpper(stem, r)) return true;
  if (stem.size() == 4 && (sameUpper(stem.substr(0, 3), "COM") || sameUpper(stem.substr(0, 3), "LPT")) &&
      stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

}  // namespace

bool isSafeLocalName(std::string_view name, bool windowsRules) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
    if (windowsRules && (c == '\\' || c == ':')) return false;
  }
  if (!windowsRules) return true;
  if (name.back() == '.' || name.back() == ' ') return false;
  return !reservedOnWindows(name);
}

std::string escapedName(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace wire
}  // namespace ddms
