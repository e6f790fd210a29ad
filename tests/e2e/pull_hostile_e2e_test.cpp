// e2e-devices: 2
// Folder pulls from a hostile device through the real adb server: the
// emulated device's "hostile_names" folders list names that are not one
// path component and symlink loops; device 0 has every feature (LIS2,
// STA2), device 1 none (LIST and STAT, no inodes). Whatever the device
// lists, nothing is written outside the destination, a link already below
// it is never followed, and the pull ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ddms/ddms.hpp"
#include "e2e_api.h"
#include "e2e_env.h"

namespace fs = std::filesystem;

namespace {

const char kHostile[] = R"("hostile_names":{"names_dir":"/sdcard/evil","loops_dir":"/sdcard/loops"})";

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every path below `top`, relative to it, links not followed.
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it)
    out.insert(fs::relative(it->path(), top).generic_string());
  return out;
}

size_t failedWith(const ddms::TransferReport& r, const std::string& text) {
  size_t n = 0;
  for (const auto& f : r.files)
    if (!f.skipped && f.error.code != DDMS_OK && f.error.message.find(text) != std::string::npos) ++n;
  return n;
}

class PullHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ddms::e2e::Env(ddms::e2e::Env::from_environment());
    if (!env_->available() || env_->devices.size() < 2) return;
    ASSERT_TRUE(env_->devices[0].set_config(std::string("{") + kHostile + "}"));
    auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
    ASSERT_TRUE(ddms::e2e::reattach(c, env_->devices[1], std::string(R"({"features":"none",)") + kHostile + "}"));
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    DDMS_E2E_REQUIRE_ENV((*env_));
    ASSERT_GE(env_->devices.size(), 2u);
    local_ = fs::temp_directory_path() / ("ddms-pull-hostile-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(local_, ec);
  }
  ddms::Sync open(const ddms::e2e::Device& d) {
    auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
    return ddms::Sync::open(c, ddms::Device::serial(d.serial)).value();
  }
  static ddms::e2e::Env* env_;
  fs::path local_;
};
ddms::e2e::Env* PullHostile::env_ = nullptr;

TEST_F(PullHostile, NamesThatAreNotOneComponentFailAndTheRestComes) {
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    auto sync = open(d);
    EXPECT_EQ(sync.lsV2(), &d == &env_->devices[0]);
    const fs::path top = local_ / d.serial.substr(d.serial.rfind(':') + 1);
    const fs::path dest = top / "a" / "b" / "dest";
    fs::create_directories(dest);
    auto report = sync.pullMany({"/sdcard/evil"}, dest);
    ASSERT_TRUE(report) << report.error().message;
    // The names the device made up are failed entries, each once; on
    // Windows also a device name, a backslash and a trailing dot.
    std::set<std::string> want{"a", "a/b", "a/b/dest", "a/b/dest/evil", "a/b/dest/evil/ok_file"};
#ifdef _WIN32
    const uint32_t unsafe = 7;
#else
    const uint32_t unsafe = 4;
    for (const char* name : {"nul.txt", "..\\up", "trail."}) want.insert(std::string("a/b/dest/evil/") + name);
#endif
    EXPECT_EQ(report->failed, unsafe);
    EXPECT_EQ(failedWith(*report, "unsafe name from the device"), unsafe);
    EXPECT_EQ(report->transferred, 8u - unsafe);
    EXPECT_EQ(readLocal(dest / "evil" / "ok_file"), "hostile ok_file\n");
    // Nothing beside the destination, above it, or at the absolute path.
    EXPECT_EQ(tree(top), want);
    std::error_code ec;
    EXPECT_FALSE(fs::exists("/ABSOLUTE/PATH", ec));
    fs::remove_all("/ABSOLUTE", ec);  // what a faulty pull would have left
  }
}

TEST_F(PullHostile, SymlinkLoopsEndOnEveryDevice) {
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    const bool v2 = &d == &env_->devices[0];
    auto sync = open(d);
    const fs::path dest = local_ / ("loops-" + d.serial.substr(d.serial.rfind(':') + 1));
    auto report = sync.pullMany({"/sdcard/loops"}, dest);
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(readLocal(dest / "D" / "f"), "hostile D/f\n");
    if (v2) {
      // The inodes tell the loops: both links are left out, nothing fails.
      EXPECT_EQ(report->failed, 0u);
      EXPECT_EQ(report->skipped, 2u);
    } else {
      // Without inodes the bound on symlinked folders ends it, once said.
      EXPECT_EQ(failedWith(*report, "too many symlinked folders (possibly a loop)"), 1u);
      EXPECT_EQ(report->failed, 1u);
    }
  }
}

TEST_F(PullHostile, ALinkAlreadyBelowTheDestinationIsNotFollowed) {
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    ASSERT_TRUE(d.write_file("/data/local/tmp/pl/sub/file", "device file"));
    ASSERT_TRUE(d.write_file("/data/local/tmp/pl/top", "device top"));
    const fs::path base = local_ / d.serial.substr(d.serial.rfind(':') + 1);
    const fs::path dest = base / "dest", elsewhere = base / "elsewhere";
    fs::create_directories(dest / "pl");
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "victim") << "mine";
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, dest / "pl" / "sub", ec);
    if (ec) GTEST_SKIP() << "no symlinks here: " << ec.message();
    fs::create_symlink(elsewhere / "victim", dest / "pl" / "top", ec);
    ASSERT_FALSE(ec) << ec.message();
    // The user's own path may hold links: the pull goes through this one.
    fs::create_directory_symlink(dest, base / "via", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto sync = open(d);
    auto report = sync.pullMany({"/data/local/tmp/pl"}, base / "via");
    ASSERT_TRUE(report) << report.error().message;
    // The two links are failed entries, and so is the file meant for sub/.
    EXPECT_EQ(report->transferred, 0u);
    EXPECT_EQ(report->failed, 3u);
    EXPECT_EQ(failedWith(*report, "symbolic link is in the way"), 2u);
    EXPECT_EQ(failedWith(*report, "its folder could not be made"), 1u);
    EXPECT_EQ(tree(elsewhere), std::set<std::string>{"victim"});
    EXPECT_EQ(readLocal(elsewhere / "victim"), "mine");
    EXPECT_TRUE(fs::is_symlink(dest / "pl" / "sub"));
    EXPECT_TRUE(fs::is_symlink(dest / "pl" / "top"));
  }
}

TEST_F(PullHostile, AFolderIntoAMissingLastFolderMakesIt) {
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    ASSERT_TRUE(d.write_file("/data/local/tmp/t/file", "content"));
    ASSERT_TRUE(d.write_file("/data/local/tmp/t/in/deeper", "deeper"));
    const fs::path base = local_ / d.serial.substr(d.serial.rfind(':') + 1);
    fs::create_directories(base / "out");
    auto sync = open(d);
    // As adb: the folder's content in out/newdir/, made with its last name.
    auto report = sync.pullMany({"/data/local/tmp/t"}, (base / "out" / "newdir").string() + "/");
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->failed, 0u);
    EXPECT_EQ(report->transferred, 2u);
    EXPECT_EQ(readLocal(base / "out" / "newdir" / "file"), "content");
    EXPECT_EQ(readLocal(base / "out" / "newdir" / "in" / "deeper"), "deeper");
    // A file is not made under a name that ends like a folder's (as adb).
    auto file = sync.pullMany({"/data/local/tmp/t/file"}, (base / "out" / "newfile").string() + "/");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->failed, 1u);
    EXPECT_FALSE(fs::exists(base / "out" / "newfile"));
    // With out/ missing too, nothing is made.
    auto none = sync.pullMany({"/data/local/tmp/t"}, (base / "nope" / "newdir").string() + "/");
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("no such file or directory"), std::string::npos) << none.error().message;
    EXPECT_FALSE(fs::exists(base / "nope"));
  }
}

}  // namespace
