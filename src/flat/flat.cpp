// The flat entry points for callers that cannot use the class.
#include "flat/flat.h"

#include <atomic>

#include "ddms.h"
#include "platform/platform.h"

namespace ddms {
void (*gPrepareFlatClient)(Cddms&) = nullptr;
}

namespace {
// Process-wide time-outs of DDMS_GetDevices; -1 means unset. Written by
// their setters and read by the listings, which may run on other threads at
// the same time: atomic, each read or written whole (no ordering is needed,
// a listing takes the value that stands when it starts).
std::atomic<int32_t> gReadTimeOut{-1};
std::atomic<int32_t> gWriteTimeOut{-1};
}  // namespace

int nddms = 0;

int fnddms(void) { return 42; }

extern "C" {

SOCKET DDMS_Open(void) {
  Cddms client;
  return client.getTempSocket();
}

void DDMS_Close(SOCKET socket) {
  if (socket != INVALID_SOCKET) ddms::platform::closeSocket(socket);
}

void DDMS_SetReadTimeOut(int32_t milliseconds) { gReadTimeOut.store(milliseconds, std::memory_order_relaxed); }

void DDMS_SetWriteTimeOut(int32_t milliseconds) { gWriteTimeOut.store(milliseconds, std::memory_order_relaxed); }

int DDMS_GetDevices(SOCKET socket, int32_t connectTimeOut, char* buffer, int capacity) {
  Cddms client;
  if (ddms::gPrepareFlatClient) ddms::gPrepareFlatClient(client);
  const int32_t readTimeOut = gReadTimeOut.load(std::memory_order_relaxed);
  const int32_t writeTimeOut = gWriteTimeOut.load(std::memory_order_relaxed);
  if (readTimeOut != -1) client.setReadTimeOut(readTimeOut);
  if (writeTimeOut != -1) client.setWriteTimeOut(writeTimeOut);
  client.setConnectTimeOut(connectTimeOut);
  return client.getDevicesOnSocket(socket, buffer, capacity);
}

}  // extern "C"
