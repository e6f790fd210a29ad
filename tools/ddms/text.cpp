#include "text.h"

#include <cstdio>

namespace cli {

size_t utf8Sequence(const unsigned char* p, size_t n, uint32_t* cp) {
  const unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t len;
  uint32_t v, min;
  if (b >= 0xc2 && b <= 0xdf) {
    len = 2, v = b & 0x1fu, min = 0x80;
  } else if (b >= 0xe0 && b <= 0xef) {
    len = 3, v = b & 0x0fu, min = 0x800;
  } else if (b >= 0xf0 && b <= 0xf4) {
    len = 4, v = b & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3fu);
  }
  if (v < min || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t len = utf8Sequence(p + i, s.size() - i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string shown(std::string_view s) {
  static const char kLetters[] = "abtnvfr";  // \a (7) to \r (13)
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out;
  out.reserve(s.size());
  char b[8];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = utf8Sequence(p + i, s.size() - i, &cp);
    if (len == 0 || (len == 1 && controlCode(cp))) {
      if (len == 1 && cp >= 7 && cp <= 13) {
        out += '\\';
        out += kLetters[cp - 7];
      } else {
        std::snprintf(b, sizeof b, "\\x%02x", p[i]);
        out += b;
      }
      ++i;
      continue;
    }
    if (controlCode(cp)) {
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(cp));
      out += b;
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out;
}

std::string shownLines(std::string_view s) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find_first_of("\t\n", start);
    out += shown(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += s[end];
    start = end + 1;
  }
}

std::string jsonString(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::string out = "\"";
  char b[8];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = utf8Sequence(p + i, s.size() - i, &cp);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (controlCode(cp)) {
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(cp));
      out += b;
    } else {
      out.append(s.data() + i, len);
    }
    i += len;
  }
  return out + "\"";
}

std::string hexBytes(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace cli
