// A STAT, STA2 or LST2 reply (the first byte picks which), read from memory
// by the session's reader. Checks: a success consumed exactly one record of
// its size, a failure carries a message.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/sync_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kIds[] = {"STAT", "STA2", "LST2"};
  const char* id = kIds[data[0] % 3];
  std::vector<unsigned char> bytes(data + 1, data + size);
  ddms::api::MemorySource in(bytes.data(), bytes.size());
  ddms::SyncStat s;
  const auto st = ddms::api::readStatReply(in, id, &s);
  if (st.ok()) {
    const size_t want = data[0] % 3 == 0 ? ddms::kSyncStatV1Size : ddms::kSyncStatV2Size;
    if (bytes.size() - in.left() != want) std::abort();
  } else if (st.message.empty()) {
    std::abort();
  }
  return 0;
}
