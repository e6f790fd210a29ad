// A LIST (DENT records) or LIS2 (DNT2 records) reply as the device sends it,
// read by the session's own reader from memory. The first byte picks v1 or
// v2. Checks: the reader never reads past the bytes, every name it hands on
// is within the limits and inside the input, and it ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire/sync_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v2 = data[0] & 1;
  std::vector<unsigned char> bytes(data + 1, data + size);
  ddms::api::MemorySource in(bytes.data(), bytes.size());
  size_t names = 0;
  const auto st = ddms::api::readListReply(in, v2, [&](std::string&& name, const ddms::SyncStat& s) {
    if (name.empty() || name.size() > ddms::kSyncNameMax || s.v2 != v2) std::abort();
    names += name.size();
    return ddms::api::Status::success();
  });
  if (names > bytes.size() || in.left() > bytes.size()) std::abort();
  if (st.ok() && st.code != DDMS_OK) std::abort();
  return 0;
}
