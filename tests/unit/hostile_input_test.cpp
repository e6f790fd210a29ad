// Hostile caller text: every text argument at 0 and 1 characters, at its
// limit, one past it and at 1 MiB. At the limit the request goes out whole;
// past it the call refuses with E_INVALIDARG before the request is sent
// (after the connection and the device switch where the request is only
// formed then). AddressSanitizer watches every buffer on the way.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/service.h"
#include "sync_script.h"
#include "unit_fixture.h"

using namespace ddms_test;

namespace {

const std::string kSerial = "emu-1";
constexpr size_t kMiB = 1u << 20;

enum class Fate {
  Sent,             // the request goes out whole and is accepted: S_OK
  RefusedAtSwitch,  // E_INVALIDARG after connecting and switching, nothing more sent
  RefusedAtConnect, // E_INVALIDARG after connecting, nothing sent
  RefusedAtOnce,    // E_INVALIDARG with no connection at all
};

struct Target {
  const char* name;
  size_t limit;
  // The fate of each length other than limit (Sent), limit + 1 and 1 MiB
  // (both refused the same way).
  Fate empty, one, pastLimit;
  // The framed request the server must see for `text`, and what it answers
  // after it (beyond "OKAY").
  std::function<std::string(const std::string& text)> request;
  bool switches;  // the service switches to the device first
  std::function<long(Cddms&, SOCKET, const std::string& text)> call;
  // The fate of 1 MiB where it differs from one past the limit.
  bool hugeRefusedAtOnce = false;
};

std::string frame(const std::string& text) { return lengthPrefixed(text); }

std::vector<Target> targets() {
  static char output[512];
  return {
      {"serial of the device switch", 236, Fate::Sent, Fate::Sent, Fate::RefusedAtConnect,
       [](const std::string& t) { return frame("host:transport:" + t); }, false,
       [](Cddms& c, SOCKET s, const std::string& t) { return ddms::openService(c, s, t.c_str(), 5500); }},
      {"shell command", 501, Fate::RefusedAtOnce, Fate::Sent, Fate::RefusedAtSwitch,
       [](const std::string& t) { return frame("shell:" + t); }, true,
       [](Cddms& c, SOCKET s, const std::string& t) {
         int capacity = 64;
         return c.shellExcute(s, kSerial.c_str(), output, &capacity, t.c_str(), 5500);
       }},
      {"host command", 31, Fate::RefusedAtConnect, Fate::RefusedAtConnect, Fate::RefusedAtConnect,
       [](const std::string& t) { return frame(t); }, false,
       [](Cddms& c, SOCKET s, const std::string& t) { return c.killserver(s, t.c_str()); }},
      {"reboot mode", 244, Fate::Sent, Fate::Sent, Fate::RefusedAtSwitch,
       [](const std::string& t) { return frame("reboot:" + t); }, true,
       [](Cddms& c, SOCKET s, const std::string& t) { return c.rebootTo(s, kSerial.c_str(), t.c_str(), 5500); }},
      {"forwarding serial", 251 - 38, Fate::Sent, Fate::Sent, Fate::RefusedAtConnect,
       [](const std::string& t) { return frame("host-serial:" + t + ":forward:tcp:6100;tcp:7100"); }, false,
       [](Cddms& c, SOCKET s, const std::string& t) { return c.tcpForward(s, t.c_str(), 6100, 7100, 5500); }},
      {"package file on the device", 482, Fate::Sent, Fate::Sent, Fate::RefusedAtSwitch,
       [](const std::string& t) { return frame("shell:pm install -r -f \"" + t + "\""); }, true,
       [](Cddms& c, SOCKET s, const std::string& t) {
         int capacity = 64;
         return c.installFromDevice(s, kSerial.c_str(), t.c_str(), output, &capacity, 0, 1, 0);
       },
       true},  // a path that cannot fit the command buffer at all
      {"package name", 243, Fate::Sent, Fate::Sent, Fate::RefusedAtOnce,
       [](const std::string& t) { return frame("shell:pm uninstall -k " + t); }, true,
       [](Cddms& c, SOCKET s, const std::string& t) {
         int capacity = 64;
         return c.uninstall(s, kSerial.c_str(), t.c_str(), output, &capacity, 1, 0);
       }},
      {"backup name", 16379 - 7, Fate::Sent, Fate::Sent, Fate::RefusedAtSwitch,
       [](const std::string& t) { return frame("backup:" + t); }, true,
       [](Cddms& c, SOCKET s, const std::string& t) {
         if (t.empty()) return c.backup(s, kSerial.c_str(), 0, 0, 0, 1, nullptr);  // no name at all
         const char* names[] = {t.c_str()};
         return c.backup(s, kSerial.c_str(), 0, 0, 0, 1, names);
       }},
  };
}

class HostileInput : public ScriptedTest {};

TEST_F(HostileInput, TextArgumentsAtAndPastTheirLimits) {
  int tried = 0;
  for (const Target& t : targets()) {
    const size_t lengths[] = {0, 1, t.limit, t.limit + 1, kMiB};
    for (size_t length : lengths) {
      Fate fate = length == 0 ? t.empty : length == 1 ? t.one : length == t.limit ? Fate::Sent : t.pastLimit;
      if (length == kMiB && t.hugeRefusedAtOnce) fate = Fate::RefusedAtOnce;
      // The empty backup name is a null names array: refused at once.
      if (std::string(t.name) == "backup name" && length == 0) fate = Fate::RefusedAtOnce;
      const std::string text(length, 'a');
      ScriptedServer peer;
      CddmsTestPeer::pointAt(client, peer.port());
      Script s;
      if (t.switches) s.expect(transportRequest(kSerial)).reply("OKAY");
      // Accepted: the end of the stream ends any output read. Refused: the
      // server listens on, to see that nothing more comes.
      if (fate == Fate::Sent) s.expect(t.request(text)).reply("OKAY").close();
      else s.drain(500);
      if (fate != Fate::RefusedAtOnce) peer.add(s);
      SOCKET sock = fresh();
      testing::internal::CaptureStderr();
      const long r = t.call(client, sock, text);
      testing::internal::GetCapturedStderr();
      client.closeTempSocket(sock);
      const std::string what = std::string(t.name) + " of " + std::to_string(length);
      EXPECT_EQ(r, fate == Fate::Sent ? S_OK : E_INVALIDARG) << what;
      EXPECT_TRUE(peer.waitDone(3000)) << what;
      EXPECT_EQ(peer.errors(), "") << what;
      EXPECT_EQ(peer.connections(), fate == Fate::RefusedAtOnce ? 0 : 1) << what;
      if (fate == Fate::RefusedAtSwitch || fate == Fate::RefusedAtConnect) {
        // Nothing beyond the device switch reached the server.
        const auto got = peer.received();
        EXPECT_EQ(got.empty() ? "" : got[0], t.switches ? transportRequest(kSerial) : "") << what;
      }
      ++tried;
    }
  }
  CddmsTestPeer::pointAt(client, server.port());
  std::printf("hostile input: %d cases tried\n", tried);
}

// The waiting pattern holds at most 56 characters of serial; past it the
// wait refuses at once and the caller keeps its socket.
TEST_F(HostileInput, WaitSerialLimit) {
  for (size_t length : {size_t{57}, kMiB}) {
    SOCKET s = fresh();
    EXPECT_EQ(client.waitforDevice(s, std::string(length, 's').c_str(), 0), E_INVALIDARG);
    EXPECT_TRUE(ddms_test::net::isOpenSocket(s));
  }
  const std::string serial(56, 's');
  server.add(Script().expect("000chost:devices").reply("OKAY" + lengthPrefixed(serial + "\tdevice\n")).close());
  EXPECT_EQ(client.waitforDevice(handedOver(), serial.c_str(), 0), S_OK);
  EXPECT_EQ(server.connections(), 1);
}

// A device path of 500 bytes fills the SEND record; 501 bytes and 1 MiB are
// refused with E_OUTOFMEMORY before any record is sent.
TEST_F(HostileInput, PushDevicePathLimit) {
  LocalFile file("payload");
  for (size_t length : {size_t{0}, size_t{1}, size_t{500}, size_t{501}, kMiB}) {
    const std::string path(length, 'p');
    ScriptedServer peer;
    CddmsTestPeer::pointAt(client, peer.port());
    Script s = onSync(kSerial);
    if (length <= 500) s.expect(sendRecord(path) + dataRecords("payload") + "DONE").expectBytes(4).reply("OKAY0000");
    peer.add(s.drain(500));
    char message[64];
    int messageLength = sizeof message;
    SOCKET sock = fresh();
    const long r = client.push(sock, kSerial.c_str(), file.wide(), widen(path).c_str(), message, &messageLength);
    client.closeTempSocket(sock);
    EXPECT_EQ(r, length <= 500 ? S_OK : E_OUTOFMEMORY) << length;
    EXPECT_TRUE(peer.waitDone(3000)) << length;
    EXPECT_EQ(peer.errors(), "") << length;
    if (length > 500) {
      EXPECT_EQ(peer.received()[0], transportRequest(kSerial) + lengthPrefixed("sync:")) << length;
    }
  }
  CddmsTestPeer::pointAt(client, server.port());
}

// Caller texts full of the device shell's metacharacters go out as one
// quoted word: the command cannot be ended, substituted or chained.
TEST_F(HostileInput, MetacharactersAreQuotedIntoOneWord) {
  struct {
    const char* name;
    const char* sent;
  } cases[] = {
      {"a;reboot", "'a;reboot'"},
      {"$(reboot)", "'$(reboot)'"},
      {"`reboot`", "'`reboot`'"},
      {"x' ; reboot ; '", "'x'\\'' ; reboot ; '\\'''"},
      {"a\nreboot", "'a\nreboot'"},
      {"a|b&&c>d<e", "'a|b&&c>d<e'"},
      {"com.example.app", "com.example.app"},
  };
  for (auto& c : cases) {
    server.add(onDevice(kSerial).expect(lengthPrefixed(std::string("shell:pm uninstall ") + c.sent)).reply("OKAY").close());
    char out[64];
    int capacity = sizeof out;
    EXPECT_EQ(client.uninstall(fresh(), kSerial.c_str(), c.name, out, &capacity, 0, 0), S_OK) << c.name;
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

// A device list with no terminator, in a block of exactly its length: the
// walk never reads past it, however the list ends.
TEST(HostileWalk, ListWithoutTerminator) {
  for (const std::string text : {"abc\tdevic", "abc\tdevice", "\n\n\r", "x\tbootloade", "s\toffline"}) {
    std::unique_ptr<char[]> block(new char[text.size()]);
    std::memcpy(block.get(), text.data(), text.size());
    std::unique_ptr<char[]> serial(new char[text.size()]);
    int position = 0;
    int entries = 0;
    while (Cddms::getNextDevice(block.get(), &position, static_cast<int>(text.size()), serial.get()) >= 0) ++entries;
    // The walk ends at -1, or at the length when the last word ends there.
    EXPECT_TRUE(position == -1 || position == static_cast<int>(text.size())) << text;
    EXPECT_LE(entries, 1) << text;
  }
}

}  // namespace
