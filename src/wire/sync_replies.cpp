// The sync replies read from a byte source (wire/sync_replies.h).
#include "wire/sync_replies.h"

#include <algorithm>
#include <cstring>

#include "wire/framing.h"

namespace ddms {
namespace api {

namespace {

Status protocol(const std::string& what) { return Status::fail(DDMS_E_PROTOCOL, what); }

std::string idText(const unsigned char* id) {
  return "\"" + printableBytes(reinterpret_cast<const char*>(id), 4) + "\"";
}

// The text after a FAIL head whose length field is at head + 4.
Status readFailure(ByteSource& in, const unsigned char* head) {
  const uint32_t n = getLittleEndian32(head + 4);
  if (n > kSyncFailTextMax) return protocol("a failure text of " + std::to_string(n) + " bytes");
  std::string text(n, '\0');
  if (n) {
    Status st = in.read(&text[0], n);
    if (!st.ok()) return st;
  }
  return Status::fail(DDMS_E_REFUSED, text.empty() ? "the device refused it without a reason" : text);
}

}  // namespace

// ---- byte sources ----

Status ByteSource::readInto(size_t n, const std::function<Status(const char*, size_t)>& take) {
  char buf[16384];
  while (n > 0) {
    const size_t k = std::min(n, sizeof buf);
    Status st = read(buf, k);
    if (!st.ok()) return st;
    st = take(buf, k);
    if (!st.ok()) return st;
    n -= k;
  }
  return Status::success();
}

Status MemorySource::read(void* destination, size_t n) {
  if (n > left_)
    return Status::fail(DDMS_E_CONNECTION_LOST, "the reply ended after " + std::to_string(left_) + " of " +
                                                    std::to_string(n) + " bytes");
  std::memcpy(destination, p_, n);
  p_ += n;
  left_ -= n;
  return Status::success();
}

Status MemorySource::readInto(size_t n, const std::function<Status(const char*, size_t)>& take) {
  if (n == 0) return Status::success();  // as the other sources: no empty pieces
  if (n > left_) return read(nullptr, n);
  const char* at = p_;
  p_ += n;
  left_ -= n;
  return take(at, n);
}

// ---- reply readers ----

Status readStatReply(ByteSource& in, const char* id, SyncStat* out) {
  const bool v1 = std::strcmp(id, "STAT") == 0;
  unsigned char r[kSyncStatV2Size];
  Status st = in.read(r, kSyncHeaderSize);
  if (!st.ok()) return st;
  if (syncIdIs(r, "FAIL")) return readFailure(in, r);
  const size_t size = v1 ? kSyncStatV1Size : kSyncStatV2Size;
  st = in.read(r + kSyncHeaderSize, size - kSyncHeaderSize);
  if (!st.ok()) return st;
  const bool ok = v1 ? parseStatV1(r, out) : parseStatV2(r, id, out);
  if (!ok) return protocol("a reply " + idText(r) + " to " + id);
  return Status::success();
}

Status readListReply(ByteSource& in, bool v2,
                     const std::function<Status(std::string&& name, const SyncStat& stat)>& each) {
  const size_t size = v2 ? kSyncDentV2Size : kSyncDentV1Size;
  unsigned char r[kSyncDentV2Size];
  for (;;) {
    Status st = in.read(r, kSyncHeaderSize);
    if (!st.ok()) return st;
    if (syncIdIs(r, "FAIL")) return readFailure(in, r);
    st = in.read(r + kSyncHeaderSize, size - kSyncHeaderSize);
    if (!st.ok()) return st;
    SyncStat stat;
    uint32_t nameLength = 0;
    switch (parseDent(r, v2, &stat, &nameLength)) {
      case DentKind::Done:
        return Status::success();
      case DentKind::Other:
        return protocol("a listing record " + idText(r));
      case DentKind::Entry:
        break;
    }
    if (nameLength == 0 || nameLength > kSyncNameMax)
      return protocol("a listing entry with a name of " + std::to_string(nameLength) + " bytes");
    std::string name(nameLength, '\0');
    st = in.read(&name[0], nameLength);
    if (!st.ok()) return st;
    st = each(std::move(name), stat);
    if (!st.ok()) return st;
  }
}

Status readRecvReply(ByteSource& in, const std::function<Status(const char*, size_t)>& data) {
  for (;;) {
    unsigned char h[kSyncHeaderSize];
    Status st = in.read(h, sizeof h);
    if (!st.ok()) return st;
    const uint32_t n = getLittleEndian32(h + 4);
    if (syncIdIs(h, "DONE")) return Status::success();
    if (syncIdIs(h, "FAIL")) return readFailure(in, h);
    if (!syncIdIs(h, "DATA")) return protocol("a file record " + idText(h));
    if (n > kSyncDataMax) return protocol("a DATA piece of " + std::to_string(n) + " bytes");
    st = in.readInto(n, data);
    if (!st.ok()) return st;
  }
}

Status readSendReply(ByteSource& in) {
  unsigned char h[kSyncHeaderSize];
  Status st = in.read(h, sizeof h);
  if (!st.ok()) return st;
  if (syncIdIs(h, "OKAY")) return Status::success();
  if (syncIdIs(h, "FAIL")) return readFailure(in, h);
  return protocol("a reply " + idText(h) + " to SEND");
}

}  // namespace api
}  // namespace ddms
