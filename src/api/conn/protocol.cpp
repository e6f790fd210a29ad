#include "api/conn/protocol.h"

#include <cstring>


namespace ddms {
namespace api {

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
    return Status::fail(DDMS_E_PROTOCOL, "bad reply length \"" + printableBytes(digits, 4) + "\"");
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
  return Status::fail(DDMS_E_PROTOCOL, "unexpected status \"" + printableBytes(status, 4) + "\"");
}

}  // namespace api
}  // namespace ddms
