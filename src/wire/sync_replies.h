// The sync replies of the new interface, read from a source of bytes: the
// session's buffered connection, or memory for the tests and fuzz targets.
// Pure over the source: no socket of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "wire/status.h"
#include "wire/sync.h"

namespace ddms {
namespace api {

// ---- where reply bytes come from ----

// Exactly n bytes or a failure. The session reads from its connection
// through a buffer; tests and fuzz targets read from memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Status read(void* destination, size_t n) = 0;
  // Hands the next n bytes to `take` in the pieces at hand, without a copy
  // where the source holds them already.
  virtual Status readInto(size_t n, const std::function<Status(const char*, size_t)>& take);
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const void* data, size_t size) : p_(static_cast<const char*>(data)), left_(size) {}
  Status read(void* destination, size_t n) override;
  Status readInto(size_t n, const std::function<Status(const char*, size_t)>& take) override;
  size_t left() const { return left_; }

 private:
  const char* p_;
  size_t left_;
};

// ---- reply readers (one per request kind) ----
// A FAIL comes back as DDMS_E_REFUSED with the device's text; a record that
// breaks the layout (an unknown id, a length past the limits of wire/sync.h)
// as DDMS_E_PROTOCOL. Both end the session.

// STAT ("STAT"), STA2 or LST2 reply.
Status readStatReply(ByteSource& in, const char* id, SyncStat* out);
// LIST (v2 false) or LIS2 reply: `each` for every entry, in the device's
// order, "." and ".." included.
Status readListReply(ByteSource& in, bool v2,
                     const std::function<Status(std::string&& name, const SyncStat& stat)>& each);
// RECV reply: `data` for each DATA piece, up to DONE.
Status readRecvReply(ByteSource& in, const std::function<Status(const char*, size_t)>& data);
// SEND reply: OKAY, or the FAIL.
Status readSendReply(ByteSource& in);

}  // namespace api
}  // namespace ddms
