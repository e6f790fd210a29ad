// The compressed sync's codecs (wire/compression.h), for each algorithm
// built in: streams that round-trip whatever the pieces they are fed in,
// bounded output pieces, and clear failures on a corrupt, cut or
// overlong stream. A build without an algorithm skips its cases.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/sync/sync_compressed.h"
#include "wire/compression.h"
#include "wire/sync_v2.h"

namespace {

using ddms::wire::Codec;
using ddms::wire::Decoder;
using ddms::wire::Encoder;

std::string logText(size_t n) {
  static const char* words[] = {"ActivityManager", "start", "proc", "pid=", "uid", "10234", "WARN", "com.example",
                                "Displayed", "+312ms", "GC_CONCURRENT", "freed", "I/", "D/", "\n"};
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += ' ';
  }
  s.resize(n);
  return s;
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string encode(Codec c, const std::string& data, size_t piece) {
  auto e = Encoder::create(c);
  EXPECT_TRUE(e);
  std::string out;
  for (size_t at = 0; at < data.size(); at += piece)
    EXPECT_TRUE(e->compress(data.data() + at, std::min(piece, data.size() - at), &out));
  EXPECT_TRUE(e->finish(&out));
  return out;
}

struct Decoded {
  Decoder::Result result = Decoder::Result::Ok;
  bool complete = false;
  std::string data, error;
  size_t largestPiece = 0;
};

Decoded decode(Codec c, const std::string& stream, size_t piece) {
  auto d = Decoder::create(c);
  Decoded r;
  for (size_t at = 0; at < stream.size() && r.result == Decoder::Result::Ok; at += piece)
    r.result = d->feed(stream.data() + at, std::min(piece, stream.size() - at), [&](const char* p, size_t n) {
      r.data.append(p, n);
      r.largestPiece = std::max(r.largestPiece, n);
      return true;
    });
  r.complete = d->complete();
  r.error = d->error();
  return r;
}

class CompressionTest : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    if (!(ddms::wire::builtInCodecs() & static_cast<uint32_t>(GetParam())))
      GTEST_SKIP() << ddms::wire::codecName(GetParam()) << " is not built in";
  }
};

TEST_P(CompressionTest, RoundTripsEverySizeInAnyPieces) {
  struct Case {
    size_t size;
    bool text;
    size_t encodePiece, decodePiece;
  };
  const Case cases[] = {
      {0, true, 65536, 65536},        {1, true, 1, 1},
      {65535, true, 4096, 7},         {65536, false, 65536, 65536},
      {65537, true, 65536, 1},        {(1 << 20) + 1, true, 65536, 65536},
      {(1 << 20) + 1, false, 100000, 333},
      {1 << 20, true, 65536, 65536},  // zeros: every decoded piece is full, the last one too
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("size " + std::to_string(k.size) + (k.text ? " text" : " random") + ", fed in " +
                 std::to_string(k.decodePiece));
    const std::string data = k.size == (1u << 20) ? std::string(k.size, '\0') : k.text ? logText(k.size) : randomBytes(k.size);
    const std::string stream = encode(GetParam(), data, k.encodePiece);
    if (k.text && k.size > 65536) {
      EXPECT_LT(stream.size(), data.size() / 3);
    }
    const Decoded r = decode(GetParam(), stream, k.decodePiece);
    EXPECT_EQ(r.result, Decoder::Result::Ok) << r.error;
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(r.data == data);
    EXPECT_LE(r.largestPiece, ddms::wire::kDecodedPieceMax);
  }
}

TEST_P(CompressionTest, CorruptCutAndOverlongStreamsFail) {
  const std::string stream = encode(GetParam(), logText(200000), 65536);
  // Cut short: every byte of output may be right, but the stream never ends.
  Decoded cut = decode(GetParam(), stream.substr(0, stream.size() / 2), 4096);
  EXPECT_FALSE(cut.complete && cut.result == Decoder::Result::Ok);
  // Garbage: not a stream at all.
  Decoded garbage = decode(GetParam(), std::string(1000, 'x'), 1000);
  EXPECT_EQ(garbage.result, Decoder::Result::Corrupt);
  EXPECT_NE(garbage.error.find(ddms::wire::codecName(GetParam())), std::string::npos) << garbage.error;
  // Bytes flipped in the middle: an error, or at least not a complete
  // stream of the original bytes.
  std::string flipped = stream;
  for (size_t i = stream.size() / 3; i < stream.size() / 3 + 16; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  Decoded bad = decode(GetParam(), flipped, 4096);
  EXPECT_FALSE(bad.result == Decoder::Result::Ok && bad.complete && bad.data == logText(200000));
  // Garbage after the end.
  Decoded over = decode(GetParam(), stream + std::string(64, 'x'), 65536);
  EXPECT_EQ(over.result, Decoder::Result::Corrupt);
}

TEST_P(CompressionTest, StopsWhenTheTakerSaysSo) {
  const std::string stream = encode(GetParam(), logText(300000), 65536);
  auto d = Decoder::create(GetParam());
  size_t calls = 0;
  EXPECT_EQ(d->feed(stream.data(), stream.size(), [&](const char*, size_t) { return ++calls < 2; }),
            Decoder::Result::Stopped);
  EXPECT_EQ(calls, 2u);
}

TEST_P(CompressionTest, TellsCompressibleFromRandom) {
  const std::string text = logText(131072), noise = randomBytes(131072);
  EXPECT_TRUE(ddms::wire::worthCompressing(GetParam(), text.data(), text.size()));
  EXPECT_FALSE(ddms::wire::worthCompressing(GetParam(), noise.data(), noise.size()));
}

INSTANTIATE_TEST_SUITE_P(Codecs, CompressionTest, ::testing::Values(Codec::Zstd, Codec::Lz4, Codec::Brotli),
                         [](const ::testing::TestParamInfo<Codec>& i) { return ddms::wire::codecName(i.param); });

TEST(Compression, NothingOfferedThatIsNotBuiltIn) {
  for (Codec c : {Codec::Zstd, Codec::Lz4, Codec::Brotli}) {
    const bool in = (ddms::wire::builtInCodecs() & static_cast<uint32_t>(c)) != 0;
    EXPECT_EQ(Encoder::create(c) != nullptr, in) << ddms::wire::codecName(c);
    EXPECT_EQ(Decoder::create(c) != nullptr, in) << ddms::wire::codecName(c);
  }
  EXPECT_EQ(Encoder::create(Codec::None), nullptr);
}

}  // namespace

namespace {

// The SND2 and RCV2 requests, byte for byte: the path request, then the
// setup record with the same id.
TEST(CompressionRequests, Send2AndRecv2Layouts) {
  using std::string;
  EXPECT_EQ(ddms::wire::syncSend2Request("/a", 0100644, Codec::Zstd),
            string("SND2\x02\0\0\0/aSND2", 14) + string("\xa4\x81\0\0\x04\0\0\0", 8));
  EXPECT_EQ(ddms::wire::syncRecv2Request("/sd/x", Codec::Lz4), string("RCV2\x05\0\0\0/sd/xRCV2\x02\0\0\0", 21));
  EXPECT_EQ(ddms::wire::syncRecv2Request("/b", Codec::Brotli).substr(10), string("RCV2\x01\0\0\0", 8));
}

// The algorithms a device offers, from its features in any order, kept to
// what this build has; none without sendrecv_v2 itself.
TEST(CompressionRequests, DeviceCodecsFromFeatures) {
  const uint32_t in = ddms::wire::builtInCodecs();
  const uint32_t all = static_cast<uint32_t>(Codec::Zstd) | static_cast<uint32_t>(Codec::Lz4) |
                       static_cast<uint32_t>(Codec::Brotli);
  EXPECT_EQ(ddms::api::deviceCodecs({"sendrecv_v2_lz4", "shell_v2", "sendrecv_v2_zstd", "sendrecv_v2",
                                     "sendrecv_v2_brotli"}),
            all & in);
  EXPECT_EQ(ddms::api::deviceCodecs({"sendrecv_v2_lz4", "sendrecv_v2"}), static_cast<uint32_t>(Codec::Lz4) & in);
  EXPECT_EQ(ddms::api::deviceCodecs({"sendrecv_v2_zstd", "sendrecv_v2_lz4"}), 0u);
  EXPECT_EQ(ddms::api::deviceCodecs({"sendrecv_v2"}), 0u);
}

}  // namespace
