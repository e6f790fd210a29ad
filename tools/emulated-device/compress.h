// The device's side of the compressed sync (sendrecv_v2): SND2 DATA
// decoded, RCV2 DATA encoded, with the algorithms this build has (zstd,
// lz4, brotli, each optional). Whole-file streams over memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu {

// The SND2/RCV2 flags.
constexpr uint32_t kFlagBrotli = 1, kFlagLz4 = 2, kFlagZstd = 4;

// "zstd", "lz4", "brotli" or "none" (0).
const char* algorithm_name(uint32_t flag);
// The flags of the algorithms built in, and their features in the banner.
uint32_t built_in_algorithms();
std::vector<std::string> algorithm_features();

class Compressor {
 public:
  // Null for 0 or an algorithm not built in. `size` (>= 0) is exactly what
  // the stream will hold: small files get small tables.
  static std::unique_ptr<Compressor> make(uint32_t flag, int64_t size = -1);
  // A stream of the algorithm's stored blocks (zstd raw blocks, LZ4
  // uncompressed blocks, brotli uncompressed meta-blocks): what a daemon
  // sends for a file that does not shrink, at the cost of a copy.
  static std::unique_ptr<Compressor> make_stored(uint32_t flag);
  virtual ~Compressor() = default;
  // Appends what is ready to *out.
  virtual bool add(const char* p, size_t n, std::string* out) = 0;
  virtual bool finish(std::string* out) = 0;
  // A new stream of `size` bytes on this one's context (its making probes
  // the CPU, which costs a folder of small files dearly); false where the
  // library cannot: make a new one.
  virtual bool restart(int64_t size) {
    (void)size;
    return false;
  }
};

// Whether the algorithm shrinks `sample` to at most 9/10 of its size.
bool worth_compressing(uint32_t flag, const char* p, size_t n);

class Decompressor {
 public:
  static std::unique_ptr<Decompressor> make(uint32_t flag);
  virtual ~Decompressor() = default;
  // Appends the decoded bytes to *out; false on a corrupt stream.
  virtual bool add(const char* p, size_t n, std::string* out) = 0;
  // Whether the stream ended with the bytes given so far.
  virtual bool ended() const = 0;
  // A new stream on this one's context (see Compressor::restart).
  virtual bool restart() { return false; }
};

}  // namespace emu
