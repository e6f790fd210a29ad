// The compressed sync's requests (sendrecv_v2), beside the v1 records of
// files/sync.h. Little-endian u32 fields:
//   SND2  "SND2" | u32 L | path (no ",mode"), then the setup record
//         "SND2" | mode | flags                                  (12 bytes)
//   RCV2  "RCV2" | u32 L | path, then "RCV2" | flags              (8 bytes)
// flags: one of the algorithms (1 brotli, 2 lz4, 4 zstd) or 0. The DATA
// records that follow (SND2) or answer (RCV2) carry one stream of that
// algorithm cut anywhere, each at most 64 KiB; DONE, OKAY and FAIL are v1's.
// A device takes one flag it offers, and FAILs any other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/compression.h"

namespace ddms {
namespace wire {

constexpr size_t kSend2SetupSize = 12;
constexpr size_t kRecv2SetupSize = 8;

// The whole request, setup record included. The caller has checked the
// path's length.
std::string syncSend2Request(std::string_view path, uint32_t mode, Codec codec);
std::string syncRecv2Request(std::string_view path, Codec codec);

}  // namespace wire
}  // namespace ddms
