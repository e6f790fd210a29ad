#include "core/wire.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace ddms {

bool isTransient(int e) {
  return e == platform::kWsaEintr || e == platform::kWsaEwouldblock || e == platform::kWsaEinprogress ||
         e == platform::kWsaEtimedout;
}

int writeBytes(SOCKET socket, const void* data, int length) {
  if (socket == INVALID_SOCKET || data == nullptr) return -1;
  return platform::sendSome(socket, data, length);
}

int readBytes(SOCKET socket, void* buffer, int capacity) {
  if (socket == INVALID_SOCKET || buffer == nullptr) return -1;
  return platform::recvSome(socket, buffer, capacity);
}

int readFully(int wanted, SOCKET socket, void* buffer, int budget) {
  if (socket == INVALID_SOCKET || buffer == nullptr || wanted <= 0) return -1;
  const int attempts = budget / kReadFullyDivisor + 1;
  char* out = static_cast<char*>(buffer);
  int total = 0;
  for (int made = 0; total < wanted && made < attempts; ++made) {
    int r = platform::recvSome(socket, out + total, wanted - total);
    if (r == 0) break;
    if (r == SOCKET_ERROR) {
      if (isTransient(platform::lastSocketError())) continue;
      break;
    }
    total += r;
  }
  return total;
}

int readOutput(SOCKET socket, char* output, int capacity, const OutputLoop& loop) {
  int total = 0;
  if (capacity <= 0) return 0;
  int failures = 0;
  while (failures < loop.failureLimit) {
    int room = capacity - total;
    int r = readBytes(socket, output + total, room < loop.maxPiece ? room : loop.maxPiece);
    if (r == 0) break;
    if (r < 0) {
      if (r == SOCKET_ERROR && isTransient(platform::lastSocketError())) {
        ++failures;
        platform::sleepMs(loop.pauseMs);
        continue;
      }
      break;
    }
    total += r;
    if (total >= capacity) {
      if (!loop.wrap) break;
      std::memset(output, 0, static_cast<size_t>(capacity));
      total = 0;
    }
  }
  return total;
}

}  // namespace ddms
