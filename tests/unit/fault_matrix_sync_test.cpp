// The fault matrix for the sync session of the new interface: every reply
// it reads (STA2, STAT, LIS2, LIST, RECV, SEND) cut after each byte, one
// byte per receive, silent, and replaced by garbage of its length; then
// replies whose lengths lie.
#include <string>

#include "ddms/ddms.hpp"
#include "fault_matrix.h"
#include "sync_script.h"
#include "unit_fixture.h"

using fault::Fault;
using fault::Kind;
using ddms_test::le32;
using ddms_test::lengthPrefixed;

namespace {

const std::string kSerial = "emu-1";
constexpr int kReplyMs = 2000;

std::string le64(uint64_t v) { return le32(static_cast<uint32_t>(v)) + le32(static_cast<uint32_t>(v >> 32)); }

// The 68 bytes after a v2 record's id.
std::string v2Fields(uint32_t error, uint32_t mode, uint64_t size, int64_t mtime) {
  return le32(error) + le64(0x10) + le64(0x20) + le32(mode) + le32(1) + le32(2000) + le32(3000) + le64(size) +
         le64(100) + le64(static_cast<uint64_t>(mtime)) + le64(300);
}

std::string request(const char* id, const std::string& path) { return id + le32(static_cast<uint32_t>(path.size())) + path; }

// The features query, then the transport switch and sync: on a second
// connection: the scene of every case, played whole.
std::vector<fault::Connection> scene(const std::string& features, fault::Connection legs) {
  fault::Connection sync = {
      {ddms_test::transportRequest(kSerial), "OKAY", 1, {}, 0, false},
      {lengthPrefixed("sync:"), "OKAY", 1, {}, 0, false},
  };
  for (auto& l : legs) {
    l.silentReceives = 1;
    sync.push_back(l);
  }
  return {{{lengthPrefixed("host-serial:" + kSerial + ":features"), "OKAY" + lengthPrefixed(features), 1, {}, 0, false}},
          sync};
}

// The session the cases use, pointed at the scripted server.
struct Session {
  ddms::Client client;
  ddms::Result<ddms::Sync> sync;
  explicit Session(uint16_t port)
      : client(ddms::Client::open("127.0.0.1", port).value()),
        sync((client.setTimeouts(std::chrono::milliseconds(3000), std::chrono::milliseconds(kReplyMs)),
              ddms::Sync::open(client, ddms::Device::serial(kSerial)))) {}
};

// What a call under a fault in the leg under test must return: success when
// the reply came whole, and for a cut reply the code that says so.
std::string expectFor(const Fault& f, int32_t code, const std::string& message) {
  std::string why;
  switch (f.kind) {
    case Kind::Intact:
    case Kind::OneByte:
      if (code != DDMS_OK) why = "failed: " + message + "; ";
      break;
    case Kind::Close:
      why = fault::same("code", code, DDMS_E_CONNECTION_LOST);
      break;
    case Kind::Silent:
      why = fault::same("code", code, DDMS_E_TIMEOUT);
      break;
    case Kind::Garbage:
      if (code != DDMS_E_PROTOCOL && code != DDMS_E_REFUSED && code != DDMS_E_CONNECTION_LOST)
        why = "garbage gave code " + std::to_string(code) + " (" + message + "); ";
      break;
  }
  if (code != DDMS_OK && message.empty()) why += "no message; ";
  return why;
}

fault::Service statV2() {
  fault::Service svc;
  svc.name = "stat v2";
  const std::string reply = "STA2" + v2Fields(0, 0100644, (5ull << 30) + 1, 1600000000);
  svc.conversation = scene("shell_v2,stat_v2,ls_v2", {{request("STA2", "/sdcard/a"), reply}});
  svc.run = [](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    auto st = s.sync->stat("/sdcard/a");
    std::string why = expectFor(f, st.error().code, st.error().message);
    if (st && (f.kind == Kind::Intact || f.kind == Kind::OneByte)) {
      why += fault::same("size", static_cast<long long>(st->size), static_cast<long long>((5ull << 30) + 1));
      why += fault::same("mtime", st->mtime, 1600000000);
      why += fault::same("uid", st->uid, 2000);
    }
    return why;
  };
  return svc;
}

fault::Service statV1() {
  fault::Service svc;
  svc.name = "stat v1";
  svc.conversation = scene("", {{request("STAT", "/sdcard/a"), "STAT" + le32(0100644) + le32(7) + le32(99)}});
  svc.run = [](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    auto st = s.sync->stat("/sdcard/a");
    std::string why = expectFor(f, st.error().code, st.error().message);
    if (st && f.kind == Kind::Intact) why += fault::same("size", static_cast<long long>(st->size), 7);
    return why;
  };
  return svc;
}

fault::Service listV2() {
  fault::Service svc;
  svc.name = "list v2";
  const std::string reply = "DNT2" + v2Fields(0, 040755, 4096, 1) + le32(1) + "." + "DNT2" +
                            v2Fields(0, 0100600, 6ull << 30, 2) + le32(5) + "movie" + "DNT2" +
                            v2Fields(13, 0, 0, 0) + le32(6) + "locked" + "DONE" + std::string(72, '\x55');
  svc.conversation = scene("stat_v2,ls_v2", {{request("LIS2", "/sdcard"), reply}});
  svc.run = [](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    auto list = s.sync->list("/sdcard");
    std::string why = expectFor(f, list.error().code, list.error().message);
    if (list && (f.kind == Kind::Intact || f.kind == Kind::OneByte)) {
      why += fault::same("entries", static_cast<long long>(list->size()), 2);
      if (list->size() == 2) {
        why += fault::sameBytes("name", (*list)[0].name, "movie");
        why += fault::same("size", static_cast<long long>((*list)[0].stat.size), static_cast<long long>(6ull << 30));
        why += fault::same("error", (*list)[1].stat.error, 13);
      }
    }
    return why;
  };
  return svc;
}

fault::Service listV1() {
  fault::Service svc;
  svc.name = "list v1";
  const std::string reply = "DENT" + le32(040755) + le32(4096) + le32(1) + le32(1) + "." + "DENT" + le32(0100644) +
                            le32(3) + le32(2) + le32(3) + "a b" + "DONE" + std::string(16, '\0');
  svc.conversation = scene("", {{request("LIST", "/sdcard"), reply}});
  svc.run = [](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    auto list = s.sync->list("/sdcard");
    std::string why = expectFor(f, list.error().code, list.error().message);
    if (list && f.kind == Kind::Intact) {
      why += fault::same("entries", static_cast<long long>(list->size()), 1);
      if (!list->empty()) why += fault::sameBytes("name", (*list)[0].name, "a b");
    }
    return why;
  };
  return svc;
}

fault::Service recvFile() {
  fault::Service svc;
  svc.name = "recv";
  // Two pieces are enough for every cut between and inside records; the
  // pieces' sizes are the end-to-end tests' part.
  const std::string content = ddms_test::binaryContent(100, 4);
  const std::string reply =
      "DATA" + le32(60) + content.substr(0, 60) + "DATA" + le32(40) + content.substr(60) + "DONE" + le32(0);
  svc.conversation = scene("stat_v2,ls_v2", {{request("RECV", "/sdcard/f"), reply}});
  svc.run = [content](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    auto data = s.sync->pullToMemory("/sdcard/f");
    std::string why = expectFor(f, data.error().code, data.error().message);
    if (data && f.kind != Kind::Garbage && *data != content) why += "content differs; ";
    return why;
  };
  return svc;
}

fault::Service sendFile() {
  fault::Service svc;
  svc.name = "send";
  const std::string content = ddms_test::binaryContent(65537, 5);
  const std::string sent = request("SEND", "/sdcard/f,33188") + "DATA" + le32(65536) + content.substr(0, 65536) +
                           "DATA" + le32(1) + content.substr(65536) + "DONE" + le32(1234);
  svc.conversation = scene("stat_v2,ls_v2", {{sent, "OKAY" + le32(0)}});
  svc.run = [content](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    ddms::TransferOptions o;
    o.mtime = 1234;
    auto r = s.sync->pushMemory(content, "/sdcard/f", o);
    return expectFor(f, r.error().code, r.error().message);
  };
  return svc;
}

fault::Service sendRefused() {
  fault::Service svc;
  svc.name = "send refused";
  const std::string sent = request("SEND", "/sdcard/f,33188") + "DATA" + le32(2) + "hi" + "DONE" + le32(7);
  const std::string text = "couldn't create file: Read-only file system";
  svc.conversation = scene("", {{sent, "FAIL" + le32(static_cast<uint32_t>(text.size())) + text}});
  svc.run = [text](Cddms&, uint16_t port, const Fault& f) {
    Session s(port);
    if (!s.sync) return "open failed: " + s.sync.error().message;
    ddms::TransferOptions o;
    o.mtime = 7;
    auto r = s.sync->pushMemory("hi", "/sdcard/f", o);
    if (f.kind == Kind::Intact || f.kind == Kind::OneByte) {
      std::string why = fault::same("code", r.error().code, DDMS_E_REFUSED);
      if (r.error().message.find(text) == std::string::npos) why += "message: " + r.error().message + "; ";
      return why;
    }
    if (f.kind == Kind::Garbage) return r.ok() ? std::string("garbage taken for success; ") : std::string();
    return expectFor(f, r.error().code, r.error().message);
  };
  return svc;
}

class SyncFaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override { fdsBefore = ddms_test::openFds(); }
  void TearDown() override { EXPECT_EQ(ddms_test::openFds(), fdsBefore) << "a descriptor was left open"; }
  void run(const std::vector<fault::Service>& services, fault::Which which, const std::string& name) {
    const fault::Tally t = fault::runMatrix(services, which, 8, kReplyMs);
    std::printf("fault matrix %s: %d cases tried, %d passed\n", name.c_str(), t.tried, t.passed);
    EXPECT_EQ(t.passed, t.tried);
    size_t shown = 0;
    for (const auto& m : t.failures)
      if (shown++ < 25) ADD_FAILURE() << m;
  }
  int fdsBefore = 0;
};

using Factory = fault::Service (*)();
const Factory kServices[] = {statV2, statV1, listV2, listV1, recvFile, sendFile, sendRefused};

TEST_F(SyncFaultMatrix, EveryReplyCutGarbledOrSlow) {
  std::vector<fault::Service> services;
  for (Factory make : kServices) services.push_back(make());
  run(services, fault::Which::Quick, "sync");
}

TEST_F(SyncFaultMatrix, SilentPeers) {
  std::vector<fault::Service> services;
  for (Factory make : kServices) services.push_back(make());
  run(services, fault::Which::Silent, "sync, silent peers");
}

// Lengths that lie: each reply is refused as a protocol error without
// reading (or allocating) what the length claims, and the call ends at once.
TEST(SyncLyingLengths, AreRefusedWithoutWaiting) {
  struct Case {
    const char* what;
    const char* features;
    std::string request;
    std::string reply;
    std::function<ddms::Error(ddms::Sync&)> call;
  };
  const std::vector<Case> cases = {
      {"FAIL text of 4 GiB", "", request("RECV", "/f"), "FAIL" + le32(0xFFFFFFFFu) + "x",
       [](ddms::Sync& s) { return s.pullToMemory("/f").error(); }},
      {"DATA piece over 64 KiB", "", request("RECV", "/f"), "DATA" + le32(65537) + std::string(100, 'x'),
       [](ddms::Sync& s) { return s.pullToMemory("/f").error(); }},
      {"entry name of 0 bytes", "", request("LIST", "/d"), "DENT" + le32(0100644) + le32(1) + le32(1) + le32(0),
       [](ddms::Sync& s) { return s.list("/d").error(); }},
      {"entry name of 1 MiB", "stat_v2,ls_v2", request("LIS2", "/d"),
       "DNT2" + v2Fields(0, 0100644, 1, 1) + le32(1u << 20) + "abc",
       [](ddms::Sync& s) { return s.list("/d").error(); }},
      {"STAT answered with DENT", "", request("STAT", "/f"), "DENT" + le32(0) + le32(0) + le32(0),
       [](ddms::Sync& s) { return s.stat("/f").error(); }},
      {"SEND answered with DATA", "", request("SEND", "/f,33188") + "DONE" + le32(5),
       "DATA" + le32(4) + "abcd", [](ddms::Sync& s) {
         ddms::TransferOptions o;
         o.mtime = 5;
         return s.pushMemory("", "/f", o).error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ddms_test::ScriptedServer server;
    auto conv = scene(c.features, {{c.request, c.reply}});
    for (const auto& conn : conv) {
      ddms_test::Script s;
      for (const auto& l : conn) s.expect(l.expect).reply(l.reply);
      s.holdOpen(kReplyMs * 3);
      server.add(s);
    }
    Session s(server.port());
    ASSERT_TRUE(s.sync) << s.sync.error().message;
    const auto start = std::chrono::steady_clock::now();
    const ddms::Error e = c.call(*s.sync);
    EXPECT_EQ(e.code, DDMS_E_PROTOCOL) << e.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kReplyMs))
        << "it waited for bytes the length promised";
  }
}

}  // namespace
