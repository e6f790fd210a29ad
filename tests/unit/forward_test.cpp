// Port forwarding and host commands: requests to the server itself, no
// device switch, the socket always left to the caller.

#include <string>

#include "unit_fixture.h"

using namespace ddms_test;

namespace {

using ForwardMember = long (Cddms::*)(SOCKET, const char*, int, int, int);

// One row per forwarding member, so a loop can put all four through the same cases. The request is
// spelled out in full, not built, to pin the exact bytes.
struct Member {
  const char* name;
  ForwardMember call;
  const char* request;  // for serial ABC, ports 80 and 81
};

// Order matters: tests pick rows 0 and 2 by index as the tcp setup and the tcp removal.
const Member kMembers[] = {
    {"tcpForward", &Cddms::tcpForward, "host-serial:ABC:forward:tcp:80;tcp:81"},
    {"udpForward", &Cddms::udpForward, "host-serial:ABC:forward:udp:80;udp:81"},
    // The server removes a forwarding by its host end alone.
    {"tcpKillForward", &Cddms::tcpKillForward, "host-serial:ABC:killforward:tcp:80"},
    {"udpKillForward", &Cddms::udpKillForward, "host-serial:ABC:killforward:udp:80"},
};

uint16_t closedPort() { return ddms_test::net::closedPort(); }

bool isOpen(SOCKET s) { return ddms_test::net::isOpenSocket(s); }

// HRESULT form of Winsock error 10061 (0x274D), WSAECONNREFUSED. The cast makes it negative, to
// compare with the signed results.
constexpr int32_t kRefusedConnection = static_cast<int32_t>(0x8007274Du);

}  // namespace

class ForwardTest : public ScriptedTest {
 protected:
  // The defaults match the serial and ports written into kMembers, so a test that overrides none
  // can expect m.request unchanged. Removals take a device port too, though their request leaves
  // it out.
  long call(const Member& m, SOCKET s, const char* serial = "ABC", int hostPort = 80, int devicePort = 81) {
    return (client.*m.call)(s, serial, hostPort, devicePort, 5500);
  }
};

TEST_F(ForwardTest, RequestsAndVerdicts) {
  // Checks the helper against a literal, as later expectations rely on it: 37 characters give hex
  // 0025.
  EXPECT_EQ(lengthPrefixed(kMembers[0].request), "0025host-serial:ABC:forward:tcp:80;tcp:81");
  struct {
    std::string reply;
    int32_t result;
  } verdicts[] = {
      {"OKAYOKAY0005"
       "12345",
       S_OK},  // a new forwarding: the port it bound follows, unread
      {"OKAYOKAY", S_OK},
      {"FAIL001acannot bind listener: x", E_INVALIDARG},
      {"OK", DDMS_E_TRANSPORT},
  };
  for (const Member& m : kMembers) {
    for (auto& v : verdicts) {
      // The script is queued before the call, so the server has its answer ready when the member
      // connects.
      server.add(Script().expect(lengthPrefixed(m.request)).reply(v.reply).close());
      SOCKET s = fresh();
      EXPECT_EQ(call(m, s), v.result) << m.name << " " << v.reply;
      EXPECT_TRUE(server.waitDone());
      EXPECT_TRUE(isOpen(s));  // never closed by the member
    }
  }
  EXPECT_EQ(server.errors(), "");
  // Still S_OK after a run that ends in DDMS_E_TRANSPORT: these failures show only in the return
  // value.
  EXPECT_EQ(client.getLastError(), S_OK);
}

// Each case spoils one argument. A removal also refuses a bad device port, although it would never
// send it.
TEST_F(ForwardTest, ArgumentsAreCheckedBeforeAnyTraffic) {
  struct {
    bool validSocket;
    const char* serial;
    int hostPort, devicePort;
  } cases[] = {{false, "ABC", 80, 81}, {true, nullptr, 80, 81}, {true, "ABC", 0, 81},
               {true, "ABC", 80, 0},   {true, "ABC", -1, 81},   {true, "ABC", 80, -1}};
  for (const Member& m : kMembers)
    for (auto& c : cases)
      EXPECT_EQ(call(m, c.validSocket ? fresh() : INVALID_SOCKET, c.serial, c.hostPort, c.devicePort), E_INVALIDARG)
          << m.name;
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ForwardTest, PortsBeyondTheRangeGoOutInDecimal) {
  // A single OKAY is enough for S_OK; the second one in the verdicts above is optional.
  server.add(Script().expect(lengthPrefixed("host-serial:S:forward:tcp:70000;tcp:2147483647")).reply("OKAY"));
  EXPECT_EQ(client.tcpForward(fresh(), "S", 70000, 2147483647, 5500), S_OK);
  expectServerDone();
}

TEST_F(ForwardTest, LongestRequestIsSentAndALongerOneIsNot) {
  // With two-digit ports a setup request has 34 characters besides the
  // serial and a removal 31; 251 characters fit the framing buffer.
  const struct {
    // 217 + 34 and 220 + 31 both make 251.
    const Member& m;
    size_t longest;
  } limits[] = {{kMembers[0], 217}, {kMembers[2], 220}};
  for (auto& l : limits) {
    const std::string serial(l.longest, 's');
    std::string request = l.m.request;
    request.replace(request.find("ABC"), 3, serial);
    ASSERT_EQ(request.size(), 251u);
    server.add(Script().expect(lengthPrefixed(request)).reply("OKAY"));
    EXPECT_EQ(call(l.m, fresh(), serial.c_str()), S_OK) << l.m.name;
    expectServerDone();
    // One character too many, then a serial that overshoots clearly: 240 + 34 = 274 for the setup.
    for (size_t n : {l.longest + 1, size_t(240)}) {
      server.add(Script().drain(2000));
      // The length is refused only after connecting, so the script needs a connection to drain,
      // and the test must close the socket itself.
      SOCKET s = handedOver();
      EXPECT_EQ(call(l.m, s, std::string(n, 's').c_str()), E_INVALIDARG) << l.m.name << " " << n;
      client.closeTempSocket(s);  // ends the drain
      EXPECT_TRUE(server.waitDone());
      EXPECT_EQ(server.received().back(), "");  // connected, nothing sent
    }
  }
}

TEST_F(ForwardTest, NoServer) {
  CddmsTestPeer::pointAt(client, closedPort());
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.tcpForward(fresh(), "ABC", 80, 81, 5500), kRefusedConnection);
  // A new client drops the error of the first call, so the one read below must come from
  // killserver. It has to be pointed at the closed port again.
  client = Cddms();
  CddmsTestPeer::pointAt(client, closedPort());
  // Unlike tcpForward, killserver returns S_OK when it cannot connect; only getLastError() tells.
  EXPECT_EQ(client.killserver(fresh(), "host:kill"), S_OK);
  EXPECT_EQ(client.getLastError(), kRefusedConnection);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[-]fatal error:connect failed!"), std::string::npos);
}

class HostCommandTest : public ScriptedTest {};

TEST_F(HostCommandTest, CommandGoesOutByteForByte) {
  const std::string longest = "host:" + std::string(26, 'k');  // 31 characters
  // The last command holds printf conversions, which must reach the server as plain text.
  for (const std::string& command : {std::string("host:kill"), longest, std::string("host:%s%n%d")}) {
    server.add(Script().expect(lengthPrefixed(command)).reply("OKAY").close());
    SOCKET s = fresh();
    EXPECT_EQ(client.killserver(s, command.c_str()), S_OK) << command;
    EXPECT_TRUE(server.waitDone());
    EXPECT_TRUE(isOpen(s));
  }
  server.add(Script().expect("0009host:kill").reply("FAIL0004nope").close());
  // The same FAIL status gives E_INVALIDARG from the forwarding members.
  EXPECT_EQ(client.killserver(fresh(), "host:kill"), E_ACCESSDENIED);
  server.add(Script().expect("0009host:kill").reply("OK").close());
  EXPECT_EQ(client.killserver(fresh(), "host:kill"), DDMS_E_TRANSPORT);
  expectServerDone();
}

TEST_F(HostCommandTest, CommandsThatDoNotFitAreNotSent) {
  EXPECT_EQ(client.killserver(INVALID_SOCKET, "host:kill"), E_INVALIDARG);
  EXPECT_EQ(client.killserver(fresh(), nullptr), E_INVALIDARG);
  // A bad socket or null command is refused before connecting, the lengths below only afterwards.
  EXPECT_EQ(server.connections(), 0);
  // 5 + 27 = 32 characters is one over the longest accepted; empty and one-character commands are
  // refused too.
  for (const std::string& command : {"host:" + std::string(27, 'k'), std::string(""), std::string("k")}) {
    server.add(Script().drain(2000));
    SOCKET s = handedOver();
    EXPECT_EQ(client.killserver(s, command.c_str()), E_INVALIDARG) << command;
    client.closeTempSocket(s);  // ends the drain
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.received().back(), "");
  }
}
