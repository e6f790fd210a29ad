// A RECV reply (DATA pieces, DONE or FAIL) read from memory by the session's
// reader. Checks: no piece exceeds 64 KiB, the pieces are inside the input
// and add up to no more than it, a FAIL's text is bounded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "wire/sync_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> bytes(data, data + size);
  ddms::api::MemorySource in(bytes.data(), bytes.size());
  const char* lo = reinterpret_cast<const char*>(bytes.data());
  const char* hi = lo + bytes.size();
  size_t total = 0;
  const auto st = ddms::api::readRecvReply(in, [&](const char* p, size_t n) {
    if (n == 0 || n > ddms::kSyncDataMax || p < lo || p + n > hi) std::abort();
    total += n;
    return ddms::api::Status::success();
  });
  if (total > bytes.size()) std::abort();
  if (!st.ok() && st.message.size() > ddms::kSyncFailTextMax + 64) std::abort();
  return 0;
}
