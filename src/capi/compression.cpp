// ddms_compression_built_in(): which of the optional compression libraries
// this build has.
#include "ddms/ddms_c.h"
#include "wire/compression.h"

extern "C" uint32_t ddms_compression_built_in(void) {
  using ddms::wire::Codec;
  const uint32_t in = ddms::wire::builtInCodecs();
  uint32_t out = 0;
  if (in & static_cast<uint32_t>(Codec::Brotli)) out |= 1u << DDMS_COMPRESSION_BROTLI;
  if (in & static_cast<uint32_t>(Codec::Lz4)) out |= 1u << DDMS_COMPRESSION_LZ4;
  if (in & static_cast<uint32_t>(Codec::Zstd)) out |= 1u << DDMS_COMPRESSION_ZSTD;
  return out;
}
