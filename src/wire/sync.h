// The file-sync records, named once. Everything here is a pure function over
// bytes: no socket, no file, so each can be tested by feeding and fuzzed.
//
// All numbers inside records are little-endian; u32 unless marked.
//
// Requests: a four-letter id, u32 L, then L bytes (a device path, UTF-8, no
// NUL; a device takes at most 1024).
//   SEND  "SEND" | u32 L | path "," mode in decimal   (the legacy push: ",436")
//         then DATA records and DONE:
//   DATA  "DATA" | u32 n | n bytes of the file   1 <= n <= 65536 (legacy: 65528)
//   DONE  "DONE" | u32 modification time (seconds since 1970, low 32 bits)
//   RECV, STAT, LIST, and with stat_v2 STA2 (stat) / LST2 (lstat), with
//   ls_v2 LIS2; QUIT "QUIT" | u32 0 ends the session.
// Replies:
//   to SEND  "OKAY" | 4 bytes not looked at, or FAIL:
//            "FAIL" | i32 M | M bytes of failure text (ASCII, no terminator)
//   to RECV  DATA records as above, then "DONE" | u32 0; or FAIL
//   to STAT  "STAT" | mode | size | mtime          16 bytes, all 0: no such path
//   to STA2/LST2  id | error | u64 dev | u64 ino | mode | nlink | uid | gid |
//            u64 size | i64 atime | i64 mtime | i64 ctime   72 bytes; error is
//            the device's errno (0: the fields hold the stat)
//   to LIST  "DENT" | mode | size | mtime | namelen, then the name; ... then
//            "DONE" and 16 bytes (20 in all)
//   to LIS2  "DNT2" | the STA2 fields after the id | namelen, then the name;
//            ... then "DONE" and 72 bytes (76 in all, not looked at)
// A FAIL to SEND or RECV (or to a request the device does not know) ends the
// session: the device closes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ddms {

constexpr int kSyncHeaderSize = 8;      // identifier + length
constexpr int kSyncRecordBuffer = 512;  // SEND record, DONE record, reply head
constexpr int kSyncMaxPiece = 65528;    // 0xFFF8: the payload of one DATA record
constexpr int kSyncFileMode = 436;      // 0664 octal, sent in decimal as ",436"
// The longest device path that fits a SEND record in the record buffer:
// 512 - 8 - 4.
constexpr int kSyncMaxDevicePath = kSyncRecordBuffer - kSyncHeaderSize - 4;

inline void putLittleEndian32(unsigned char* at, uint32_t v) {
  at[0] = static_cast<unsigned char>(v);
  at[1] = static_cast<unsigned char>(v >> 8);
  at[2] = static_cast<unsigned char>(v >> 16);
  at[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t getLittleEndian32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

// Writes the SEND record for `path` (NUL-terminated) into record.
// Returns the record's length and stores it through capacity; -1 (nothing
// stored) for a null path, record or capacity, a capacity below 64, or a
// record that would not fit the capacity.
int buildSendHeader(const char* path, char* record, int* capacity);

// "DATA" and the length n into the 8 bytes at `at`.
void buildDataHeader(unsigned char* at, uint32_t n);

// "DONE" and the modification time into the 8 bytes at `at`.
void buildDoneRecord(unsigned char* at, uint32_t modificationTime);

// What the first `count` bytes of the device's reply say.
struct SyncReply {
  enum class Kind {
    Okay,   // "OKAY": the file was stored (four bytes are enough)
    Fail,   // "FAIL" with its length field: textLength bytes of text follow
    Other,  // anything else, "FAIL" without a whole length field included
    Short,  // fewer than four bytes: no verdict at all
  };
  Kind kind;
  int32_t textLength;  // Fail only; may be 0 or negative (then no text follows)
};
SyncReply parseSyncReply(const unsigned char* bytes, int count);

constexpr size_t kSyncDataMax = 65536;       // the largest DATA piece a device sends or takes
constexpr size_t kSyncPathMax = 1024;        // the longest request text a device reads
constexpr size_t kSyncStatV1Size = 16;       // STAT reply
constexpr size_t kSyncStatV2Size = 72;       // STA2/LST2 reply
constexpr size_t kSyncDentV1Size = 20;       // DENT head, and LIST's DONE
constexpr size_t kSyncDentV2Size = 76;       // DNT2 head, and LIS2's DONE
constexpr size_t kSyncNameMax = 4096;        // the longest entry name taken from a listing
constexpr size_t kSyncFailTextMax = 65536;   // the longest FAIL text taken

inline uint64_t getLittleEndian64(const unsigned char* at) {
  return static_cast<uint64_t>(getLittleEndian32(at)) | static_cast<uint64_t>(getLittleEndian32(at + 4)) << 32;
}

// Whether the four bytes at `at` are the id, e.g. syncIdIs(p, "DONE").
bool syncIdIs(const unsigned char* at, const char* id);

// A request: id, u32 length, text. The caller has checked the length.
std::string syncRequest(const char* id, std::string_view text);
// The SEND request for `path` with `mode` (type and permission bits), as
// "path,MODE" in decimal.
std::string syncSendRequest(std::string_view path, uint32_t mode);

// A stat as the replies carry it. v1 replies fill mode, size (low 32 bits)
// and mtime only.
struct SyncStat {
  uint32_t error = 0;  // the device's errno; 0: the path exists
  uint64_t dev = 0, ino = 0;
  uint32_t mode = 0, nlink = 0, uid = 0, gid = 0;
  uint64_t size = 0;
  int64_t atime = 0, mtime = 0, ctime = 0;
  bool v2 = false;
};

// The 16 bytes of a STAT reply. false unless its id is "STAT". All zeros
// (no such path) comes back as error 2 (ENOENT).
bool parseStatV1(const unsigned char* record, SyncStat* out);
// The 72 bytes of a STA2/LST2 reply; false unless its id is `id`.
bool parseStatV2(const unsigned char* record, const char* id, SyncStat* out);

// A listing record's head: an entry (its name of nameLength bytes follows),
// the end, or anything else.
enum class DentKind { Entry, Done, Other };
// The 20 (v1, "DENT") or 76 (v2, "DNT2") bytes of a listing record.
DentKind parseDent(const unsigned char* record, bool v2, SyncStat* stat, uint32_t* nameLength);

// What the device's errno means, for messages: "No such file or directory".
// The numbers are Linux's, whatever the host is.
std::string deviceErrnoText(uint32_t error);
// The same for the numbers it knows; nullptr for others.
const char* knownDeviceErrnoText(uint32_t error);

}  // namespace ddms
