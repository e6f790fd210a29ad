// The file-sync records, named once. Everything here is a pure function over
// bytes: no socket, no file, so each can be tested by feeding and fuzzed.
//
// All numbers inside records are 32-bit little-endian.
//
//   SEND  "SEND" | u32 L | device path (UTF-8, no NUL) | ",436"   L = path + 4
//   DATA  "DATA" | u32 n | n bytes of the file                   1 <= n <= 65528
//   DONE  "DONE" | u32 modification time (seconds since 1970, low 32 bits)
//   reply "OKAY" | 4 bytes not looked at
//         "FAIL" | i32 M | M bytes of failure text (ASCII, no terminator)
#pragma once

#include <cstdint>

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

}  // namespace ddms
