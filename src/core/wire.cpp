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

int formatRequest(char* destination, int capacity, const char* text) {
  if (destination == nullptr || text == nullptr || capacity <= 4) return -1;
  const size_t n = std::strlen(text);
  if (n <= 1) return 0;
  if (n + 5 > static_cast<size_t>(capacity) || n > 0xFFFF) return 0;
  formatLength(n, destination);
  std::memcpy(destination + 4, text, n + 1);
  return static_cast<int>(n + 4);
}

void formatLength(size_t n, char digits[4]) {
  static const char kHex[] = "0123456789abcdef";
  digits[0] = kHex[(n >> 12) & 0xF];
  digits[1] = kHex[(n >> 8) & 0xF];
  digits[2] = kHex[(n >> 4) & 0xF];
  digits[3] = kHex[n & 0xF];
}

bool isOkay(const char* status) {
  return status != nullptr && status[0] == 'O' && status[1] == 'K' && status[2] == 'A' && status[3] == 'Y';
}

int boundedFormatV(char* destination, int capacity, const char* format, va_list args) {
  if (destination == nullptr || capacity <= 0) return -1;
  int n = std::vsnprintf(destination, static_cast<size_t>(capacity), format, args);
  if (n < 0 || n >= capacity) {
    destination[0] = '\0';
    return -1;
  }
  return n;
}

int boundedFormat(char* destination, int capacity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = boundedFormatV(destination, capacity, format, args);
  va_end(args);
  return n;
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
