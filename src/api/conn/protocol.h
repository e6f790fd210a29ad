// The smart-socket framing of the ADB server, for the new interface:
// requests as four hex digits of length + text, statuses "OKAY"/"FAIL",
// length-prefixed replies, read and written over a connection (the layouts
// and parsers are in wire/framing.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "api/conn/conn.h"
#include "wire/framing.h"
#include "wire/status.h"

namespace ddms {
namespace api {

// Sends one framed request. DDMS_E_INVALID_ARG for an empty text or one
// over kMaxFramed bytes (nothing is sent then).
Status sendRequest(Conn& conn, std::string_view text, int idleMs);

// Reads the four status bytes. "OKAY": success. "FAIL": the length-prefixed
// text follows and becomes the message, with the code it names. Anything
// else: DDMS_E_PROTOCOL.
Status readStatus(Conn& conn, int idleMs);

// Four hex digits of length, then that many bytes.
Status readLengthPrefixed(Conn& conn, std::string* out, int idleMs);

}  // namespace api
}  // namespace ddms
