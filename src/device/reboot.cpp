// Reboot: "reboot:" and "reboot:MODE". The device restarts instead of
// answering, so the plain members read no status at all; the waiting
// members read and discard what follows until the server lets go.
#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"

namespace ddms {
namespace {

constexpr int kPlainFrameCapacity = 512;
// "reboot:" + a mode of up to 244 characters + the four digits fill 256.
constexpr int kModeTextCapacity = 256;
constexpr int kModeFrameCapacity = 256;
// The status left unread and up to four more bytes.
constexpr int kWaitBytes = 8;

long sendReboot(Cddms& client, SOCKET socket, const char* serial, const char* mode, int connectTimeOut) {
  if (socket == INVALID_SOCKET || serial == nullptr) return E_INVALIDARG;
  long r = openService(client, socket, serial, connectTimeOut);
  if (r < 0) return r;
  if (mode == nullptr) return exchange(socket, "reboot:", kPlainFrameCapacity, S_OK, Status::Skip);
  char text[kModeTextCapacity];
  // The mode is the caller's; the library knows no list of modes.
  if (boundedFormat(text, sizeof text, "reboot:%s", mode) < 0) return E_INVALIDARG;
  return exchange(socket, text, kModeFrameCapacity, S_OK, Status::Skip);
}

// Whatever arrives is discarded: the wait only lets the call return once
// the server has closed the connection or the budget is spent.
void waitForClose(SOCKET socket, int budget) {
  char discard[256];
  (void)readFully(kWaitBytes, socket, discard, budget);
}

}  // namespace
}  // namespace ddms

using namespace ddms;

long Cddms::reboot(SOCKET socket, const char* serial, int connectTimeOut) {
  return sendReboot(*this, socket, serial, nullptr, connectTimeOut);
}

long Cddms::rebootTo(SOCKET socket, const char* serial, const char* mode, int connectTimeOut) {
  // A null mode is a bad argument here, not the plain request.
  if (mode == nullptr) return E_INVALIDARG;
  return sendReboot(*this, socket, serial, mode, connectTimeOut);
}

long Cddms::rebootInTime(SOCKET socket, const char* serial, int connectTimeOut, int budget) {
  const long r = reboot(socket, serial, connectTimeOut);
  if (r < 0) return r;
  waitForClose(socket, budget);
  return r;
}

long Cddms::rebootToInTime(SOCKET socket, const char* serial, const char* mode, int connectTimeOut, int budget) {
  const long r = rebootTo(socket, serial, mode, connectTimeOut);
  if (r < 0) return r;
  waitForClose(socket, budget);
  return r;
}
