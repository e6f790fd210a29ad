// The transport's message reader and the CNXN banner parser over arbitrary
// bytes. The first byte picks the piece size, the version and the payload
// bound; the rest is fed in those pieces. A message must never exceed the
// bound, and a stuck reader must take nothing more.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wire/adb_message.h"

namespace adb = ddms::api::adb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t piece = 1 + (control & 0x1f);
  const uint32_t version = (control & 0x20) ? adb::kVersionMin : adb::kVersion;
  const uint32_t max = (control & 0x40) ? adb::kMaxPayloadV1 : adb::kMaxPayload;
  std::unique_ptr<char[]> copy(new char[size - 1]);
  if (size > 1) std::memcpy(copy.get(), data + 1, size - 1);
  const size_t n = size - 1;

  adb::Reader r(max, version);
  size_t at = 0;
  while (at < n) {
    adb::Reader::Event ev;
    const size_t k = std::min(piece, n - at);
    const size_t used = r.feed(copy.get() + at, k, &ev);
    if (used > k) std::abort();
    at += used;
    if (ev == adb::Reader::kBad) {
      if (r.feed(copy.get(), n, &ev) != 0 || ev != adb::Reader::kBad) std::abort();
      break;
    }
    if (ev == adb::Reader::kMessage) {
      const adb::Message& m = r.message();
      if (m.payload.size() != m.header.length || m.payload.size() > max) std::abort();
      adb::Banner b;
      if (m.header.command == adb::kCnxn && adb::parseBanner(m.payload, &b) && b.features.size() > adb::kMaxFeatures)
        std::abort();
    } else if (used == 0) {
      std::abort();  // no progress without an event
    }
  }
  adb::Banner b;
  adb::parseBanner(std::string(copy.get(), n), &b);
  return 0;
}
