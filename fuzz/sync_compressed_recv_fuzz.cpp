// An RCV2 reply with compressed DATA pieces, read from memory by the
// session's reader and decoded. The first byte picks the algorithm (among
// those built in), the rest is the reply. Checks: decoded pieces are at
// most kDecodedPieceMax bytes, failures are the reader's codes with bounded
// texts, and the decoder stops when the taker does (a bound of 16 MiB of
// output stands for the pull's memory limit, so a stream that inflates
// without end is cut there).
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/sync/sync_compressed.h"
#include "ddms/ddms_c.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ddms::wire::Codec;
  std::vector<Codec> in;
  for (Codec c : ddms::wire::kCodecPreference)
    if (ddms::wire::builtInCodecs() & static_cast<uint32_t>(c)) in.push_back(c);
  if (in.empty() || size == 0) return 0;
  const Codec codec = in[data[0] % in.size()];
  std::vector<unsigned char> bytes(data + 1, data + size);
  ddms::api::MemorySource source(bytes.data(), bytes.size());
  constexpr size_t kBound = 16u << 20;
  size_t total = 0;
  std::unique_ptr<ddms::wire::Decoder> decoder = ddms::wire::Decoder::create(codec);
  if (!decoder) return 0;
  const auto st = ddms::api::readPullReply(source, *decoder, codec, [&](const char*, size_t n) {
    if (n == 0 || n > ddms::wire::kDecodedPieceMax) std::abort();
    if (total > kBound) std::abort();  // the taker said stop before
    total += n;
    if (total > kBound) return ddms::api::Status::fail(DDMS_E_LIMIT, "bound");
    return ddms::api::Status::success();
  });
  if (!st.ok()) {
    if (st.code != DDMS_E_PROTOCOL && st.code != DDMS_E_REFUSED && st.code != DDMS_E_CONNECTION_LOST &&
        st.code != DDMS_E_LIMIT)
      std::abort();
    if (st.message.size() > ddms::kSyncFailTextMax + 256) std::abort();
  }
  return 0;
}
