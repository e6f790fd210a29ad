#include "api/protocol.h"

#include <cstring>

#include "core/wire.h"

namespace ddms {
namespace api {

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string printable(const char* bytes, size_t n) {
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
}  // namespace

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

Status sendRequest(Conn& conn, std::string_view text, int idleMs) {
  if (text.empty()) return Status::fail(DDMS_E_INVALID_ARG, "empty request");
  if (text.size() > kMaxFramed)
    return Status::fail(DDMS_E_INVALID_ARG,
                        "request of " + std::to_string(text.size()) + " bytes; the limit is 65535");
  // One write: the server reads the length and the text from one segment.
  const std::string frame = frameRequest(text);
  return conn.writeAll(frame.data(), frame.size(), idleMs);
}

Status readLengthPrefixed(Conn& conn, std::string* out, int idleMs) {
  char digits[4];
  Status st = conn.readExact(digits, 4, idleMs);
  if (!st.ok()) return st;
  size_t n = 0;
  if (!parseHex4(digits, &n))
    return Status::fail(DDMS_E_PROTOCOL, "bad reply length \"" + printable(digits, 4) + "\"");
  out->assign(n, '\0');
  if (n == 0) return Status::success();
  return conn.readExact(&(*out)[0], n, idleMs);
}

Status readStatus(Conn& conn, int idleMs) {
  char status[4];
  Status st = conn.readExact(status, 4, idleMs);
  if (!st.ok()) return st;
  if (std::memcmp(status, "OKAY", 4) == 0) return Status::success();
  if (std::memcmp(status, "FAIL", 4) == 0) {
    std::string text;
    st = readLengthPrefixed(conn, &text, idleMs);
    if (!st.ok()) return st;
    return Status::fail(codeOfFailureText(text), text);
  }
  return Status::fail(DDMS_E_PROTOCOL, "unexpected status \"" + printable(status, 4) + "\"");
}

}  // namespace api
}  // namespace ddms
