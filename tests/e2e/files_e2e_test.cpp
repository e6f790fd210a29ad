// e2e-devices: 2
// Files in the new interface through the real adb server: device 0 with
// stat_v2 and ls_v2, device 1 turned into an old device (no features) so
// that every case runs with the v2 and the v1 records. Sizes around the
// 64 KiB pieces, stat and list fields, folders both ways with adb's
// placement, symlinks, refusals mid-tree, cancel, a shrinking local file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "ddms/ddms.hpp"
#include "e2e_api.h"
#include "e2e_env.h"

namespace fs = std::filesystem;

namespace {

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

void writeLocal(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

std::string readLocal(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Files : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = new ddms::e2e::Env(ddms::e2e::Env::from_environment());
    if (!env_->available() || env_->devices.size() < 2) return;
    // Device 1 becomes an old device: no features in its next banner.
    auto c = ddms::Client::open("127.0.0.1", env_->adb_port).value();
    ASSERT_TRUE(ddms::e2e::reattach(c, env_->devices[1], R"({"features":"none"})"));
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(env_, nullptr);
    DDMS_E2E_REQUIRE_ENV((*env_));
    ASSERT_GE(env_->devices.size(), 2u);
    local_ = fs::temp_directory_path() / ("ddms-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                          "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(local_);
    fs::create_directories(local_);
    for (const auto& d : env_->devices) d.set_config(d.serial == env_->devices[1].serial ? R"({"features":"none"})" : "{}");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(local_, ec);
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env_->adb_port).value(); }
  ddms::Sync open(const ddms::e2e::Device& d) {
    auto c = client();
    return ddms::Sync::open(c, ddms::Device::serial(d.serial)).value();
  }
  // The device's config with the old device's features kept off.
  void configure(const ddms::e2e::Device& d, const std::string& refuse) {
    const bool old = d.serial == env_->devices[1].serial;
    d.set_config(std::string("{") + (old ? R"("features":"none",)" : "") + R"("refuse":)" + refuse + "}");
  }
  static ddms::e2e::Env* env_;
  fs::path local_;
};
ddms::e2e::Env* Files::env_ = nullptr;

TEST_F(Files, EachDeviceUsesItsRecords) {
  EXPECT_TRUE(open(env_->devices[0]).statV2());
  EXPECT_TRUE(open(env_->devices[0]).lsV2());
  EXPECT_FALSE(open(env_->devices[1]).statV2());
  EXPECT_FALSE(open(env_->devices[1]).lsV2());
}

TEST_F(Files, SizesAroundThePiecesBothWaysFromMemoryAndFiles) {
  const size_t sizes[] = {0, 1, 65535, 65536, 65537, (1u << 20) + 1};
  for (const auto& d : env_->devices) {
    auto sync = open(d);
    for (size_t n : sizes) {
      SCOPED_TRACE(d.serial + " size " + std::to_string(n));
      const std::string content = pattern(n, static_cast<unsigned>(n));
      const std::string remote = "/data/local/tmp/sizes/m" + std::to_string(n);
      ASSERT_TRUE(sync.pushMemory(content, remote)) << sync.pushMemory(content, remote).error().message;
      EXPECT_EQ(d.read_file(remote), content);
      auto back = sync.pullToMemory(remote);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, content);
      // From a file and into one, through the same session.
      writeLocal(local_ / "in.bin", content);
      ASSERT_TRUE(sync.push(local_ / "in.bin", remote + ".f"));
      ASSERT_TRUE(sync.pull(remote + ".f", local_ / "out.bin"));
      EXPECT_EQ(readLocal(local_ / "out.bin"), content);
    }
  }
}

TEST_F(Files, StatAndListCarryWhatEachRecordHolds) {
  const auto& v2 = env_->devices[0];
  const auto& v1 = env_->devices[1];
  for (const auto* d : {&v2, &v1}) {
    // Over 4 GiB without moving it: a sparse file made in the sandbox.
    d->write_file("/data/local/tmp/st/small", "abc");
    d->write_file("/data/local/tmp/st/big", "");
    fs::resize_file(d->host_file("/data/local/tmp/st/big"), (4ull << 30) + 3);
  }
  auto s2 = open(v2);
  auto big = s2.stat("/data/local/tmp/st/big").value();
  EXPECT_TRUE(big.v2);
  EXPECT_EQ(big.size, (4ull << 30) + 3);
  EXPECT_TRUE(big.isRegular());
  EXPECT_NE(big.ino, 0u);
  auto missing = s2.stat("/data/local/tmp/st/none").value();
  EXPECT_EQ(missing.error, 2);
  EXPECT_FALSE(s2.exists("/data/local/tmp/st/none").value());
  EXPECT_TRUE(s2.exists("/data/local/tmp/st/small").value());
  auto entries = s2.list("/data/local/tmp/st").value();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries)
    if (e.name == "big") {
      EXPECT_EQ(e.stat.size, (4ull << 30) + 3);
    }

  auto s1 = open(v1);
  auto big1 = s1.stat("/data/local/tmp/st/big").value();
  EXPECT_FALSE(big1.v2);
  EXPECT_EQ(big1.size, 3u) << "v1 records carry the low 32 bits";
  EXPECT_EQ(s1.stat("/data/local/tmp/st/none").value().error, 2);
  EXPECT_EQ(s1.list("/data/local/tmp/st").value().size(), 2u);

  // A folder that is not there, is a file, or cannot be opened.
  for (auto* s : {&s2, &s1}) {
    auto none = s->list("/data/local/tmp/st/none");
    EXPECT_EQ(none.error().code, DDMS_E_REFUSED);
    EXPECT_NE(none.error().message.find("No such file or directory"), std::string::npos) << none.error().message;
    auto file = s->list("/data/local/tmp/st/small");
    EXPECT_NE(file.error().message.find("Not a directory"), std::string::npos) << file.error().message;
  }
  configure(v2, R"([{"dir":"/data/local/tmp/st","requests":["LIST"]}])");
  auto shut = open(v2).list("/data/local/tmp/st");
  EXPECT_EQ(shut.error().code, DDMS_E_REFUSED);
  EXPECT_NE(shut.error().message.find("cannot open"), std::string::npos) << shut.error().message;
  // LIS2 reports an entry it cannot stat with its errno; LIST leaves it out.
  configure(v2, R"([{"dir":"/data/local/tmp/st","requests":["STAT"]}])");
  configure(v1, R"([{"dir":"/data/local/tmp/st","requests":["STAT"]}])");
  auto withErrors = open(v2).list("/data/local/tmp/st").value();
  ASSERT_EQ(withErrors.size(), 2u);
  EXPECT_EQ(withErrors[0].stat.error, 13);
  EXPECT_TRUE(open(v1).list("/data/local/tmp/st").value().empty());
  fs::remove(v2.host_file("/data/local/tmp/st/big"));
  fs::remove(v1.host_file("/data/local/tmp/st/big"));
}

// A tree with what folder copies must get right. Returns its files: 5, or 4
// where no symlink can be made (Windows).
size_t makeTree(const fs::path& root) {
  writeLocal(root / "a" / "x.txt", "hi");
  writeLocal(root / "a" / "b" / "y.bin", pattern(70001, 3));
  writeLocal(root / "zero", "");
  writeLocal(root / fs::u8path(u8"sp ace \u00fc\u6f22.txt"), u8"\u00fc");
  fs::create_directories(root / "empty" / "deeper");
  fs::permissions(root / "a" / "b" / "y.bin", fs::perms(0750));
  fs::last_write_time(root / "a" / "x.txt", fs::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  std::error_code ec;
  fs::create_symlink("a/x.txt", root / "link", ec);
  return ec ? 4 : 5;
}

TEST_F(Files, FoldersBothWaysWithAdbsPlacement) {
  const size_t files = makeTree(local_ / "tree");
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    auto sync = open(d);
    fs::remove_all(d.host_file("/data/local/tmp/place"));
    d.write_file("/data/local/tmp/place/.keep", "");
    // Into an existing folder: under its own name.
    auto r = sync.pushMany({local_ / "tree"}, "/data/local/tmp/place/");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->failed, 0u);
    EXPECT_EQ(r->transferred, files);
    EXPECT_EQ(d.read_file("/data/local/tmp/place/tree/a/b/y.bin"), pattern(70001, 3));
    EXPECT_EQ(d.read_file(u8"/data/local/tmp/place/tree/sp ace \u00fc\u6f22.txt"), u8"\u00fc");
    EXPECT_TRUE(fs::is_directory(d.host_file("/data/local/tmp/place/tree/empty/deeper"))) << "empty folders are made";
    if (files == 5) {
      EXPECT_EQ(fs::read_symlink(d.host_file("/data/local/tmp/place/tree/link")), "a/x.txt")
          << "a symlink inside a folder is pushed as a symlink";
      EXPECT_EQ(fs::status(d.host_file("/data/local/tmp/place/tree/a/b/y.bin")).permissions() & fs::perms::all,
                fs::perms(0750));
    }
    // To a path that does not exist: it becomes the folder.
    ASSERT_TRUE(sync.pushMany({local_ / "tree"}, "/data/local/tmp/place/renamed"));
    EXPECT_EQ(d.read_file("/data/local/tmp/place/renamed/a/x.txt"), "hi");
    // Several arguments need an existing folder.
    auto notDir = sync.pushMany({local_ / "tree" / "zero", local_ / "tree" / "a"}, "/data/local/tmp/place/nothing");
    EXPECT_FALSE(notDir);
    EXPECT_NE(notDir.error().message.find("is not a directory"), std::string::npos);

    // Back, keeping modes and times, into a new local folder.
    ddms::TransferOptions keep;
    keep.preserve = true;
    auto p = sync.pullMany({"/data/local/tmp/place/tree"}, local_ / "back", keep);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->failed, 0u) << (p->files.empty() ? "" : p->files[0].error.message);
    EXPECT_EQ(p->transferred, files);
    EXPECT_EQ(readLocal(local_ / "back" / "a" / "b" / "y.bin"), pattern(70001, 3));
    EXPECT_TRUE(fs::is_directory(local_ / "back" / "empty" / "deeper"));
    if (files == 5) {
      EXPECT_EQ(readLocal(local_ / "back" / "link"), "hi") << "a device symlink is pulled as its target's bytes";
      EXPECT_EQ(fs::status(local_ / "back" / "a" / "b" / "y.bin").permissions() & fs::perms::all, fs::perms(0750));
    }
    using std::chrono::floor;
    using std::chrono::seconds;
    EXPECT_EQ(floor<seconds>(fs::last_write_time(local_ / "back" / "a" / "x.txt").time_since_epoch()),
              floor<seconds>(fs::last_write_time(local_ / "tree" / "a" / "x.txt").time_since_epoch()));
    // Into the now existing folder: under its own name.
    ASSERT_TRUE(sync.pullMany({"/data/local/tmp/place/tree/a"}, local_ / "back" / "a"));
    EXPECT_EQ(readLocal(local_ / "back" / "a" / "a" / "x.txt"), "hi");
    fs::remove_all(local_ / "back");
  }
}

TEST_F(Files, SyncLeavesOutUnchangedFiles) {
  const size_t files = makeTree(local_ / "tree");
  auto sync = open(env_->devices[0]);
  env_->devices[0].write_file("/data/local/tmp/synced/.keep", "");
  ASSERT_TRUE(sync.pushMany({local_ / "tree"}, "/data/local/tmp/synced"));
  ddms::TransferOptions o;
  o.syncOnly = true;
  writeLocal(local_ / "tree" / "a" / "x.txt", "changed");
  auto r = sync.pushMany({local_ / "tree"}, "/data/local/tmp/synced", o).value();
  // (The symlink goes again or not: the device keeps no times of links, so
  // its time there is the second the link was made.)
  EXPECT_EQ(r.transferred + r.skipped, files);
  for (const auto& f : r.files) {
    const std::string name = f.local.filename().string();
    if (name == "x.txt") {
      EXPECT_TRUE(f.ok()) << f.error.message;
    } else if (name == "y.bin" || name == "zero") {
      EXPECT_TRUE(f.skipped) << name;
    }
  }
  EXPECT_EQ(env_->devices[0].read_file("/data/local/tmp/synced/tree/a/x.txt"), "changed");
}

TEST_F(Files, RefusalsMidTreeFailThoseFilesAndNameThem) {
  const size_t files = makeTree(local_ / "tree");
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    fs::remove_all(d.host_file("/data/local/tmp/mid"));
    configure(d, R"([{"dir":"/data/local/tmp/mid/a/b","text":"Permission denied"}])");
    auto sync = open(d);
    auto r = sync.pushMany({local_ / "tree"}, "/data/local/tmp/mid").value();
    EXPECT_EQ(r.failed, 1u);
    EXPECT_EQ(r.transferred, files - 1) << "the files after the refused one go on a new session";
    for (const auto& f : r.files) {
      if (f.remote == "/data/local/tmp/mid/a/b/y.bin") {
        EXPECT_EQ(f.error.code, DDMS_E_REFUSED);
        EXPECT_NE(f.error.message.find("Permission denied"), std::string::npos) << f.error.message;
        EXPECT_NE(f.error.message.find("y.bin"), std::string::npos) << f.error.message;
      } else {
        EXPECT_TRUE(f.ok()) << f.remote << ": " << f.error.message;
      }
    }
    EXPECT_FALSE(d.exists("/data/local/tmp/mid/a/b/y.bin"));
    // Pull: a refused RECV and an unlistable folder.
    d.write_file("/data/local/tmp/mid/a/b/y.bin", "device copy");
    d.write_file("/data/local/tmp/mid/shut/inside", "x");
    configure(d, R"([{"dir":"/data/local/tmp/mid/a/b","requests":["RECV"],"text":"open failed: Permission denied"},)"
                 R"({"dir":"/data/local/tmp/mid/shut","requests":["LIST"]}])");
    auto p = open(d).pullMany({"/data/local/tmp/mid"}, local_ / "pulled").value();
    EXPECT_EQ(p.failed, 2u);
    std::set<std::string> failed;
    for (const auto& f : p.files)
      if (!f.ok() && !f.skipped) failed.insert(f.remote);
    EXPECT_EQ(failed, (std::set<std::string>{"/data/local/tmp/mid/a/b/y.bin", "/data/local/tmp/mid/shut"}));
    EXPECT_FALSE(fs::exists(local_ / "pulled" / "a" / "b" / "y.bin")) << "no partial file is left";
    EXPECT_EQ(readLocal(local_ / "pulled" / "a" / "x.txt"), "hi");
    fs::remove_all(local_ / "pulled");
  }
}

TEST_F(Files, CancelFromTheProgressCallbackLeavesNothingHalfDone) {
  const auto& d = env_->devices[0];
  const std::string content = pattern(8 << 20, 9);
  writeLocal(local_ / "big.bin", content);
  auto sync = open(d);
  ddms::TransferOptions o;
  int calls = 0;
  o.progress = [&calls](const ddms::Progress& p) { return ++calls < 3 && p.bytesDone < (1u << 20); };
  auto r = sync.push(local_ / "big.bin", "/data/local/tmp/cancel.bin", o);
  EXPECT_EQ(r.error().code, DDMS_E_CANCELLED);
  EXPECT_TRUE(ddms::e2e::Device::poll_until(10000, [&] { return !d.exists("/data/local/tmp/cancel.bin"); }))
      << "the device removes the partial file";
  // The session goes on after a cancel.
  ASSERT_TRUE(sync.pushMemory(content, "/data/local/tmp/cancel.bin"));
  calls = 0;
  auto p = sync.pull("/data/local/tmp/cancel.bin", local_ / "back.bin", o);
  EXPECT_EQ(p.error().code, DDMS_E_CANCELLED);
  EXPECT_FALSE(fs::exists(local_ / "back.bin")) << "a cancelled pull deletes its partial file";
  // Many files: the cancelled one and the rest are not reported as done.
  for (int i = 0; i < 20; ++i) writeLocal(local_ / "many" / ("f" + std::to_string(i)), pattern(300000, i));
  calls = 0;
  o.progress = [&calls](const ddms::Progress& p) { return p.filesDone < 5; };
  auto m = sync.pushMany({local_ / "many"}, "/data/local/tmp/cancelmany", o).value();
  EXPECT_EQ(m.status.code, DDMS_E_CANCELLED);
  EXPECT_GE(m.transferred, 5u);
  EXPECT_LT(m.transferred, 20u);
  for (const auto& f : m.files)
    if (f.ok()) {
      EXPECT_EQ(d.read_file(f.remote).size(), 300000u) << f.remote << " reported done";
    }
}

TEST_F(Files, AFileThatShrinksWhileReadFailsByName) {
  const auto& d = env_->devices[0];
  writeLocal(local_ / "shrinks.bin", pattern(3 << 20, 5));
  auto sync = open(d);
  ddms::TransferOptions o;
  const fs::path path = local_ / "shrinks.bin";
  o.progress = [path](const ddms::Progress& p) {
    if (p.bytesDone == 0) fs::resize_file(path, 100000);  // after the open, before the reads
    return true;
  };
  auto r = sync.pushMany({path}, "/data/local/tmp/shrunk.bin", o).value();
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].error.code, DDMS_E_LOCAL_FILE);
  EXPECT_NE(r.files[0].error.message.find("shrank"), std::string::npos) << r.files[0].error.message;
  EXPECT_EQ(r.transferred, 0u);
  EXPECT_TRUE(ddms::e2e::Device::poll_until(10000, [&] { return !d.exists("/data/local/tmp/shrunk.bin"); }));
}

TEST_F(Files, LocalFilesMustBeRegularAndNeverBlock) {
  auto sync = open(env_->devices[0]);
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
  auto fifo = sync.push(local_ / "fifo", "/data/local/tmp/fifo");
  EXPECT_EQ(fifo.error().code, DDMS_E_LOCAL_FILE);
  EXPECT_NE(fifo.error().message.find("not a regular file"), std::string::npos) << fifo.error().message;
  // Read to its end although its size says 0.
  auto proc = sync.push("/proc/self/status", "/data/local/tmp/status");
  ASSERT_TRUE(proc) << proc.error().message;
  EXPECT_NE(env_->devices[0].read_file("/data/local/tmp/status").find("Name:"), std::string::npos);
#endif
  auto dir = sync.push(local_, "/data/local/tmp/dir");
  EXPECT_EQ(dir.error().code, DDMS_E_LOCAL_FILE);
}

// A hostile device (the emulated one's hostile_streams): a listing that never
// ends and a file whose DATA goes on past the 10 bytes its stat gives. The
// session's bounds end both with DDMS_E_LIMIT, through LIS2 and LIST (before
// them the calls grew without end: 1.8 GB and 8.4 GB in 15 s), and the next
// request runs on a new connection.
TEST_F(Files, AnEndlessListingOrFileMeetsItsBound) {
  for (const auto& d : env_->devices) {
    SCOPED_TRACE(d.serial);
    const bool old = d.serial == env_->devices[1].serial;
    ASSERT_TRUE(d.write_file("/data/local/tmp/hostile/f", "ten bytes!"));
    ASSERT_TRUE(d.write_file("/data/local/tmp/calm/g", "g"));
    d.set_config(std::string("{") + (old ? R"("features":"none",)" : "") +
                 R"("hostile_streams":{"endless_listing":["/data/local/tmp/hostile"],)"
                 R"("endless_data":["/data/local/tmp/hostile/f"]}})");
    auto sync = open(d);
    ASSERT_TRUE(sync.setMaxEntries(5000));
    auto list = sync.list("/data/local/tmp/hostile");
    ASSERT_FALSE(list) << list->size() << " entries";
    EXPECT_EQ(list.error().code, DDMS_E_LIMIT);
    EXPECT_NE(list.error().message.find("more than 5000 entries"), std::string::npos) << list.error().message;
    EXPECT_EQ(sync.stat("/data/local/tmp/hostile/f").value().size, 10u);
    ddms::TransferOptions o;
    o.maxMemoryBytes = 1 << 20;
    auto data = sync.pullToMemory("/data/local/tmp/hostile/f", o);
    ASSERT_FALSE(data) << data->size() << " bytes";
    EXPECT_EQ(data.error().code, DDMS_E_LIMIT);
    EXPECT_NE(data.error().message.find("more than 1048576 bytes"), std::string::npos) << data.error().message;
    auto calm = sync.list("/data/local/tmp/calm");
    ASSERT_TRUE(calm) << calm.error().message;
    EXPECT_EQ(calm->size(), 1u);
  }
}

}  // namespace
