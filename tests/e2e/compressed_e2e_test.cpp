// e2e-devices: 2
// Compressed push and pull (SND2/RCV2) through the real adb server, which
// passes the sendrecv_v2 features and the compressed records through as
// they are. Device 0 offers zstd, lz4 and brotli; device 1 is attached
// again offering lz4 and brotli only, in another order. Each algorithm both
// ways around the 64 KiB pieces, folders, the choice of the best one both
// sides have, data that does not shrink, and a corrupt stream from a
// hostile device. The device's log says which algorithm each file used.
// An algorithm this build lacks skips its cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ddms/ddms.hpp"
#include "e2e_api.h"
#include "e2e_env.h"

namespace fs = std::filesystem;

namespace {

using ddms::Compression;

// Log lines of a varied vocabulary: shrinks several times, as real logs do.
std::string logText(size_t n, unsigned seed) {
  static const char* words[] = {"ActivityManager", "Start", "proc", "pid=", "uid=10234", "W/", "I/", "D/",
                                "com.example.app", "Displayed", "+312ms", "GC", "freed", "KB", "\n"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += std::to_string(rng() % 100);
    s += ' ';
  }
  s.resize(n);
  return s;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeLocal(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

const char* nameOf(Compression c) {
  switch (c) {
    case Compression::Zstd: return "zstd";
    case Compression::Lz4: return "lz4";
    case Compression::Brotli: return "brotli";
    default: return "none";
  }
}

class Compressed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ddms::e2e::Env(ddms::e2e::Env::from_environment());
    if (!env_->available() || env_->devices.size() < 2) return;
    auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
    ASSERT_TRUE(ddms::e2e::reattach(c, env_->devices[1], kNoZstd));
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    DDMS_E2E_REQUIRE_ENV((*env_));
    ASSERT_GE(env_->devices.size(), 2u);
    local_ = fs::temp_directory_path() /
             ("ddms-compressed-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
    fs::create_directories(local_);
    env_->devices[0].set_config("{}");
    env_->devices[1].set_config(kNoZstd);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(local_, ec);
  }
  ddms::Sync open(const ddms::e2e::Device& d) {
    auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
    return ddms::Sync::open(c, ddms::Device::serial(d.serial)).value();
  }
  // The algorithm the device's log gives for the last push (DONE) or pull
  // (RCV2, or "none" for a RECV) of `path` after `mark`.
  static std::string lastAlgorithm(const ddms::e2e::Device& d, size_t mark, const std::string& path, bool push) {
    std::string found = "(not logged)";
    for (const auto& j : d.log_entries(mark)) {
      if (j.value("kind", "") != "sync" || j.value("path", "") != path) continue;
      const std::string what = j.value("sync", "");
      if (push && what == "DONE" && j.value("result", "") == "OKAY") found = j.value("compression", "none");
      if (!push && what == "RCV2") found = j.value("compression", "");
      if (!push && what == "RECV") found = "none";
    }
    return found;
  }
  static constexpr const char* kNoZstd =
      R"({"features":"ls_v2,sendrecv_v2_brotli,shell_v2,sendrecv_v2,stat_v2,sendrecv_v2_lz4"})";
  static ddms::e2e::Env* env_;
  fs::path local_;
};
ddms::e2e::Env* Compressed::env_ = nullptr;

class EachAlgorithm : public Compressed, public ::testing::WithParamInterface<Compression> {
 protected:
  void SetUp() override {
    Compressed::SetUp();
    if (!ddms::compressionBuiltIn(GetParam())) GTEST_SKIP() << nameOf(GetParam()) << " is not built in";
  }
};

// Sizes around the pieces, to and from memory: the bytes arrive whole, and
// every file that shrinks goes compressed (empty and 1-byte files do not
// shrink, so they go plain). Pulls are compressed whatever their size.
TEST_P(EachAlgorithm, SizesAroundThePiecesBothWays) {
  const auto& d = env_->devices[0];
  auto sync = open(d);
  ddms::TransferOptions o;
  o.compression = GetParam();
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, (1u << 20) + 1};
  for (size_t n : sizes) {
    SCOPED_TRACE("size " + std::to_string(n));
    const std::string path = "/data/local/tmp/z" + std::to_string(n);
    const std::string data = logText(n, static_cast<unsigned>(n));
    size_t mark = d.log_mark();
    auto pushed = sync.pushMemory(data, path, o);
    ASSERT_TRUE(pushed) << pushed.error().message;
    EXPECT_TRUE(d.read_file(path) == data);
    EXPECT_EQ(lastAlgorithm(d, mark, path, true), n > 1000 ? nameOf(GetParam()) : "none");
    mark = d.log_mark();
    auto pulled = sync.pullToMemory(path, o);
    ASSERT_TRUE(pulled) << pulled.error().message;
    EXPECT_TRUE(*pulled == data) << pulled->size() << " bytes";
    EXPECT_EQ(lastAlgorithm(d, mark, path, false), nameOf(GetParam()));
  }
}

// A folder both ways, files on disk: text goes compressed, random bytes go
// plain (SEND), and every file arrives whole.
TEST_P(EachAlgorithm, FoldersBothWays) {
  const auto& d = env_->devices[0];
  const fs::path tree = local_ / "tree";
  for (int i = 0; i < 20; ++i) writeLocal(tree / ("log" + std::to_string(i) + ".txt"), logText(4096 + i, i));
  writeLocal(tree / "sub" / "big.txt", logText((1u << 20) + 1, 99));
  writeLocal(tree / "sub" / "noise.bin", randomBytes(65537, 5));
  writeLocal(tree / "sub" / "noise2.bin", randomBytes(300001, 6));
  writeLocal(tree / "empty", "");
  ddms::TransferOptions o;
  o.compression = GetParam();
  const std::string remote = std::string("/data/local/tmp/ztree-") + nameOf(GetParam());
  size_t mark = d.log_mark();
  auto pushed = open(d).pushMany({tree}, remote, o);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->failed, 0u);
  EXPECT_EQ(pushed->transferred, 24u);
  EXPECT_EQ(d.read_file(remote + "/sub/big.txt"), readLocal(tree / "sub" / "big.txt"));
  EXPECT_EQ(d.read_file(remote + "/sub/noise.bin"), readLocal(tree / "sub" / "noise.bin"));
  EXPECT_EQ(d.read_file(remote + "/log7.txt"), readLocal(tree / "log7.txt"));
  EXPECT_EQ(lastAlgorithm(d, mark, remote + "/sub/big.txt", true), nameOf(GetParam()));
  EXPECT_EQ(lastAlgorithm(d, mark, remote + "/log3.txt", true), nameOf(GetParam()));
  EXPECT_EQ(lastAlgorithm(d, mark, remote + "/sub/noise.bin", true), "none");

  mark = d.log_mark();
  fs::create_directories(local_ / "back");
  auto pulled = open(d).pullMany({remote}, local_ / "back", o);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->failed, 0u);
  EXPECT_EQ(pulled->transferred, 24u);
  for (const char* f : {"sub/big.txt", "sub/noise.bin", "sub/noise2.bin", "log0.txt", "log19.txt", "empty"})
    EXPECT_TRUE(readLocal(local_ / "back" / (std::string("ztree-") + nameOf(GetParam())) / f) == readLocal(tree / f)) << f;
  EXPECT_EQ(lastAlgorithm(d, mark, remote + "/sub/noise.bin", false), nameOf(GetParam()));
  // A file past the device's sample that does not shrink comes in the
  // algorithm's stored blocks; text is compressed.
  for (const auto& j : d.log_entries(mark)) {
    if (j.value("sync", "") != "RCV2") continue;
    const std::string path = j.value("path", "");
    if (path == remote + "/sub/noise2.bin") {
      EXPECT_TRUE(j.value("stored", false)) << path;
    } else if (path == remote + "/sub/big.txt") {
      EXPECT_FALSE(j.value("stored", true)) << path;
    }
  }
}

// A hostile device's stream that breaks off in bytes no decoder takes: a
// clear failure naming the problem, no partial file, an existing file left
// as it was, and the session goes on.
TEST_P(EachAlgorithm, ACorruptStreamFailsAndLeavesNoFile) {
  const auto& d = env_->devices[0];
  ASSERT_TRUE(d.write_file("/data/local/tmp/zbad/f", logText(300000, 3)));
  ASSERT_TRUE(d.write_file("/data/local/tmp/zbad/g", "fine"));
  d.set_config(R"({"hostile_streams":{"corrupt_compressed":["/data/local/tmp/zbad/f"]}})");
  ddms::TransferOptions o;
  o.compression = GetParam();
  auto sync = open(d);
  auto fresh = sync.pull("/data/local/tmp/zbad/f", local_ / "f", o);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code, DDMS_E_PROTOCOL);
  EXPECT_NE(fresh.error().message.find("corrupt"), std::string::npos) << fresh.error().message;
  EXPECT_NE(fresh.error().message.find("/data/local/tmp/zbad/f"), std::string::npos) << fresh.error().message;
  EXPECT_FALSE(fs::exists(local_ / "f"));
  writeLocal(local_ / "old", "old content");
  EXPECT_FALSE(sync.pull("/data/local/tmp/zbad/f", local_ / "old", o));
  EXPECT_EQ(readLocal(local_ / "old"), "old content");
  size_t entries = 0;
  for (auto it = fs::directory_iterator(local_); it != fs::directory_iterator(); ++it) ++entries;
  EXPECT_EQ(entries, 1u) << "nothing beside the old file";
  auto fine = sync.pullToMemory("/data/local/tmp/zbad/g", o);
  ASSERT_TRUE(fine) << fine.error().message;
  EXPECT_EQ(*fine, "fine");
}

INSTANTIATE_TEST_SUITE_P(Algorithms, EachAlgorithm,
                         ::testing::Values(Compression::Zstd, Compression::Lz4, Compression::Brotli),
                         [](const ::testing::TestParamInfo<Compression>& i) { return nameOf(i.param); });

// The default takes the best algorithm both sides have, whatever order the
// server gives the features in; -Z (None) and a device without compressed
// sync get RECV and SEND.
TEST_F(Compressed, AnyTakesTheBestBothSidesHave) {
  const std::string text = logText(200000, 8);
  struct Case {
    size_t device;
    Compression choice;
    std::string expected;
  };
  const bool zstd = ddms::compressionBuiltIn(Compression::Zstd), lz4 = ddms::compressionBuiltIn(Compression::Lz4),
             brotli = ddms::compressionBuiltIn(Compression::Brotli);
  const Case cases[] = {
      {0, Compression::Any, zstd ? "zstd" : lz4 ? "lz4" : brotli ? "brotli" : "none"},
      {1, Compression::Any, lz4 ? "lz4" : brotli ? "brotli" : "none"},
      {1, Compression::Zstd, "none"},  // the device lacks it
      {0, Compression::None, "none"},
  };
  for (const Case& k : cases) {
    if (!ddms::compressionBuiltIn(k.choice)) continue;
    const auto& d = env_->devices[k.device];
    SCOPED_TRACE(d.serial + " " + nameOf(k.choice) + (k.choice == Compression::Any ? " (any)" : ""));
    ddms::TransferOptions o;
    o.compression = k.choice;
    auto sync = open(d);
    size_t mark = d.log_mark();
    ASSERT_TRUE(sync.pushMemory(text, "/data/local/tmp/zany", o));
    EXPECT_EQ(lastAlgorithm(d, mark, "/data/local/tmp/zany", true), k.expected);
    mark = d.log_mark();
    auto back = sync.pullToMemory("/data/local/tmp/zany", o);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_TRUE(*back == text);
    EXPECT_EQ(lastAlgorithm(d, mark, "/data/local/tmp/zany", false), k.expected);
  }
}

// Data that does not shrink goes as plain SEND, even when asked for
// compression; a device without the features gets it plain too.
TEST_F(Compressed, RandomDataAndOldDevicesGoPlain) {
  const auto& d = env_->devices[0];
  const std::string noise = randomBytes((1u << 20) + 1, 77);
  size_t mark = d.log_mark();
  ASSERT_TRUE(open(d).pushMemory(noise, "/data/local/tmp/znoise"));
  EXPECT_EQ(lastAlgorithm(d, mark, "/data/local/tmp/znoise", true), "none");
  EXPECT_TRUE(d.read_file("/data/local/tmp/znoise") == noise);

  auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
  ASSERT_TRUE(ddms::e2e::reattach(c, env_->devices[1], R"({"features":"none"})"));
  const auto& old = env_->devices[1];
  const std::string text = logText(100000, 4);
  mark = old.log_mark();
  auto sync = open(old);
  ASSERT_TRUE(sync.pushMemory(text, "/data/local/tmp/zold"));
  EXPECT_EQ(lastAlgorithm(old, mark, "/data/local/tmp/zold", true), "none");
  EXPECT_EQ(sync.pullToMemory("/data/local/tmp/zold").value(), text);
  EXPECT_EQ(lastAlgorithm(old, mark, "/data/local/tmp/zold", false), "none");
  ASSERT_TRUE(ddms::e2e::reattach(c, env_->devices[1], kNoZstd));
}

// A file that compresses well leaves this side long before the device has
// written it: the wait for the device's answer grows with the file when it
// goes compressed (the reply time-out here is 300 ms, the device answers
// 1.5 s after the last byte, a 32 MiB file gives 2 s more).
TEST_F(Compressed, APushWaitsForADeviceStillWritingWhatCompressedWell) {
  if (!ddms::compressionBuiltIn(Compression::Zstd)) GTEST_SKIP() << "zstd is not built in";
  const auto& d = env_->devices[0];
  ASSERT_TRUE(d.set_config(R"({"send_done_delay_ms": 1500})"));
  const std::string text = logText(32 << 20, 7);
  writeLocal(local_ / "log", text);
  writeLocal(local_ / "dir/log", text);
  auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
  ASSERT_TRUE(c.setTimeouts(std::chrono::milliseconds(5000), std::chrono::milliseconds(300)));
  auto sync = ddms::Sync::open(c, ddms::Device::serial(d.serial)).value();
  ddms::TransferOptions o;
  o.compression = Compression::Zstd;
  auto one = sync.push(local_ / "log", "/data/local/tmp/slowlog", o);
  EXPECT_TRUE(one) << one.error().message;
  auto folder = sync.pushMany({(local_ / "dir").string()}, "/data/local/tmp/slowdir", o);
  ASSERT_TRUE(folder) << folder.error().message;
  EXPECT_EQ(folder->failed, 0u);
  EXPECT_EQ(d.read_file("/data/local/tmp/slowdir/log"), text);
  auto memory = sync.pushMemory(text, "/data/local/tmp/slowmem", o);
  EXPECT_TRUE(memory) << memory.error().message;
}

// Over 4 GiB, with zstd, once: a sparse local file pushed (the device keeps
// its holes) and pulled into a callback that checks every byte, so that no
// 4 GiB copy touches the disk. The sizes and the stream go past 32 bits.
TEST_F(Compressed, AFileOver4GiBBothWaysWithZstd) {
  if (!ddms::compressionBuiltIn(Compression::Zstd)) GTEST_SKIP() << "zstd is not built in";
  const auto& d = env_->devices[0];
  const uint64_t size = (4ull << 30) + 5;
  const fs::path big = local_ / "big";
  writeLocal(big, "");
  fs::resize_file(big, size - 5);
  std::ofstream(big, std::ios::binary | std::ios::app) << "tail!";
  ASSERT_EQ(fs::file_size(big), size);
  ddms::TransferOptions o;
  o.compression = Compression::Zstd;
  auto sync = open(d);
  size_t mark = d.log_mark();
  auto pushed = sync.push(big, "/data/local/tmp/zbig", o);
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(fs::file_size(d.host_file("/data/local/tmp/zbig")), size);
  EXPECT_EQ(lastAlgorithm(d, mark, "/data/local/tmp/zbig", true), "zstd");
  {
    std::ifstream in(d.host_file("/data/local/tmp/zbig"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(size - 5));
    std::string tail(5, '\0');
    in.read(&tail[0], 5);
    EXPECT_EQ(tail, "tail!");
  }
  fs::remove(big);

  static const char zeros[64 * 1024] = {};
  uint64_t got = 0, misplaced = 0;
  std::string tail;
  mark = d.log_mark();
  auto pulled = sync.pullTo(
      "/data/local/tmp/zbig",
      [&](std::string_view piece) {
        const uint64_t zeroEnd = size - 5;
        size_t zeroPart = got >= zeroEnd ? 0 : static_cast<size_t>(std::min<uint64_t>(piece.size(), zeroEnd - got));
        if (zeroPart > sizeof zeros || std::memcmp(piece.data(), zeros, zeroPart) != 0) ++misplaced;
        tail.append(piece.data() + zeroPart, piece.size() - zeroPart);
        got += piece.size();
        return true;
      },
      o);
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(got, size);
  EXPECT_EQ(misplaced, 0u);
  EXPECT_EQ(tail, "tail!");
  EXPECT_EQ(lastAlgorithm(d, mark, "/data/local/tmp/zbig", false), "zstd");
  fs::remove(d.host_file("/data/local/tmp/zbig"));
}

// An algorithm asked for by name that this build lacks fails before any
// traffic.
TEST_F(Compressed, AnAlgorithmNotBuiltInIsRefused) {
  for (Compression c : {Compression::Zstd, Compression::Lz4, Compression::Brotli}) {
    if (ddms::compressionBuiltIn(c)) continue;
    ddms::TransferOptions o;
    o.compression = c;
    auto r = open(env_->devices[0]).pushMemory("x", "/data/local/tmp/znot", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, DDMS_E_NOT_SUPPORTED);
    EXPECT_FALSE(env_->devices[0].exists("/data/local/tmp/znot"));
  }
}

}  // namespace
