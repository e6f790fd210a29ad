// The sync session's conversation against a scripted server: requests
// written ahead of the replies (the server reads them all before it
// answers the first), a new session after the device ends one with a FAIL,
// the record that abandons a cancelled push, and the record parsers fed by
// hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/sync/sync.h"
#include "ddms/ddms.hpp"
#include "scripted_server.h"
#include "sync_script.h"
#include "unit_fixture.h"
#include "wire/sync.h"

namespace fs = std::filesystem;
using ddms_test::le32;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;

namespace {

const std::string kSerial = "emu-1";

std::string request(const char* id, const std::string& path) { return id + le32(static_cast<uint32_t>(path.size())) + path; }
std::string dent(uint32_t mode, uint32_t size, const std::string& name) {
  return "DENT" + le32(mode) + le32(size) + le32(1) + le32(static_cast<uint32_t>(name.size())) + name;
}
std::string data(const std::string& bytes) { return "DATA" + le32(static_cast<uint32_t>(bytes.size())) + bytes; }
const std::string kDone = "DONE" + le32(0);
const std::string kListDone = "DONE" + std::string(16, '\0');

Script features(const std::string& list) {
  return Script().expect(lengthPrefixed("host-serial:" + kSerial + ":features")).reply("OKAY" + lengthPrefixed(list));
}
Script syncOpen() { return ddms_test::onSync(kSerial); }

class SyncApi : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ddms-sync-api-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  ddms::Sync open(ScriptedServer& server) {
    client_ = std::make_unique<ddms::Client>(ddms::Client::open("127.0.0.1", server.port()).value());
    client_->setTimeouts(std::chrono::milliseconds(3000), std::chrono::milliseconds(5000));
    auto s = ddms::Sync::open(*client_, ddms::Device::serial(kSerial));
    EXPECT_TRUE(s) << s.error().message;
    return std::move(s).value();
  }
  fs::path dir_;
  std::unique_ptr<ddms::Client> client_;
};

TEST_F(SyncApi, PullOfAFolderWritesEveryRequestBeforeTheFirstReply) {
  ScriptedServer server;
  server.add(features(""));
  const std::string listing = dent(040755, 0, ".") + dent(040755, 0, "..") + dent(0100644, 1, "a") +
                              dent(0100644, 2, "b") + dent(0100644, 0, "c") + kListDone;
  server.add(syncOpen()
                 .expect(request("STAT", "/d"))
                 .reply("STAT" + le32(040755) + le32(0) + le32(1))
                 .expect(request("LIST", "/d"))
                 .reply(listing)
                 // All three RECVs arrive before any reply is sent.
                 .expect(request("RECV", "/d/a") + request("RECV", "/d/b") + request("RECV", "/d/c"))
                 .reply(data("A") + kDone + data("BB") + kDone + kDone)
                 .expect(request("QUIT", ""))
                 .close());
  {
    auto sync = open(server);
    auto r = sync.pullMany({"/d"}, dir_ / "out").value();
    EXPECT_EQ(r.transferred, 3u);
    EXPECT_EQ(r.failed, 0u);
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  std::ifstream in(dir_ / "out" / "b");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "BB");
  EXPECT_TRUE(fs::exists(dir_ / "out" / "c"));
}

// A device that lists more than a pull takes: the listing stops at the
// bound, the pull is reported failed, and no file of the cut listing is made.
TEST_F(SyncApi, AFolderPullTakesAtMostItsBoundOfEntries) {
  ScriptedServer server;
  server.add(features(""));
  const std::string listing = dent(040755, 0, ".") + dent(040755, 0, "..") + dent(0100644, 1, "a") +
                              dent(0100644, 1, "b") + dent(0100644, 1, "c") + kListDone;
  server.add(syncOpen()
                 .expect(request("STAT", "/d"))
                 .reply("STAT" + le32(040755) + le32(0) + le32(1))
                 .expect(request("LIST", "/d"))
                 .reply(listing)
                 .close());
  ddms::api::Client client;
  client.endpoint.port = server.port();
  ddms::api::Selector device;
  device.kind = ddms::api::SelectKind::Serial;
  device.serial = kSerial;
  std::unique_ptr<ddms::api::SyncSession> sync;
  ASSERT_TRUE(ddms::api::SyncSession::open(client, device, &sync).ok());
  ddms::api::TransferOptions options;
  options.maxEntries = 2;
  ddms::api::TransferReport report;
  EXPECT_TRUE(sync->pull({"/d"}, (dir_ / "out").string(), options, &report).ok());
  EXPECT_EQ(report.transferred, 0u);
  ASSERT_EQ(report.failed, 1u);
  ASSERT_EQ(report.files.size(), 1u);
  EXPECT_EQ(report.files[0].status.code, DDMS_E_LIMIT);
  EXPECT_NE(report.files[0].status.message.find("more than 2 entries"), std::string::npos)
      << report.files[0].status.message;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a"));
  sync.reset();
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(SyncApi, AFailEndsTheSessionAndTheRestGoesOnANewOne) {
  ScriptedServer server;
  server.add(features(""));
  const std::string listing = dent(040755, 0, ".") + dent(0100644, 1, "a") + dent(0100644, 1, "b") + kListDone;
  const std::string text = "open failed: Permission denied";
  server.add(syncOpen()
                 .expect(request("STAT", "/d"))
                 .reply("STAT" + le32(040755) + le32(0) + le32(1))
                 .expect(request("LIST", "/d"))
                 .reply(listing)
                 .expect(request("RECV", "/d/a") + request("RECV", "/d/b"))
                 .reply("FAIL" + le32(static_cast<uint32_t>(text.size())) + text)
                 .close());
  // The device closed after its FAIL: b is asked again on a new session.
  server.add(syncOpen().expect(request("RECV", "/d/b")).reply(data("b") + kDone).expect(request("QUIT", "")).close());
  {
    auto sync = open(server);
    auto r = sync.pullMany({"/d"}, dir_ / "out").value();
    EXPECT_EQ(r.transferred, 1u);
    EXPECT_EQ(r.failed, 1u);
    for (const auto& f : r.files) {
      if (f.remote == "/d/a") {
        EXPECT_EQ(f.error.code, DDMS_E_REFUSED);
        EXPECT_NE(f.error.message.find(text), std::string::npos) << f.error.message;
        EXPECT_NE(f.error.message.find("/d/a"), std::string::npos) << f.error.message;
      }
    }
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "a")) << "a refused file creates nothing";
}

TEST_F(SyncApi, PushOfManyFilesWritesThemAllBeforeTheFirstOkay) {
  for (const char* n : {"x", "y"}) std::ofstream(dir_ / n) << n;
  ScriptedServer server;
  server.add(features("stat_v2,ls_v2"));
  const std::string v2Dir = "STA2" + le32(0) + std::string(16, '\0') + le32(040755) + std::string(44, '\0');
  Script s = syncOpen().expect(request("STA2", "/t")).reply(v2Dir);
  s.expectBytes(request("SEND", "/t/x,33188").size() + 8 + 1 + 8 + request("SEND", "/t/y,33188").size() + 8 + 1 + 8)
      .reply("OKAY" + le32(0) + "OKAY" + le32(0))
      .expect(request("QUIT", ""))
      .close();
  server.add(s);
  {
    auto sync = open(server);
    auto r = sync.pushMany({dir_ / "x", dir_ / "y"}, "/t").value();
    EXPECT_EQ(r.transferred, 2u) << (r.files.empty() ? "" : r.files[0].error.message);
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  const std::string got = server.received().at(1);
  EXPECT_NE(got.find(request("SEND", "/t/x,33188") + data("x") + "DONE"), std::string::npos) << ddms_test::escape(got);
  EXPECT_NE(got.find(request("SEND", "/t/y,33188") + data("y") + "DONE"), std::string::npos) << ddms_test::escape(got);
}

TEST_F(SyncApi, ACancelledPushEndsTheFileWithARecordTheDeviceRefuses) {
  ScriptedServer server;
  server.add(features(""));
  const std::string content = ddms_test::binaryContent(300000, 2);
  server.add(syncOpen()
                 .expect(request("SEND", "/big,33188") + data(content.substr(0, 65536)) + data(content.substr(65536, 65536)) +
                         data(content.substr(131072, 65536)) + data(content.substr(196608, 65536)) + "QUIT" + le32(0))
                 .reply("FAIL" + le32(20) + "invalid data message")
                 .close());
  {
    auto sync = open(server);
    ddms::TransferOptions o;
    o.progress = [](const ddms::Progress& p) { return p.bytesDone < 256 * 1024; };
    auto r = sync.pushMemory(content, "/big", o);
    EXPECT_EQ(r.error().code, DDMS_E_CANCELLED) << r.error().message;
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(SyncApi, OptionsOfNoKnownLayoutAreRefusedBeforeAnyRequest) {
  ScriptedServer server;
  server.add(features(""));
  server.add(syncOpen());
  {
    auto sync = open(server);
    int calls = 0;
    ddms_transfer_options o{};
    o.progress = [](void* user, const ddms_transfer_progress*) {
      ++*static_cast<int*>(user);
      return 1;
    };
    o.progress_user = &calls;
    const std::string local = (dir_ / "x").string();
    for (uint32_t size : {0u, 4u, static_cast<uint32_t>(sizeof o + 8)}) {
      o.size = size;
      EXPECT_EQ(ddms_sync_push_memory(sync.handle(), "x", 1, "/x", &o), DDMS_E_INVALID_ARG) << size;
      EXPECT_NE(std::string(ddms_sync_errmsg(sync.handle())).find("size"), std::string::npos);
      EXPECT_EQ(ddms_sync_pull_file(sync.handle(), "/x", local.c_str(), &o), DDMS_E_INVALID_ARG) << size;
      const char* one = "/x";
      ddms_transfer_report report = DDMS_TRANSFER_REPORT_INIT;
      EXPECT_EQ(ddms_sync_pull(sync.handle(), &one, 1, local.c_str(), &o, &report), DDMS_E_INVALID_ARG) << size;
      EXPECT_EQ(report.files, nullptr);
      ddms_transfer_report_clear(&report);
    }
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(dir_ / "x"));
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(SyncApi, CancelFromAnotherThreadEndsAWaitAtOnce) {
  ScriptedServer server;
  server.add(features(""));
  server.add(syncOpen().expect(request("RECV", "/slow")).reply(data("part")).holdOpen(20000));
  auto sync = open(server);
  std::thread canceller([&sync] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sync.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = sync.pull("/slow", dir_ / "slow.bin");
  const auto waited = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_EQ(r.error().code, DDMS_E_CANCELLED) << r.error().message;
  EXPECT_LT(waited, std::chrono::milliseconds(4000)) << "the cancel did not end the wait";
  EXPECT_FALSE(fs::exists(dir_ / "slow.bin")) << "the partial file is left";
  EXPECT_EQ(sync.stat("/x").error().code, DDMS_E_CANCELLED) << "a cancelled session stays cancelled";
}

// A pull over an existing file: the old content stays whole until the new
// one has arrived, both for a file held in memory and for one that goes
// through a partial file, its permission bits stay, and nothing hidden is
// left beside it.
TEST_F(SyncApi, PullOverAnExistingFileReplacesItOnlyWhenWhole) {
  struct Case {
    size_t size;
    bool cut;
  };
  for (const Case c : {Case{5, false}, Case{5, true}, Case{(1u << 20) + 1, false}, Case{(1u << 20) + 1, true},
                       Case{0, false}}) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.cut ? ", cut" : ""));
    const fs::path target = dir_ / "f.bin";
    std::ofstream(target, std::ios::binary) << "the old content";
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const std::string content = ddms_test::binaryContent(c.size, 3);
    std::string reply;
    for (size_t at = 0; at < content.size(); at += 65536) reply += data(content.substr(at, 65536));
    if (c.cut) reply.resize(reply.size() - 2);  // the last piece cut short, then the close
    ScriptedServer server;
    server.add(features(""));
    Script s = syncOpen().expect(request("RECV", "/f")).reply(c.cut ? reply : reply + kDone);
    server.add(c.cut ? s.close() : s.expect(request("QUIT", "")).close());
    {
      auto sync = open(server);
      auto r = sync.pull("/f", target);
      EXPECT_EQ(static_cast<bool>(r), !c.cut) << (r ? "" : r.error().message);
    }
    std::ifstream in(target, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.cut ? "the old content" : content);
#ifndef _WIN32
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"f.bin"});
  }
}

#ifndef _WIN32
// A pull over a name that stands for a file shared with another name (a
// symlink, a hard link) replaces the name and leaves that file as it was.
TEST_F(SyncApi, PullOverALinkLeavesTheFileItSharesAlone) {
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symlink");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path other = dir_ / "other.txt", target = dir_ / "f.txt";
    std::ofstream(other) << "keep me";
    if (hard)
      fs::create_hard_link(other, target);
    else
      fs::create_symlink(other, target);
    ScriptedServer server;
    server.add(features(""));
    server.add(syncOpen().expect(request("RECV", "/f")).reply(data("new") + kDone).expect(request("QUIT", "")).close());
    {
      auto sync = open(server);
      auto r = sync.pull("/f", target);
      EXPECT_TRUE(r) << r.error().message;
    }
    std::ifstream a(other), b(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "keep me");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(b), {}), "new");
    EXPECT_FALSE(fs::is_symlink(target));
  }
}
#endif

// The parsers, fed records by hand.
TEST(SyncRecords, StatListAndRequestLayouts) {
  EXPECT_EQ(ddms::syncRequest("LIS2", "/x"), "LIS2" + le32(2) + "/x");
  EXPECT_EQ(ddms::syncSendRequest("/x", 0100755), "SEND" + le32(8) + "/x,33261");
  ddms::SyncStat st;
  const std::string zeros = "STAT" + std::string(12, '\0');
  ASSERT_TRUE(ddms::parseStatV1(reinterpret_cast<const unsigned char*>(zeros.data()), &st));
  EXPECT_EQ(st.error, 2u) << "a v1 stat of nothing is all zeros";
  const std::string v2 = "LST2" + le32(0) + std::string(16, '\x01') + le32(0120777) + std::string(12, '\0') +
                         le32(0xFFFFFFFF) + le32(1) + std::string(24, '\0');
  ASSERT_TRUE(ddms::parseStatV2(reinterpret_cast<const unsigned char*>(v2.data()), "LST2", &st));
  EXPECT_EQ(st.size, 0x1FFFFFFFFull);
  EXPECT_EQ(st.mode, 0120777u);
  EXPECT_FALSE(ddms::parseStatV2(reinterpret_cast<const unsigned char*>(v2.data()), "STA2", &st));
  // LIS2's DONE carries whatever the device left in it.
  const std::string done = "DONE" + std::string(72, '\x7f');
  uint32_t n = 0;
  EXPECT_EQ(ddms::parseDent(reinterpret_cast<const unsigned char*>(done.data()), true, &st, &n), ddms::DentKind::Done);
}

}  // namespace

// A listing holds at most the session's bound of entries and a pull to
// memory at most its bound of bytes: up to the bound all is there, one
// past it is DDMS_E_LIMIT, never a cut result. "." and ".." count too, so
// a device repeating them ends as well, but room kept for them is no room
// for a fourth file. (Without the bounds the records
// below come back as a whole list or file.)
TEST_F(SyncApi, ListingsAndPullsToMemoryStopAtTheirBound) {
  const std::string dots = dent(040755, 0, ".") + dent(040755, 0, "..");
  std::string three, four, dotsOnly;
  for (int i = 0; i < 3; ++i) three += dent(0100644, 1, "f" + std::to_string(i));
  four = three + dent(0100644, 1, "f3");
  for (int i = 0; i < 6; ++i) dotsOnly += dent(040755, 0, ".");
  ScriptedServer server;
  server.add(features(""));
  server.add(syncOpen()
                 .expect(request("LIST", "/three"))
                 .reply(dots + three + kListDone)
                 .expect(request("RECV", "/ten"))
                 .reply(data("01234") + data("56789") + kDone)
                 .expect(request("LIST", "/four"))
                 .reply(dent(040755, 0, ".") + four + kListDone)
                 .drain());
  server.add(syncOpen().expect(request("LIST", "/dots")).reply(dotsOnly + kListDone).drain());
  server.add(syncOpen().expect(request("RECV", "/eleven")).reply(data("01234") + data("567890") + kDone).drain());
  {
    auto sync = open(server);
    ASSERT_TRUE(sync.setMaxEntries(3));
    ddms::TransferOptions ten;
    ten.maxMemoryBytes = 10;
    auto whole = sync.list("/three");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->size(), 3u);
    auto file = sync.pullToMemory("/ten", ten);
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(*file, "0123456789");
    for (const char* path : {"/four", "/dots"}) {
      auto cut = sync.list(path);
      ASSERT_FALSE(cut) << path << ": " << cut->size() << " entries";
      EXPECT_EQ(cut.error().code, DDMS_E_LIMIT) << path;
      EXPECT_NE(cut.error().message.find("more than 3 entries"), std::string::npos) << cut.error().message;
    }
    auto big = sync.pullToMemory("/eleven", ten);
    ASSERT_FALSE(big) << big->size() << " bytes";
    EXPECT_EQ(big.error().code, DDMS_E_LIMIT);
    EXPECT_NE(big.error().message.find("more than 10 bytes"), std::string::npos) << big.error().message;
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}
