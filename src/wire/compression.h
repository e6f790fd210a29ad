// The codecs of the compressed sync (sendrecv_v2): streaming encoders and
// decoders over memory, one per algorithm built in. Pure: no I/O, fed from
// memory (the sync engine, the unit tests and the fuzz target call them).
//
// A compressed transfer is one stream for the whole file (zstd frames, an
// LZ4 frame, a brotli stream), cut into DATA records wherever the sender
// likes: record boundaries mean nothing to the codec.
//
// Which algorithms are in is fixed when the library is built
// (DDMS_WITH_ZSTD, DDMS_WITH_LZ4, DDMS_WITH_BROTLI): a build without one
// never offers it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ddms {
namespace wire {

// The algorithms, valued as the flags of SND2/RCV2 requests.
enum class Codec : uint32_t { None = 0, Brotli = 1, Lz4 = 2, Zstd = 4 };

// The flags of the algorithms built in (Codec values or'ed).
uint32_t builtInCodecs();
// "zstd", "lz4", "brotli", "none".
const char* codecName(Codec codec);
// The device feature that offers it: "sendrecv_v2_zstd", ...
const char* codecFeature(Codec codec);
// Built-in algorithms in the order of preference (zstd, lz4, brotli): the
// first that the device offers too is taken.
constexpr Codec kCodecPreference[] = {Codec::Zstd, Codec::Lz4, Codec::Brotli};

// The most bytes a decoder hands on at once.
constexpr size_t kDecodedPieceMax = 64 * 1024;
// The largest zstd window a decoder takes (16 MiB, 2^24): what any level of
// a real device's encoder needs, and the bound on the memory a stream can
// make the decoder hold. Brotli's standard window is 16 MiB at most, LZ4's
// blocks 4 MiB.
constexpr int kZstdWindowLogMax = 24;

class Encoder {
 public:
  // Null for Codec::None or an algorithm not built in. `size`, when known
  // (>= 0), is exactly what the stream will hold: a small input then gets
  // small tables (zstd's cost a megabyte otherwise, for each file of a
  // folder), and the stream ends in failure if it holds anything else.
  static std::unique_ptr<Encoder> create(Codec codec, int64_t size = -1);
  virtual ~Encoder() = default;
  // Compresses n bytes, appending what is ready to *out. false only when
  // the library fails (out of memory).
  virtual bool compress(const char* data, size_t n, std::string* out) = 0;
  // Ends the stream, appending its last bytes to *out.
  virtual bool finish(std::string* out) = 0;
  // Begins a new stream as create(codec, size) would, on the state made
  // for the last one (the library's context, its tables): a folder of
  // small files then costs a compression per file, not a context, whose
  // making probes the CPU (slow in a virtual machine). False where the
  // library cannot: create a new encoder.
  virtual bool restart(int64_t size) {
    (void)size;
    return false;
  }
};

class Decoder {
 public:
  enum class Result { Ok, Stopped, Corrupt };
  // Null for Codec::None or an algorithm not built in.
  static std::unique_ptr<Decoder> create(Codec codec);
  virtual ~Decoder() = default;
  // Decodes n compressed bytes, handing the output to `out` in pieces of at
  // most kDecodedPieceMax bytes. Stopped: `out` returned false (its caller
  // knows why). Corrupt: the bytes are not a stream of this algorithm, or
  // go on past its end; error() says how. After Corrupt or Stopped the
  // decoder takes nothing more.
  virtual Result feed(const char* data, size_t n, const std::function<bool(const char*, size_t)>& out) = 0;
  // Whether the stream ended where the bytes fed so far end (a stream cut
  // short is corrupt too).
  virtual bool complete() const = 0;
  // Takes a new stream on the state made for the last one (see
  // Encoder::restart). False where the library cannot: create a new one.
  virtual bool restart() { return false; }
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

// Compresses the sample as the encoder would and says whether it shrinks to
// at most `worth` of its size: a file whose first bytes do not is sent
// uncompressed (an empty one too: its stream would only add bytes). With
// `stream`, the sample's whole stream goes there: the file's own when the
// sample is all of it.
bool worthCompressing(Codec codec, const char* sample, size_t n, double worth = 0.9, std::string* stream = nullptr);
// The same with an encoder started (or restarted) for a stream of n bytes.
bool worthCompressing(Encoder& encoder, const char* sample, size_t n, double worth = 0.9,
                      std::string* stream = nullptr);

}  // namespace wire
}  // namespace ddms
