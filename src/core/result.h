// Result codes and the mapping from platform error numbers.
#pragma once

#include <cstdint>

#include "ddms.h"
#include "platform/platform.h"

namespace ddms {

// A transport failure (short send, short reply) and an expired connect wait:
// fixed codes, whatever the socket layer's own error was.
constexpr int32_t kTransportFailure = DDMS_E_TRANSPORT;  // HRESULT_FROM_WIN32(WSAECONNRESET)
constexpr int32_t kConnectTimeout = DDMS_E_CONNECT_TIMEOUT;  // HRESULT_FROM_WIN32(WSAETIMEDOUT)

// HRESULT_FROM_WIN32, from the platform layer.
using platform::hresultFromWin32;


// The mapped code of the last failed socket call on this thread.
int32_t hresultFromLastSocketError();

// The mapped code of the last failed system (file) call on this thread.
int32_t hresultFromLastError();

}  // namespace ddms
