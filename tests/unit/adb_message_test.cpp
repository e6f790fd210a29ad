// The transport's message reader and banner parser, fed from memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/adb_message.h"

namespace {

namespace adb = ddms::api::adb;

std::string message(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& payload, bool withChecksum = true) {
  unsigned char h[adb::kHeaderSize];
  adb::putHeader(cmd, a0, a1, payload.data(), payload.size(), withChecksum, h);
  return std::string(reinterpret_cast<char*>(h), sizeof h) + payload;
}

// Feeds `bytes` in pieces of `piece` and collects the messages.
std::vector<adb::Message> readAll(adb::Reader& r, const std::string& bytes, size_t piece, std::string* error) {
  std::vector<adb::Message> out;
  size_t at = 0;
  while (at < bytes.size()) {
    adb::Reader::Event ev;
    at += r.feed(bytes.data() + at, std::min(piece, bytes.size() - at), &ev);
    if (ev == adb::Reader::kMessage) out.push_back(r.message());
    if (ev == adb::Reader::kBad) {
      *error = r.error();
      break;
    }
  }
  return out;
}

TEST(AdbMessages, ReadInAnyPieces) {
  const std::string stream = message(adb::kCnxn, adb::kVersion, adb::kMaxPayload, "device::features=a") +
                             message(adb::kOkay, 7, 9, "") + message(adb::kWrte, 7, 9, std::string(5000, 'x'));
  for (size_t piece : {size_t(1), size_t(23), size_t(25), stream.size()}) {
    adb::Reader r;
    std::string error;
    const auto got = readAll(r, stream, piece, &error);
    ASSERT_EQ(got.size(), 3u) << "piece " << piece << ": " << error;
    EXPECT_EQ(got[0].payload, "device::features=a");
    EXPECT_EQ(got[1].header.command, adb::kOkay);
    EXPECT_EQ(got[1].header.arg0, 7u);
    EXPECT_EQ(got[1].header.arg1, 9u);
    EXPECT_EQ(got[2].payload.size(), 5000u);
    EXPECT_FALSE(r.midMessage());
  }
}

TEST(AdbMessages, BadHeadersStickTheReader) {
  std::string wrongMagic = message(adb::kOkay, 1, 2, "");
  wrongMagic[20] ^= 1;
  std::string unknown = message(0x41414141, 1, 2, "");
  std::string badSum = message(adb::kWrte, 1, 2, "abc");
  badSum[16] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    uint32_t version, max;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"wrong magic", wrongMagic, adb::kVersion, adb::kMaxPayload, "wrong magic"},
      {"unknown command", unknown, adb::kVersion, adb::kMaxPayload, "unknown command"},
      {"over the maximum", message(adb::kWrte, 1, 2, std::string(4097, 'x')), adb::kVersion, 4096, "over the maximum"},
      {"at the maximum", message(adb::kWrte, 1, 2, std::string(4096, 'x')), adb::kVersion, 4096, nullptr},
      {"bad checksum, version 1", badSum, adb::kVersionMin, adb::kMaxPayload, "checksum"},
      {"bad checksum, skipped", badSum, adb::kVersionSkipChecksum, adb::kMaxPayload, nullptr},
      {"no checksum, version 1", message(adb::kWrte, 1, 2, "abc", false), adb::kVersionMin, adb::kMaxPayload,
       "checksum"},
      // A CNXN from an old device is checked even before the version is set.
      {"old device's CNXN", message(adb::kCnxn, adb::kVersionMin, 4096, "device::", false), adb::kVersion,
       adb::kMaxPayload, "checksum"},
      {"new device's CNXN", message(adb::kCnxn, adb::kVersion, 4096, "device::", false), adb::kVersion,
       adb::kMaxPayload, nullptr},
  };
  for (const Case& c : cases) {
    adb::Reader r(c.max, c.version);
    std::string error;
    const auto got = readAll(r, c.bytes + message(adb::kOkay, 1, 2, ""), 7, &error);
    if (!c.reason) {
      EXPECT_EQ(got.size(), 2u) << c.name << ": " << error;
      continue;
    }
    EXPECT_TRUE(got.empty()) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    adb::Reader::Event ev;
    EXPECT_EQ(r.feed("x", 1, &ev), 0u) << c.name;
    EXPECT_EQ(ev, adb::Reader::kBad) << c.name;
  }
}

TEST(AdbMessages, Banners) {
  adb::Banner b;
  std::string text = "device::ro.product.name=p;ro.product.model=m;ro.product.device=d;features=shell_v2,cmd,,x";
  text.push_back('\0');
  ASSERT_TRUE(adb::parseBanner(text, &b));
  EXPECT_EQ(b.state, "device");
  EXPECT_EQ(b.serial, "");
  EXPECT_EQ(b.product, "p");
  EXPECT_EQ(b.model, "m");
  EXPECT_EQ(b.device, "d");
  EXPECT_EQ(b.features, (std::vector<std::string>{"shell_v2", "cmd", "x"}));
  ASSERT_TRUE(adb::parseBanner("recovery:ABC", &b));
  EXPECT_EQ(b.state, "recovery");
  EXPECT_EQ(b.serial, "ABC");
  EXPECT_TRUE(b.features.empty());
  for (const char* bad : {"", "device", ":x:", "Device::", "device::features=a\x1b[2J", "dev ice::"})
    EXPECT_FALSE(adb::parseBanner(bad, &b)) << bad;
  std::string many = "device::features=";
  for (int i = 0; i < 1000; ++i) many += "f,";
  ASSERT_TRUE(adb::parseBanner(many, &b));
  EXPECT_EQ(b.features.size(), adb::kMaxFeatures);
  EXPECT_EQ(adb::hostBanner({"a", "b"}), "host::features=a,b");
}

}  // namespace
