#include "wire/shell_packets.h"

#include <algorithm>
#include <cstring>

namespace ddms {
namespace api {
namespace shellv2 {

void putHeader(PacketId id, uint32_t length, unsigned char* out) {
  out[0] = id;
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<unsigned char>(length >> (8 * i));
}

size_t Parser::feed(const char* bytes, size_t size, Event* event) {
  *event = Event();
  if (state_ != kRunning) {
    event->kind = state_ == kExited ? Event::kExit : Event::kBad;
    event->exitCode = exitCode_;
    return 0;
  }
  size_t used = 0;
  while (used < size) {
    if (left_ == 0 && have_ < kHeaderSize) {
      const size_t k = std::min(size - used, kHeaderSize - have_);
      std::memcpy(header_ + have_, bytes + used, k);
      have_ += k;
      used += k;
      if (have_ < kHeaderSize) break;
      left_ = uint32_t(header_[1]) | uint32_t(header_[2]) << 8 | uint32_t(header_[3]) << 16 |
              uint32_t(header_[4]) << 24;
      if (header_[0] == kExit && left_ != 1) {
        state_ = kStuck;
        event->kind = Event::kBad;
        return used;
      }
      if (left_ == 0) have_ = 0;  // an empty packet of any kind says nothing
      continue;
    }
    const size_t k = std::min<size_t>(size - used, left_);
    const char* data = bytes + used;
    used += k;
    left_ -= static_cast<uint32_t>(k);
    if (left_ == 0) have_ = 0;
    switch (header_[0]) {
      case kStdout:
      case kStderr:
        event->kind = header_[0] == kStdout ? Event::kStdout : Event::kStderr;
        event->data = data;
        event->size = k;
        return used;
      case kExit:
        state_ = kExited;
        exitCode_ = static_cast<unsigned char>(data[0]);
        event->kind = Event::kExit;
        event->exitCode = exitCode_;
        return used;
      default:
        break;  // skipped with its data
    }
  }
  return used;
}

}  // namespace shellv2
}  // namespace api
}  // namespace ddms
