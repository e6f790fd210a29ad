// The sync records: the legacy push's SEND, DATA and DONE and its reply,
// requests, stats and listings (layouts in wire/sync.h). Pure functions
// over bytes.
#include <cstring>
#include <string>

#include "wire/framing.h"
#include "wire/sync.h"

namespace ddms {

int buildSendHeader(const char* path, char* record, int* capacity) {
  if (path == nullptr || record == nullptr || capacity == nullptr || *capacity < 64) return -1;
  const size_t p = std::strlen(path);
  char mode[16];
  const int m = boundedFormat(mode, sizeof mode, ",%d", kSyncFileMode);
  if (m < 0 || kSyncHeaderSize + p + static_cast<size_t>(m) > static_cast<size_t>(*capacity)) return -1;
  unsigned char* out = reinterpret_cast<unsigned char*>(record);
  std::memcpy(out, "SEND", 4);
  putLittleEndian32(out + 4, static_cast<uint32_t>(p + m));
  std::memcpy(out + kSyncHeaderSize, path, p);
  std::memcpy(out + kSyncHeaderSize + p, mode, static_cast<size_t>(m));
  *capacity = static_cast<int>(kSyncHeaderSize + p + m);
  return *capacity;
}

void buildDataHeader(unsigned char* at, uint32_t n) {
  std::memcpy(at, "DATA", 4);
  putLittleEndian32(at + 4, n);
}

void buildDoneRecord(unsigned char* at, uint32_t modificationTime) {
  std::memcpy(at, "DONE", 4);
  putLittleEndian32(at + 4, modificationTime);
}

SyncReply parseSyncReply(const unsigned char* bytes, int count) {
  if (bytes == nullptr || count < 4) return {SyncReply::Kind::Short, 0};
  if (isOkay(reinterpret_cast<const char*>(bytes))) return {SyncReply::Kind::Okay, 0};
  if (std::memcmp(bytes, "FAIL", 4) == 0 && count >= kSyncHeaderSize)
    return {SyncReply::Kind::Fail, static_cast<int32_t>(getLittleEndian32(bytes + 4))};
  return {SyncReply::Kind::Other, 0};
}

bool syncIdIs(const unsigned char* at, const char* id) { return std::memcmp(at, id, 4) == 0; }

std::string syncRequest(const char* id, std::string_view text) {
  unsigned char head[kSyncHeaderSize];
  std::memcpy(head, id, 4);
  putLittleEndian32(head + 4, static_cast<uint32_t>(text.size()));
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  out.append(text.data(), text.size());
  return out;
}

std::string syncSendRequest(std::string_view path, uint32_t mode) {
  std::string text(path);
  text += ',';
  text += std::to_string(mode);
  return syncRequest("SEND", text);
}

bool parseStatV1(const unsigned char* r, SyncStat* out) {
  if (!syncIdIs(r, "STAT")) return false;
  SyncStat s;
  s.mode = getLittleEndian32(r + 4);
  s.size = getLittleEndian32(r + 8);
  s.mtime = getLittleEndian32(r + 12);
  // A device answers a path it cannot lstat with zeros; no file has mode 0.
  if (s.mode == 0 && s.size == 0 && s.mtime == 0) s.error = 2;
  *out = s;
  return true;
}

namespace {
// The 68 bytes after a v2 record's id.
void parseV2Fields(const unsigned char* p, SyncStat* s) {
  s->error = getLittleEndian32(p);
  s->dev = getLittleEndian64(p + 4);
  s->ino = getLittleEndian64(p + 12);
  s->mode = getLittleEndian32(p + 20);
  s->nlink = getLittleEndian32(p + 24);
  s->uid = getLittleEndian32(p + 28);
  s->gid = getLittleEndian32(p + 32);
  s->size = getLittleEndian64(p + 36);
  s->atime = static_cast<int64_t>(getLittleEndian64(p + 44));
  s->mtime = static_cast<int64_t>(getLittleEndian64(p + 52));
  s->ctime = static_cast<int64_t>(getLittleEndian64(p + 60));
  s->v2 = true;
}
}  // namespace

bool parseStatV2(const unsigned char* r, const char* id, SyncStat* out) {
  if (!syncIdIs(r, id)) return false;
  SyncStat s;
  parseV2Fields(r + 4, &s);
  *out = s;
  return true;
}

DentKind parseDent(const unsigned char* r, bool v2, SyncStat* stat, uint32_t* nameLength) {
  // The end record's other fields are whatever the device left there.
  if (syncIdIs(r, "DONE")) return DentKind::Done;
  SyncStat s;
  if (v2) {
    if (!syncIdIs(r, "DNT2")) return DentKind::Other;
    parseV2Fields(r + 4, &s);
    *nameLength = getLittleEndian32(r + 72);
  } else {
    if (!syncIdIs(r, "DENT")) return DentKind::Other;
    s.mode = getLittleEndian32(r + 4);
    s.size = getLittleEndian32(r + 8);
    s.mtime = getLittleEndian32(r + 12);
    *nameLength = getLittleEndian32(r + 16);
  }
  *stat = s;
  return DentKind::Entry;
}

const char* knownDeviceErrnoText(uint32_t error) {
  switch (error) {
    case 0: return "Success";
    case 1: return "Operation not permitted";
    case 2: return "No such file or directory";
    case 5: return "I/O error";
    case 12: return "Out of memory";
    case 13: return "Permission denied";
    case 16: return "Device or resource busy";
    case 17: return "File exists";
    case 20: return "Not a directory";
    case 21: return "Is a directory";
    case 22: return "Invalid argument";
    case 24: return "Too many open files";
    case 27: return "File too large";
    case 28: return "No space left on device";
    case 30: return "Read-only file system";
    case 36: return "File name too long";
    case 40: return "Too many symbolic links encountered";
    case 110: return "Connection timed out";
    default: return nullptr;
  }
}

std::string deviceErrnoText(uint32_t error) {
  const char* known = knownDeviceErrnoText(error);
  return known ? known : "error " + std::to_string(error);
}

}  // namespace ddms
