// The flat entry points for callers that cannot use the class.
#include "flat/flat.h"

#include "ddms.h"
#include "platform/platform.h"

namespace ddms {
void (*gPrepareFlatClient)(Cddms&) = nullptr;
}

namespace {
// Process-wide time-outs of DDMS_GetDevices; -1 means unset. Plain 32-bit
// variables, written by their setters and read by the listing only.
int32_t gReadTimeOut = -1;
int32_t gWriteTimeOut = -1;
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

void DDMS_SetReadTimeOut(int32_t milliseconds) { gReadTimeOut = milliseconds; }

void DDMS_SetWriteTimeOut(int32_t milliseconds) { gWriteTimeOut = milliseconds; }

int DDMS_GetDevices(SOCKET socket, int32_t connectTimeOut, char* buffer, int capacity) {
  Cddms client;
  if (ddms::gPrepareFlatClient) ddms::gPrepareFlatClient(client);
  if (gReadTimeOut != -1) client.setReadTimeOut(gReadTimeOut);
  if (gWriteTimeOut != -1) client.setWriteTimeOut(gWriteTimeOut);
  client.setConnectTimeOut(connectTimeOut);
  return client.getDevicesOnSocket(socket, buffer, capacity);
}

}  // extern "C"
