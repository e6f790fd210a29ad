// The device's codecs, at the fast levels a phone's daemon uses.
#include "compress.h"

#include <algorithm>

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

namespace emu {

namespace {

constexpr size_t kStep = 64 * 1024;

#if DDMS_HAVE_ZSTD
// zstd's default level for a stream of at most 64 KiB (a small file is
// mostly frame and records: level 3 takes a 4 KiB text file 2-3% smaller
// for a few microseconds more), level 1 for larger ones.
int zstd_level(int64_t size) { return size >= 0 && size <= 64 * 1024 ? 3 : 1; }
#endif

#if DDMS_HAVE_ZSTD
struct ZstdC : Compressor {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  explicit ZstdC(int64_t size) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, zstd_level(size));
    if (size >= 0) ZSTD_CCtx_setPledgedSrcSize(c, static_cast<unsigned long long>(size));
  }
  ~ZstdC() override { ZSTD_freeCCtx(c); }
  bool run(const char* p, size_t n, ZSTD_EndDirective mode, std::string* out) {
    ZSTD_inBuffer in{p, n, 0};
    for (;;) {
      const size_t at = out->size();
      out->resize(at + kStep);
      ZSTD_outBuffer o{&(*out)[at], kStep, 0};
      const size_t left = ZSTD_compressStream2(c, &o, &in, mode);
      out->resize(at + o.pos);
      if (ZSTD_isError(left)) return false;
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return true;
    }
  }
  bool add(const char* p, size_t n, std::string* out) override { return run(p, n, ZSTD_e_continue, out); }
  bool finish(std::string* out) override { return run(nullptr, 0, ZSTD_e_end, out); }
  bool restart(int64_t size) override {
    return !ZSTD_isError(ZSTD_CCtx_reset(c, ZSTD_reset_session_only)) &&
           !ZSTD_isError(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, zstd_level(size))) &&
           !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(c, size >= 0 ? (unsigned long long)size : ZSTD_CONTENTSIZE_UNKNOWN));
  }
};

struct ZstdD : Decompressor {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  bool end = false;
  ~ZstdD() override { ZSTD_freeDCtx(d); }
  bool add(const char* p, size_t n, std::string* out) override {
    if (n == 0) return true;
    ZSTD_inBuffer in{p, n, 0};
    for (;;) {
      const size_t at = out->size();
      out->resize(at + kStep);
      ZSTD_outBuffer o{&(*out)[at], kStep, 0};
      const size_t took = in.pos;
      const size_t r = ZSTD_decompressStream(d, &o, &in);
      out->resize(at + o.pos);
      if (ZSTD_isError(r)) return false;
      // A call that moves nothing asks for the next frame: the last one ended.
      if (in.pos > took || o.pos) end = r == 0;
      if (in.pos == in.size && o.pos < o.size) return true;
    }
  }
  bool ended() const override { return end; }
  bool restart() override {
    end = false;
    return !ZSTD_isError(ZSTD_DCtx_reset(d, ZSTD_reset_session_only));
  }
};
#endif

#if DDMS_HAVE_LZ4
struct Lz4C : Compressor {
  LZ4F_cctx* c = nullptr;
  bool begun = false;
  Lz4C() { LZ4F_createCompressionContext(&c, LZ4F_VERSION); }
  ~Lz4C() override { LZ4F_freeCompressionContext(c); }
  bool begin(std::string* out) {
    if (begun) return true;
    begun = true;
    const size_t at = out->size();
    out->resize(at + LZ4F_HEADER_SIZE_MAX);
    const size_t w = LZ4F_compressBegin(c, &(*out)[at], LZ4F_HEADER_SIZE_MAX, nullptr);
    if (LZ4F_isError(w)) return false;
    out->resize(at + w);
    return true;
  }
  bool add(const char* p, size_t n, std::string* out) override {
    if (!begin(out)) return false;
    const size_t at = out->size();
    out->resize(at + LZ4F_compressBound(n, nullptr));
    const size_t w = LZ4F_compressUpdate(c, &(*out)[at], out->size() - at, p, n, nullptr);
    if (LZ4F_isError(w)) return false;
    out->resize(at + w);
    return true;
  }
  bool finish(std::string* out) override {
    if (!begin(out)) return false;
    const size_t at = out->size();
    out->resize(at + LZ4F_compressBound(0, nullptr));
    const size_t w = LZ4F_compressEnd(c, &(*out)[at], out->size() - at, nullptr);
    if (LZ4F_isError(w)) return false;
    out->resize(at + w);
    return true;
  }
  bool restart(int64_t) override {
    begun = false;
    return true;
  }
};

struct Lz4D : Decompressor {
  LZ4F_dctx* d = nullptr;
  bool end = false;
  Lz4D() { LZ4F_createDecompressionContext(&d, LZ4F_VERSION); }
  ~Lz4D() override { LZ4F_freeDecompressionContext(d); }
  bool add(const char* p, size_t n, std::string* out) override {
    if (n == 0) return true;
    for (;;) {
      const size_t at = out->size();
      out->resize(at + kStep);
      size_t got = kStep, used = n;
      const size_t r = LZ4F_decompress(d, &(*out)[at], &got, p, &used, nullptr);
      out->resize(at + got);
      if (LZ4F_isError(r)) return false;
      if (used || got) end = r == 0;
      p += used;
      n -= used;
      if (n == 0 && got < kStep) return true;
    }
  }
  bool ended() const override { return end; }
  bool restart() override {
    LZ4F_resetDecompressionContext(d);
    end = false;
    return true;
  }
};
#endif

#if DDMS_HAVE_BROTLI
struct BrotliC : Compressor {
  BrotliEncoderState* s = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  BrotliC() {
    BrotliEncoderSetParameter(s, BROTLI_PARAM_QUALITY, 1);
    BrotliEncoderSetParameter(s, BROTLI_PARAM_LGWIN, 22);
  }
  ~BrotliC() override { BrotliEncoderDestroyInstance(s); }
  bool run(BrotliEncoderOperation op, const char* p, size_t n, std::string* out) {
    const uint8_t* next = reinterpret_cast<const uint8_t*>(p);
    for (;;) {
      const size_t at = out->size();
      out->resize(at + kStep);
      size_t room = kStep;
      uint8_t* to = reinterpret_cast<uint8_t*>(&(*out)[at]);
      if (!BrotliEncoderCompressStream(s, op, &n, &next, &room, &to, nullptr)) return false;
      out->resize(at + kStep - room);
      if (n == 0 && !BrotliEncoderHasMoreOutput(s) && (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(s)))
        return true;
    }
  }
  bool add(const char* p, size_t n, std::string* out) override { return run(BROTLI_OPERATION_PROCESS, p, n, out); }
  bool finish(std::string* out) override { return run(BROTLI_OPERATION_FINISH, nullptr, 0, out); }
};

struct BrotliD : Decompressor {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  bool end = false;
  ~BrotliD() override { BrotliDecoderDestroyInstance(s); }
  bool add(const char* p, size_t n, std::string* out) override {
    if (n == 0) return true;
    const uint8_t* next = reinterpret_cast<const uint8_t*>(p);
    for (;;) {
      if (end && n) return false;  // bytes past the end
      const size_t at = out->size();
      out->resize(at + kStep);
      size_t room = kStep;
      uint8_t* to = reinterpret_cast<uint8_t*>(&(*out)[at]);
      const BrotliDecoderResult r = BrotliDecoderDecompressStream(s, &n, &next, &room, &to, nullptr);
      out->resize(at + kStep - room);
      if (r == BROTLI_DECODER_RESULT_ERROR) return false;
      if (r == BROTLI_DECODER_RESULT_SUCCESS) end = true;
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT || (end && n == 0)) return true;
    }
  }
  bool ended() const override { return end; }
};
#endif

// Stored blocks, each with the header its format gives it. Blocks of at
// most 64 KiB: within zstd's 128 KiB window below, LZ4's default block size
// and brotli's four-nibble lengths.
struct Stored : Compressor {
  explicit Stored(uint32_t flag) : flag(flag) {}
  uint32_t flag;
  bool begun = false;
  static constexpr size_t kBlock = 64 * 1024;
  void put_le(std::string* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
  }
  bool begin(std::string* out) {
    if (begun) return true;
    begun = true;
    switch (flag) {
      case kFlagZstd:
        // Magic, a descriptor with no size, checksum or dictionary, and a
        // window of 2^17 (exponent 7, mantissa 0).
        put_le(out, 0xFD2FB528u, 4);
        out->push_back('\0');
        out->push_back(char(7 << 3));
        return true;
#if DDMS_HAVE_LZ4
      case kFlagLz4: {
        // The library's own frame header (it holds a checksum of itself).
        LZ4F_cctx* c = nullptr;
        if (LZ4F_isError(LZ4F_createCompressionContext(&c, LZ4F_VERSION))) return false;
        char h[LZ4F_HEADER_SIZE_MAX];
        const size_t w = LZ4F_compressBegin(c, h, sizeof h, nullptr);
        LZ4F_freeCompressionContext(c);
        if (LZ4F_isError(w)) return false;
        out->append(h, w);
        return true;
      }
#endif
      case kFlagBrotli:
        return true;  // the window's one bit goes with the first meta-block
      default:
        return false;
    }
  }
  void block(const char* p, size_t n, std::string* out) {
    switch (flag) {
      case kFlagZstd:
        put_le(out, uint32_t(n) << 3, 3);  // not last, raw
        break;
      case kFlagLz4:
        put_le(out, uint32_t(n) | 0x80000000u, 4);  // uncompressed
        break;
      case kFlagBrotli: {
        // [WBITS 16: 0] ISLAST 0, MNIBBLES 4: 00, MLEN-1 in 16 bits,
        // ISUNCOMPRESSED 1, zero bits up to the byte's end.
        const bool first = !brotli_started;
        brotli_started = true;
        uint32_t bits = 0;
        int at = 0;
        if (first) at = 1;  // WBITS 16
        at += 1 + 2;        // ISLAST, MNIBBLES
        bits |= uint32_t(n - 1) << at;
        at += 16;
        bits |= 1u << at;  // ISUNCOMPRESSED
        put_le(out, bits, 3);
        break;
      }
    }
    out->append(p, n);
  }
  bool add(const char* p, size_t n, std::string* out) override {
    if (!begin(out)) return false;
    while (n) {
      const size_t k = std::min(n, kBlock);
      block(p, k, out);
      p += k;
      n -= k;
    }
    return true;
  }
  bool finish(std::string* out) override {
    if (!begin(out)) return false;
    switch (flag) {
      case kFlagZstd:
        put_le(out, 1, 3);  // an empty raw block, the last
        break;
      case kFlagLz4:
        put_le(out, 0, 4);  // the end mark
        break;
      case kFlagBrotli:
        // ISLAST 1, ISLASTEMPTY 1 (after WBITS 16 when nothing came before).
        out->push_back(brotli_started ? '\x03' : '\x06');
        break;
    }
    return true;
  }
  bool brotli_started = false;
};

}  // namespace

const char* algorithm_name(uint32_t flag) {
  switch (flag) {
    case kFlagZstd: return "zstd";
    case kFlagLz4: return "lz4";
    case kFlagBrotli: return "brotli";
    default: return "none";
  }
}

uint32_t built_in_algorithms() {
  return (DDMS_HAVE_ZSTD ? kFlagZstd : 0) | (DDMS_HAVE_LZ4 ? kFlagLz4 : 0) | (DDMS_HAVE_BROTLI ? kFlagBrotli : 0);
}

std::vector<std::string> algorithm_features() {
  std::vector<std::string> out{"sendrecv_v2"};
  const uint32_t in = built_in_algorithms();
  if (in & kFlagBrotli) out.push_back("sendrecv_v2_brotli");
  if (in & kFlagLz4) out.push_back("sendrecv_v2_lz4");
  if (in & kFlagZstd) out.push_back("sendrecv_v2_zstd");
  return out;
}

std::unique_ptr<Compressor> Compressor::make(uint32_t flag, int64_t size) {
  (void)size;
  switch (flag) {
#if DDMS_HAVE_ZSTD
    case kFlagZstd: return std::make_unique<ZstdC>(size);
#endif
#if DDMS_HAVE_LZ4
    case kFlagLz4: return std::make_unique<Lz4C>();
#endif
#if DDMS_HAVE_BROTLI
    case kFlagBrotli: return std::make_unique<BrotliC>();
#endif
    default: return nullptr;
  }
}

std::unique_ptr<Compressor> Compressor::make_stored(uint32_t flag) {
  if (!(flag & built_in_algorithms()) || (flag & (flag - 1))) return nullptr;
  return std::make_unique<Stored>(flag);
}

bool worth_compressing(uint32_t flag, const char* p, size_t n) {
  std::unique_ptr<Compressor> c = Compressor::make(flag, int64_t(n));
  std::string z;
  return c && c->add(p, n, &z) && c->finish(&z) && z.size() * 10 <= n * 9;
}

std::unique_ptr<Decompressor> Decompressor::make(uint32_t flag) {
  switch (flag) {
#if DDMS_HAVE_ZSTD
    case kFlagZstd: return std::make_unique<ZstdD>();
#endif
#if DDMS_HAVE_LZ4
    case kFlagLz4: return std::make_unique<Lz4D>();
#endif
#if DDMS_HAVE_BROTLI
    case kFlagBrotli: return std::make_unique<BrotliD>();
#endif
    default: return nullptr;
  }
}

}  // namespace emu
