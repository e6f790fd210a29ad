#include "core/wire.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "platform/platform.h"

namespace ddms {

// The legacy SOCKET of ddms.h and the platform layer's socket are one type
// with one invalid value, so sockets pass between the layers unchanged.
static_assert(std::is_same<SOCKET, platform::Socket>::value, "SOCKET is the platform layer's socket");
static_assert(INVALID_SOCKET == platform::kInvalidSocket, "INVALID_SOCKET is the platform layer's");
static_assert(SOCKET_ERROR == platform::kSocketError, "SOCKET_ERROR is the platform layer's");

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
