// The device's reply to a push, as the peer sends it: the verdict of the
// first `count` bytes. The bytes sit at the end of a heap block, so a look
// past `count` is caught; the verdict is checked against the record layout.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  unsigned char* bytes = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  if (size) std::memcpy(bytes, data, size);
  const int count = static_cast<int>(size);
  const ddms::SyncReply r = ddms::parseSyncReply(size ? bytes : nullptr, count);
  using Kind = ddms::SyncReply::Kind;
  if (count < 4) {
    if (r.kind != Kind::Short) std::abort();
  } else if (std::memcmp(bytes, "OKAY", 4) == 0) {
    if (r.kind != Kind::Okay) std::abort();
  } else if (std::memcmp(bytes, "FAIL", 4) == 0 && count >= 8) {
    const int32_t m = static_cast<int32_t>(static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
                                           static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24);
    if (r.kind != Kind::Fail || r.textLength != m) std::abort();
  } else if (r.kind != Kind::Other) {
    std::abort();
  }
  std::free(bytes);
  return 0;
}
