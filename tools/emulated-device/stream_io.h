// Exact reads from a stream and batched writes to it, for the services that
// speak records (sync:).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common.h"
#include "transport.h"

namespace emu {

// Collects small replies into packets of up to the transport's max payload.
class StreamWriter {
 public:
  explicit StreamWriter(Stream& s) : s_(s), limit_(s.max_payload()) { buf_.reserve(limit_); }
  bool put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      size_t k = std::min(n, limit_ - buf_.size());
      buf_.append(c, k);
      c += k;
      n -= k;
      if (buf_.size() == limit_ && !flush()) return false;
    }
    return true;
  }
  bool put_id(const char* id, uint32_t v) {
    unsigned char b[8];
    std::memcpy(b, id, 4);
    put_le32(b + 4, v);
    return put(b, 8);
  }
  bool put_u32(uint32_t v) {
    unsigned char b[4];
    put_le32(b, v);
    return put(b, 4);
  }
  bool put_u64(uint64_t v) { return put_u32(uint32_t(v)) && put_u32(uint32_t(v >> 32)); }
  bool flush() {
    if (buf_.empty()) return true;
    bool ok = s_.write(buf_);
    buf_.clear();
    return ok;
  }

 private:
  Stream& s_;
  size_t limit_;
  std::string buf_;
};

// Reads exact amounts out of the stream's chunks. With a writer attached,
// whatever the writer holds goes out before the reader waits for more
// input: replies to requests that arrived together leave in one packet,
// and a client that waits for them never waits on a reply still buffered.
class StreamReader {
 public:
  explicit StreamReader(Stream& s, StreamWriter* flush_before_wait = nullptr)
      : s_(s), writer_(flush_before_wait) {}
  bool read(char* dst, size_t n) {
    while (n > 0) {
      if (off_ == cur_.size()) {
        off_ = 0;
        cur_.clear();
        if (writer_ && !s_.has_input() && !writer_->flush()) return false;
        if (!s_.read_chunk(cur_)) return false;
        continue;
      }
      size_t k = std::min(n, cur_.size() - off_);
      std::memcpy(dst, cur_.data() + off_, k);
      off_ += k;
      dst += k;
      n -= k;
    }
    return true;
  }
  bool skip(size_t n) {
    char tmp[16384];
    while (n > 0) {
      size_t k = std::min(n, sizeof tmp);
      if (!read(tmp, k)) return false;
      n -= k;
    }
    return true;
  }

 private:
  Stream& s_;
  StreamWriter* writer_;
  std::string cur_;
  size_t off_ = 0;
};

}  // namespace emu
