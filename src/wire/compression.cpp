// The codecs of the compressed sync over the system's libraries. Each
// encoder works at its fast end: on a link of 35 MB/s (USB 2.0) or less the
// ratio of a fast level already fills the link, and a slow level would make
// the CPU the limit. No codec is asked for worker threads: the library
// starts none.
#include "wire/compression.h"

#include <algorithm>
#include <vector>

#if DDMS_HAVE_ZSTD
#include <zstd.h>
#endif
#if DDMS_HAVE_LZ4
#include <lz4frame.h>
#endif
#if DDMS_HAVE_BROTLI
#include <brotli/decode.h>
#include <brotli/encode.h>
#endif

namespace ddms {
namespace wire {

namespace {

constexpr int kZstdLevel = 1;
// A small file costs its frame and the per-file records more than its
// compression: zstd's default level takes a 4 KiB text file 2-3% smaller
// than level 1 for a few microseconds more (14 against 17 us here), which
// a folder of small files gets back on a link of 10 MB/s. From 64 KiB on
// level 1 keeps the CPU ahead of USB 2.0.
constexpr int kZstdSmallLevel = 3;
constexpr int64_t kZstdSmall = 64 * 1024;

constexpr int zstdLevelFor(int64_t size) { return size >= 0 && size <= kZstdSmall ? kZstdSmallLevel : kZstdLevel; }
constexpr int kBrotliQuality = 1;
constexpr int kBrotliWindow = 22;  // 4 MiB: brotli's default
constexpr size_t kEncodeStep = 64 * 1024;

using Out = std::function<bool(const char*, size_t)>;

#if DDMS_HAVE_ZSTD
class ZstdEncoder : public Encoder {
 public:
  explicit ZstdEncoder(int64_t size) : c_(ZSTD_createCCtx()), step_(stepFor(size)) {
    if (!c_) return;
    ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, zstdLevelFor(size));
    if (size >= 0) ZSTD_CCtx_setPledgedSrcSize(c_, static_cast<unsigned long long>(size));
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
  bool ok() const { return c_ != nullptr; }
  bool compress(const char* data, size_t n, std::string* out) override { return run(data, n, ZSTD_e_continue, out); }
  bool finish(std::string* out) override { return run(nullptr, 0, ZSTD_e_end, out); }
  bool restart(int64_t size) override {
    step_ = stepFor(size);
    if (ZSTD_isError(ZSTD_CCtx_reset(c_, ZSTD_reset_session_only))) return false;
    if (ZSTD_isError(ZSTD_CCtx_setParameter(c_, ZSTD_c_compressionLevel, zstdLevelFor(size)))) return false;
    return ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(
               c_, size >= 0 ? static_cast<unsigned long long>(size) : ZSTD_CONTENTSIZE_UNKNOWN)) == 0;
  }

 private:
  bool run(const char* data, size_t n, ZSTD_EndDirective mode, std::string* out) {
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      const size_t at = out->size();
      out->resize(at + step_);
      ZSTD_outBuffer o{&(*out)[at], step_, 0};
      const size_t left = ZSTD_compressStream2(c_, &o, &in, mode);
      out->resize(at + o.pos);
      if (ZSTD_isError(left)) return false;
      // continue: done once the input is taken; end: once nothing is left.
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
    }
  }
  // The room made for output at each step: no more than a small stream's
  // bound, so that a small file costs no 64 KiB of zeroed buffer.
  static size_t stepFor(int64_t size) {
    return size >= 0 && static_cast<uint64_t>(size) < kEncodeStep ? ZSTD_compressBound(static_cast<size_t>(size))
                                                                  : kEncodeStep;
  }
  ZSTD_CCtx* c_;
  size_t step_;
};

class ZstdDecoder : public Decoder {
 public:
  ZstdDecoder() : d_(ZSTD_createDCtx()), buf_(kDecodedPieceMax) {
    if (d_) ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }
  bool ok() const { return d_ != nullptr; }
  Result feed(const char* data, size_t n, const Out& out) override {
    if (!error_.empty()) return Result::Corrupt;
    if (n == 0) return Result::Ok;
    ZSTD_inBuffer in{data, n, 0};
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      const size_t took = in.pos;
      const size_t r = ZSTD_decompressStream(d_, &o, &in);
      if (ZSTD_isError(r)) {
        error_ = std::string("corrupt zstd data: ") + ZSTD_getErrorName(r);
        return Result::Corrupt;
      }
      // A frame ended and all of it came out. A call that moved nothing (the
      // last output filled the buffer exactly) asks for the next frame's
      // header: it says nothing of the one that ended.
      if (in.pos > took || o.pos) done_ = r == 0;
      if (o.pos && !out(buf_.data(), o.pos)) {
        error_ = "stopped";
        return Result::Stopped;
      }
      // The output buffer was not filled: all there is has come out.
      if (in.pos == in.size && o.pos < o.size) return Result::Ok;
    }
  }
  bool complete() const override { return done_; }
  bool restart() override {
    if (ZSTD_isError(ZSTD_DCtx_reset(d_, ZSTD_reset_session_only))) return false;
    error_.clear();
    done_ = false;
    return true;
  }

 private:
  ZSTD_DCtx* d_;
  std::vector<char> buf_;
  bool done_ = false;
};
#endif

#if DDMS_HAVE_LZ4
class Lz4Encoder : public Encoder {
 public:
  Lz4Encoder() {
    if (LZ4F_isError(LZ4F_createCompressionContext(&c_, LZ4F_VERSION))) c_ = nullptr;
  }
  ~Lz4Encoder() override { LZ4F_freeCompressionContext(c_); }
  bool ok() const { return c_ != nullptr; }
  bool compress(const char* data, size_t n, std::string* out) override {
    if (!begin(out)) return false;
    while (n > 0) {
      const size_t k = std::min(n, kEncodeStep);
      const size_t at = out->size();
      out->resize(at + LZ4F_compressBound(k, &prefs_));
      const size_t w = LZ4F_compressUpdate(c_, &(*out)[at], out->size() - at, data, k, nullptr);
      if (LZ4F_isError(w)) return false;
      out->resize(at + w);
      data += k;
      n -= k;
    }
    return true;
  }
  bool finish(std::string* out) override {
    if (!begin(out)) return false;
    const size_t at = out->size();
    out->resize(at + LZ4F_compressBound(0, &prefs_));
    const size_t w = LZ4F_compressEnd(c_, &(*out)[at], out->size() - at, nullptr);
    if (LZ4F_isError(w)) return false;
    out->resize(at + w);
    return true;
  }
  bool restart(int64_t) override {
    begun_ = false;  // the next compressBegin starts the frame over
    return true;
  }

 private:
  bool begin(std::string* out) {
    if (begun_) return true;
    begun_ = true;
    const size_t at = out->size();
    out->resize(at + LZ4F_HEADER_SIZE_MAX);
    const size_t w = LZ4F_compressBegin(c_, &(*out)[at], LZ4F_HEADER_SIZE_MAX, &prefs_);
    if (LZ4F_isError(w)) return false;
    out->resize(at + w);
    return true;
  }
  LZ4F_cctx* c_ = nullptr;
  LZ4F_preferences_t prefs_{};
  bool begun_ = false;
};

class Lz4Decoder : public Decoder {
 public:
  Lz4Decoder() : buf_(kDecodedPieceMax) {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&d_, LZ4F_VERSION))) d_ = nullptr;
  }
  ~Lz4Decoder() override { LZ4F_freeDecompressionContext(d_); }
  bool ok() const { return d_ != nullptr; }
  Result feed(const char* data, size_t n, const Out& out) override {
    if (!error_.empty()) return Result::Corrupt;
    if (n == 0) return Result::Ok;
    for (;;) {
      size_t outSize = buf_.size(), inSize = n;
      const size_t r = LZ4F_decompress(d_, buf_.data(), &outSize, data, &inSize, nullptr);
      if (LZ4F_isError(r)) {
        error_ = std::string("corrupt lz4 data: ") + LZ4F_getErrorName(r);
        return Result::Corrupt;
      }
      data += inSize;
      n -= inSize;
      if (inSize) started_ = true;
      if (inSize || outSize) done_ = r == 0;  // a frame ended (see the zstd decoder)
      if (outSize && !out(buf_.data(), outSize)) {
        error_ = "stopped";
        return Result::Stopped;
      }
      if (n == 0 && outSize < buf_.size()) return Result::Ok;
    }
  }
  bool complete() const override { return done_ && started_; }
  bool restart() override {
    LZ4F_resetDecompressionContext(d_);
    error_.clear();
    done_ = started_ = false;
    return true;
  }

 private:
  LZ4F_dctx* d_ = nullptr;
  std::vector<char> buf_;
  bool done_ = false, started_ = false;
};
#endif

#if DDMS_HAVE_BROTLI
class BrotliEncoder : public Encoder {
 public:
  explicit BrotliEncoder(int64_t size) : s_(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr)) {
    if (!s_) return;
    BrotliEncoderSetParameter(s_, BROTLI_PARAM_QUALITY, kBrotliQuality);
    BrotliEncoderSetParameter(s_, BROTLI_PARAM_LGWIN, kBrotliWindow);
    if (size > 0) BrotliEncoderSetParameter(s_, BROTLI_PARAM_SIZE_HINT, static_cast<uint32_t>(std::min<int64_t>(size, 1 << 30)));
  }
  ~BrotliEncoder() override { BrotliEncoderDestroyInstance(s_); }
  bool ok() const { return s_ != nullptr; }
  bool compress(const char* data, size_t n, std::string* out) override {
    return run(BROTLI_OPERATION_PROCESS, data, n, out);
  }
  bool finish(std::string* out) override { return run(BROTLI_OPERATION_FINISH, nullptr, 0, out); }

 private:
  bool run(BrotliEncoderOperation op, const char* data, size_t n, std::string* out) {
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data);
    size_t left = n;
    for (;;) {
      const size_t at = out->size();
      out->resize(at + kEncodeStep);
      size_t room = kEncodeStep;
      uint8_t* to = reinterpret_cast<uint8_t*>(&(*out)[at]);
      if (!BrotliEncoderCompressStream(s_, op, &left, &next, &room, &to, nullptr)) return false;
      out->resize(at + kEncodeStep - room);
      if (left == 0 && !BrotliEncoderHasMoreOutput(s_) &&
          (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(s_)))
        return true;
    }
  }
  BrotliEncoderState* s_;
};

class BrotliDecoder : public Decoder {
 public:
  BrotliDecoder() : s_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)), buf_(kDecodedPieceMax) {}
  ~BrotliDecoder() override { BrotliDecoderDestroyInstance(s_); }
  bool ok() const { return s_ != nullptr; }
  Result feed(const char* data, size_t n, const Out& out) override {
    if (!error_.empty()) return Result::Corrupt;
    if (n == 0) return Result::Ok;
    const uint8_t* next = reinterpret_cast<const uint8_t*>(data);
    size_t left = n;
    for (;;) {
      if (done_ && left > 0) {
        error_ = "corrupt brotli data: bytes after the end of the stream";
        return Result::Corrupt;
      }
      size_t room = buf_.size();
      uint8_t* to = reinterpret_cast<uint8_t*>(buf_.data());
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(s_, &left, &next, &room, &to, nullptr);
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        error_ = std::string("corrupt brotli data: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s_));
        return Result::Corrupt;
      }
      const size_t got = buf_.size() - room;
      if (got && !out(buf_.data(), got)) {
        error_ = "stopped";
        return Result::Stopped;
      }
      if (r == BROTLI_DECODER_RESULT_SUCCESS) done_ = true;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Result::Ok;
      if (r == BROTLI_DECODER_RESULT_SUCCESS && left == 0) return Result::Ok;
    }
  }
  bool complete() const override { return done_; }

 private:
  BrotliDecoderState* s_;
  std::vector<char> buf_;
  bool done_ = false;
};
#endif

template <typename T>
std::unique_ptr<T> made(T* p) {
  std::unique_ptr<T> u(p);
  if (u && !u->ok()) u.reset();
  return u;
}

}  // namespace

uint32_t builtInCodecs() {
  uint32_t f = 0;
#if DDMS_HAVE_ZSTD
  f |= static_cast<uint32_t>(Codec::Zstd);
#endif
#if DDMS_HAVE_LZ4
  f |= static_cast<uint32_t>(Codec::Lz4);
#endif
#if DDMS_HAVE_BROTLI
  f |= static_cast<uint32_t>(Codec::Brotli);
#endif
  return f;
}

const char* codecName(Codec codec) {
  switch (codec) {
    case Codec::Zstd: return "zstd";
    case Codec::Lz4: return "lz4";
    case Codec::Brotli: return "brotli";
    case Codec::None: break;
  }
  return "none";
}

const char* codecFeature(Codec codec) {
  switch (codec) {
    case Codec::Zstd: return "sendrecv_v2_zstd";
    case Codec::Lz4: return "sendrecv_v2_lz4";
    case Codec::Brotli: return "sendrecv_v2_brotli";
    case Codec::None: break;
  }
  return "sendrecv_v2";
}

std::unique_ptr<Encoder> Encoder::create(Codec codec, int64_t size) {
  (void)size;
  switch (codec) {
#if DDMS_HAVE_ZSTD
    case Codec::Zstd: return made(new ZstdEncoder(size));
#endif
#if DDMS_HAVE_LZ4
    case Codec::Lz4: return made(new Lz4Encoder());
#endif
#if DDMS_HAVE_BROTLI
    case Codec::Brotli: return made(new BrotliEncoder(size));
#endif
    default: return nullptr;
  }
}

std::unique_ptr<Decoder> Decoder::create(Codec codec) {
  switch (codec) {
#if DDMS_HAVE_ZSTD
    case Codec::Zstd: return made(new ZstdDecoder());
#endif
#if DDMS_HAVE_LZ4
    case Codec::Lz4: return made(new Lz4Decoder());
#endif
#if DDMS_HAVE_BROTLI
    case Codec::Brotli: return made(new BrotliDecoder());
#endif
    default: return nullptr;
  }
}

bool worthCompressing(Codec codec, const char* sample, size_t n, double worth, std::string* stream) {
  std::unique_ptr<Encoder> e = n ? Encoder::create(codec, static_cast<int64_t>(n)) : nullptr;
  return e && worthCompressing(*e, sample, n, worth, stream);
}

bool worthCompressing(Encoder& e, const char* sample, size_t n, double worth, std::string* stream) {
  if (n == 0) return false;
  std::string out;
  if (!e.compress(sample, n, &out) || !e.finish(&out)) return false;
  if (static_cast<double>(out.size()) > worth * static_cast<double>(n)) return false;
  if (stream) *stream = std::move(out);
  return true;
}

}  // namespace wire
}  // namespace ddms
