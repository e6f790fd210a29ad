// Result codes and the mapping from platform error numbers.
#pragma once

#include <cstdint>

#include "ddms.h"

namespace ddms {

// A transport failure (short send, short reply) and an expired connect wait:
// fixed codes, whatever the socket layer's own error was.
constexpr int32_t kTransportFailure = DDMS_E_TRANSPORT;  // HRESULT_FROM_WIN32(WSAECONNRESET)
constexpr int32_t kConnectTimeout = DDMS_E_CONNECT_TIMEOUT;  // HRESULT_FROM_WIN32(WSAETIMEDOUT)

// HRESULT_FROM_WIN32: n <= 0 stays n, otherwise (n & 0xFFFF) | 0x80070000,
// always as a signed 32-bit value.
constexpr int32_t hresultFromWin32(int32_t n) {
  return n <= 0 ? n : static_cast<int32_t>((static_cast<uint32_t>(n) & 0xFFFFu) | 0x80070000u);
}

// The mapped code of the last failed socket call on this thread.
int32_t hresultFromLastSocketError();

// The mapped code of the last failed system (file) call on this thread.
int32_t hresultFromLastError();

}  // namespace ddms
