// The one send, the one receive and the transient-error rule, over the
// system's sockets (posix.cpp, windows.cpp).
#include "platform/platform.h"

namespace ddms {
namespace platform {

bool isTransient(int e) {
  return e == kWsaEintr || e == kWsaEwouldblock || e == kWsaEinprogress || e == kWsaEtimedout;
}

int writeBytes(Socket socket, const void* data, int length) {
  if (socket == kInvalidSocket || data == nullptr) return -1;
  return sendSome(socket, data, length);
}

int readBytes(Socket socket, void* buffer, int capacity) {
  if (socket == kInvalidSocket || buffer == nullptr) return -1;
  return recvSome(socket, buffer, capacity);
}

}  // namespace platform
}  // namespace ddms
