// Result codes, wire primitives, the connection and the device switch, and
// the client object's own life cycle.
#include <climits>
#include <cstring>
#include <string>

#include "core/result.h"
#include "core/wire.h"
#include "unit_fixture.h"

using namespace ddms_test;

namespace {

uint16_t closedPort() { return net::closedPort(); }

// A listener whose accept queue is full, so further connection attempts
// stay pending: the way to make a connect wait run out on loopback.
struct FullListener {
  net::Fd listener = net::kNoFd;
  net::Fd fillers[4] = {net::kNoFd, net::kNoFd, net::kNoFd, net::kNoFd};
  uint16_t port = 0;
  // The backlog of 0 and the four connects, none of which is ever accepted, use up the queue
  // before a test makes its own attempt. The fillers must stay open for the object's whole life,
  // because closing them could free a place and let a later connect succeed.
  FullListener() {
    listener = net::listenLoopback(0);
    port = net::localPort(listener);
    for (net::Fd& f : fillers) {
      f = net::tcpSocket(true);
      net::connectLoopback(f, port);
    }
    // The connects are not waited for one by one, so this pause gives them time to reach the queue
    // before a test relies on its being full.
    net::sleepMs(50);
  }
  ~FullListener() {
    for (net::Fd f : fillers) net::closeFd(f);
    net::closeFd(listener);
  }
};

// A listener that never accepts: connections complete in the kernel's
// queue, so the only descriptors that come and go are the client's.
struct SilentListener {
  net::Fd listener = net::listenLoopback(16);
  // Members are initialised in the order of their declaration, so listener must stay above port or
  // the port would be read from a socket not yet made.
  uint16_t port = net::localPort(listener);
  ~SilentListener() { net::closeFd(listener); }
};

long asLong(int32_t code) { return code; }

}  // namespace

TEST(ResultCodes, FailuresAreNegativeThroughLong) {
  // The braces matter: a constant that does not fit int32_t is a narrowing error here, so an
  // unsigned spelling of a code would not compile.
  const int32_t codes[] = {E_INVALIDARG, E_ACCESSDENIED, E_FAIL, E_NOTIMPL, E_OUTOFMEMORY, E_ABORT,
                           DDMS_E_TRANSPORT, DDMS_E_CONNECT_TIMEOUT};
  for (int32_t c : codes) EXPECT_LT(asLong(c), 0L) << std::hex << c;
  // E_INVALIDARG is 0x80070057. Sign-extended to a 64-bit long it stays -2147024809, while an
  // unsigned value would turn into 2147942487 and pass a check for success.
  EXPECT_EQ(asLong(E_INVALIDARG), -2147024809L);
}

TEST(ResultCodes, MappingRule) {
  // Zero and negative values pass through unchanged. A positive code keeps its low 16 bits under
  // 0x80070000: 10054 is 0x2746 and gives 0x80072746, and 0x12345 loses its leading 1 and gives
  // 0x80072345.
  struct {
    int32_t in, out;
  } cases[] = {{0, 0}, {-5, -5}, {10054, static_cast<int32_t>(0x80072746u)},
               {10060, static_cast<int32_t>(0x8007274Cu)}, {87, static_cast<int32_t>(0x80070057u)},
               {0x12345, static_cast<int32_t>(0x80072345u)}};
  for (auto& c : cases) EXPECT_EQ(ddms::hresultFromWin32(c.in), c.out) << c.in;
}

TEST(Wire, FormatRequest) {
  // A request takes four length digits, the text and a closing NUL. With a capacity of 256, 251
  // characters just fit (4 + 251 + 1) and the result is 255, without the NUL; 252 give 0. "ab"
  // likewise needs 7 bytes, not 6. Texts of no or one character give 0 even with ample room, while
  // a capacity of 4 gives -1.
  struct {
    int capacity;
    std::string text;
    int result;
  } cases[] = {
      {256, "host:devices", 16}, {256, std::string(251, 'x'), 255}, {256, std::string(252, 'x'), 0},
      {256, "x", 0},             {256, "", 0},                      {4, "host:devices", -1},
      {5, "", 0},                {7, "ab", 6},                      {6, "ab", 0},
  };
  for (auto& c : cases) {
    // The buffer holds exactly as many characters as the capacity passed, so the function is never
    // told of more room than there is.
    std::string buf(static_cast<size_t>(c.capacity), '#');
    EXPECT_EQ(ddms::formatRequest(&buf[0], c.capacity, c.text.c_str()), c.result) << c.text.size();
  }
  char buf[256];
  ASSERT_EQ(ddms::formatRequest(buf, sizeof buf, "host:devices"), 16);
  // Both strings are built with an explicit length of 17, so that the NUL after the 16 request
  // bytes is compared too. The prefix 000c is 12, the length of the text alone.
  EXPECT_EQ(std::string(buf, 17), std::string("000chost:devices\0", 17));
  ASSERT_EQ(ddms::formatRequest(buf, sizeof buf, std::string(171, 'a').c_str()), 175);
  // 171 is 0xab, a length whose digits are letters and so show the case; 4 + 171 gives the 175
  // above.
  EXPECT_EQ(std::string(buf, 4), "00ab");  // lowercase hexadecimal
  EXPECT_EQ(ddms::formatRequest(nullptr, 256, "ab"), -1);
  EXPECT_EQ(ddms::formatRequest(buf, 256, nullptr), -1);
}

TEST(Wire, IsOkay) {
  EXPECT_TRUE(ddms::isOkay("OKAY"));
  EXPECT_TRUE(ddms::isOkay("OKAYFAIL"));
  // Each literal has at least four bytes, so a comparison of four stays inside it even where a NUL
  // comes early. OKAX differs only in the last byte, which a shorter comparison would miss.
  for (const char* s : {"okay", "FAIL", "OKAX", "OKA\0", "OKAy", "\0KAY"}) EXPECT_FALSE(ddms::isOkay(s)) << s;
}

class WireTest : public ScriptedTest {
 protected:
  // A connected socket with the receive time-out that services use.
  SOCKET connected(int readTimeOut = 5500) {
    SOCKET s = fresh();
    // EXPECT is used because ASSERT returns without a value on failure, which a function returning
    // a SOCKET cannot do.
    EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
    client.setSocketReadTimeOut(s, readTimeOut);
    return s;
  }
};

TEST_F(WireTest, ReadFullyMakesOneReceivePerAttempt) {
  // One byte per receive (pauses make each piece its own receive): a budget
  // of 16500 allows three receives, so 3 of 4 bytes arrive.
  server.add(Script().reply("OKAY", 1, 150).drain(1000));
  SOCKET s = connected();
  char b[4];
  EXPECT_EQ(ddms::readFully(4, s, b, 16500), 3);
  EXPECT_EQ(std::string(b, 3), "OKA");
}

TEST_F(WireTest, ReadFullyBudgets) {
  // The expected counts follow budget / 5555 + 1 attempts, with division rounding towards zero:
  // -5555 gives 0, -5554 and 5554 give 1, and 11000 gives 2. In the last case 16500 would allow
  // three, but the read stops once the two wanted bytes are there.
  struct {
    int budget, wanted, expected;
  } cases[] = {{-5555, 4, 0}, {-5554, 4, 1}, {5554, 4, 1}, {11000, 4, 2}, {16500, 2, 2}};
  for (auto& c : cases) {
    server.add(Script().reply("ABCD", 1, 120).drain(1000));
    SOCKET s = connected();
    char b[4];
    EXPECT_EQ(ddms::readFully(c.wanted, s, b, c.budget), c.expected) << c.budget;
    // Each round closes its socket and waits for the server before the next script is added, so
    // two cases do not overlap.
    client.closeTempSocket(s);
    server.waitDone();
  }
}

TEST_F(WireTest, ReadFullyStopsWhenThePeerCloses) {
  server.add(Script().reply("OK").close());
  SOCKET s = connected();
  char b[4];
  // The end of the stream stops the loop although the budget has attempts left, and the bytes
  // already read are counted instead of being reported as an error.
  EXPECT_EQ(ddms::readFully(4, s, b, 60000), 2);
  // Bad arguments give -1, which keeps them apart from 0, the result when no byte came in time. A
  // wanted count of 0 is a bad argument as well.
  EXPECT_EQ(ddms::readFully(4, INVALID_SOCKET, b, 16500), -1);
  EXPECT_EQ(ddms::readFully(0, s, b, 16500), -1);
  EXPECT_EQ(ddms::readFully(4, s, nullptr, 16500), -1);
}

TEST_F(WireTest, ReadFullyTimeOutSpendsAnAttempt) {
  // The bytes come after 300 ms; each receive waits 200 ms. One attempt
  // (budget 0) ends with nothing; with four, the time-outs are spent and the
  // loop goes on until the bytes arrive.
  server.add(Script().stall(300).reply("OKAY").drain(2000));
  SOCKET s = connected(200);
  char b[4];
  EXPECT_EQ(ddms::readFully(4, s, b, 0), 0);
  // The first call used about 200 ms of the 300 ms stall. Four attempts of 200 ms reach well past
  // the rest, and the time-out before has not spoiled the socket for further reads.
  EXPECT_EQ(ddms::readFully(4, s, b, 3 * 5555), 4);
}

TEST_F(WireTest, WriteAndReadBytesRefuseBadArguments) {
  char b[4] = {};
  EXPECT_EQ(ddms::writeBytes(INVALID_SOCKET, b, 4), -1);
  EXPECT_EQ(ddms::readBytes(INVALID_SOCKET, b, 4), -1);
  SOCKET s = fresh();
  EXPECT_EQ(ddms::writeBytes(s, nullptr, 4), -1);
  EXPECT_EQ(ddms::readBytes(s, nullptr, 4), -1);
}

TEST_F(WireTest, WriteToAClosedPeerNeitherKillsNorHangs) {
  // The reset waits a little: one that beats the connect wait is reported
  // by connectToADB as the failed connection it is.
  server.add(Script().stall(50).reset());
  SOCKET s = connected();
  server.waitDone();
  net::sleepMs(50);
  std::string big(1 << 20, 'x');
  int r = 0;
  // A write can succeed into the local send buffer before the reset is noticed, so up to eight
  // writes of 1 MiB are tried and the loop ends at the first negative result.
  for (int i = 0; i < 8 && r >= 0; ++i) r = ddms::writeBytes(s, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(r, SOCKET_ERROR);  // and the process is still here: no SIGPIPE
}

class ConnectTest : public ScriptedTest {};

TEST_F(ConnectTest, InvalidSocketIsRecordedAndPrinted) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(CddmsTestPeer::connectToADB(client, INVALID_SOCKET, 5500), E_INVALIDARG);
  EXPECT_EQ(client.getLastError(), E_INVALIDARG);
  // rfind with position 0 can match only at the start, so this is a prefix test; what follows the
  // prefix is left open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:INVALID_SOCKET: ", 0), 0u);
}

TEST_F(ConnectTest, RefusedConnectionFailsAtOnce) {
  CddmsTestPeer::pointAt(client, closedPort());
  testing::internal::CaptureStderr();
  // 0x8007274D is the refused-connection code 10061 (0x274D) after the mapping of
  // hresultFromWin32, not the time-out code.
  EXPECT_EQ(CddmsTestPeer::connectToADB(client, fresh(), 5500), static_cast<int32_t>(0x8007274Du));
  EXPECT_EQ(client.getLastError(), static_cast<int32_t>(0x8007274Du));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:connect failed!: ", 0), 0u);
}

TEST_F(ConnectTest, ExpiredWaitIsATimeOut) {
  FullListener full;
  CddmsTestPeer::pointAt(client, full.port);
  for (int timeOut : {300, 0, -1000}) {  // 0 or less waits about a millisecond, never forever
    // Every round needs a new socket, since the one before still has its connect pending and is
    // left non-blocking.
    SOCKET s = fresh();
    testing::internal::CaptureStderr();
    EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, timeOut), DDMS_E_CONNECT_TIMEOUT) << timeOut;
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:select timeout!: ", 0), 0u);
    EXPECT_NE(net::isNonBlocking(s), 0);  // left non-blocking
  }
}

TEST_F(ConnectTest, SuccessLeavesTheSocketBlockingAndRecordsNothing) {
  server.add(Script().holdOpen(2000));  // a quiet open connection: Windows can only probe such a one
  SOCKET s = fresh();
  EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
  // A receive time-out bounds only blocking receives, so the services' reads depend on the mode
  // being set back after the connect.
  EXPECT_EQ(net::isNonBlocking(s), 0);
  EXPECT_EQ(client.getLastError(), S_OK);
}

class SetDeviceTest : public ScriptedTest {
 protected:
  SOCKET connected() {
    SOCKET s = fresh();
    EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
    client.setSocketReadTimeOut(s, 5500);
    return s;
  }
};

TEST_F(SetDeviceTest, Verdicts) {
  // Four bytes other than OKAY are a refusal, whatever follows them. Fewer than four are a
  // transport failure: "OK" and then the close leave the verdict incomplete.
  struct {
    std::string reply;
    int32_t result;
  } cases[] = {{"OKAY", S_OK}, {"FAIL0014device 'ABC' not found", E_ACCESSDENIED}, {"okay", E_ACCESSDENIED},
               {"OK", DDMS_E_TRANSPORT}};
  for (auto& c : cases) {
    server.add(Script().expect("0012host:transport:ABC").reply(c.reply).close());
    EXPECT_EQ(CddmsTestPeer::setDevice(client, connected(), "ABC"), c.result) << c.reply;
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
  EXPECT_EQ(client.getLastError(), S_OK);  // the switch records nothing
}

TEST_F(SetDeviceTest, SerialLimit) {
  // "host:transport:" has 15 characters, so 236 more make 251, the longest text that formatRequest
  // fits into 256 bytes. One more makes 252 and is refused.
  const std::string longest(236, 's');
  server.add(Script().expect(transportRequest(longest)).reply("OKAY"));
  EXPECT_EQ(CddmsTestPeer::setDevice(client, connected(), longest.c_str()), S_OK);
  expectServerDone();
  server.add(Script().drain(300));
  EXPECT_EQ(CddmsTestPeer::setDevice(client, connected(), std::string(237, 's').c_str()), E_INVALIDARG);
  EXPECT_TRUE(server.waitDone());
  EXPECT_EQ(server.received().back(), "");  // nothing sent
  EXPECT_EQ(CddmsTestPeer::setDevice(client, INVALID_SOCKET, "ABC"), E_INVALIDARG);
  EXPECT_EQ(CddmsTestPeer::setDevice(client, fresh(), nullptr), E_INVALIDARG);
}

TEST(ClientObject, Defaults) {
  Cddms c;
  EXPECT_EQ(c.getLastError(), 0);
  EXPECT_EQ(c.getConnectTimeOut(), 5500);
  EXPECT_EQ(c.getReadTimeOut(), 5500);
  EXPECT_EQ(c.getWriteTimeOut(), 5500);
  EXPECT_EQ(CddmsTestPeer::port(c), 5037);
  EXPECT_EQ(CddmsTestPeer::ownSocket(c), INVALID_SOCKET);
  // The setters keep zero and negative values as they are; it is the connect wait that gives them
  // a meaning.
  for (long v : {0L, -7L, 123456L}) {
    c.setConnectTimeOut(v);
    c.setReadTimeOut(v);
    c.setWriteTimeOut(v);
    EXPECT_EQ(c.getConnectTimeOut(), v);
    EXPECT_EQ(c.getReadTimeOut(), v);
    EXPECT_EQ(c.getWriteTimeOut(), v);
  }
}

TEST(ClientObject, TimeOutsBeyondIntTakeItsNearestEnd) {
  if (sizeof(long) <= sizeof(int)) GTEST_SKIP() << "long has the range of int here";
  // Out-of-range values are clamped, not cut to their low bits: LONG_MAX / 2 cut to a 32-bit int
  // would become -1, an almost immediate time-out in place of a very long one. INT_MIN is in range
  // and stays.
  struct {
    long given;
    long kept;
  } cases[] = {{LONG_MAX, INT_MAX}, {LONG_MIN, INT_MIN}, {LONG_MAX / 2, INT_MAX}, {INT_MIN, INT_MIN}};
  for (auto& c : cases) {
    Cddms client;
    client.setConnectTimeOut(c.given);
    client.setReadTimeOut(c.given);
    client.setWriteTimeOut(c.given);
    EXPECT_EQ(client.getConnectTimeOut(), c.kept) << c.given;
    EXPECT_EQ(client.getReadTimeOut(), c.kept) << c.given;
    EXPECT_EQ(client.getWriteTimeOut(), c.kept) << c.given;
    CddmsTestPeer::pointAt(client, closedPort());
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.open(c.given), INVALID_SOCKET);  // refused at once, whatever the limit
    // The text is dropped, but the call is needed: it ends the capture, and the next round could
    // not start its own without it.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.getConnectTimeOut(), c.kept) << c.given;
  }
}

TEST(ClientObject, InitRejectsBadHostAndPort) {
  Cddms c;
  testing::internal::CaptureStderr();
  CddmsTestPeer::init(c, "", 5037);
  EXPECT_EQ(c.getLastError(), E_INVALIDARG);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[-]fatal error:bad host!: ", 0), 0u);
  testing::internal::CaptureStderr();
  CddmsTestPeer::init(c, "127.0.0.1", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:bad port!: ", 0), 0u);
}

TEST(ClientObject, OnErrorWithoutMessage) {
  Cddms c;
  testing::internal::CaptureStderr();
  // A null message leaves out the colon and text that other failures print after "fatal error",
  // and the code is still recorded.
  CddmsTestPeer::onError(c, E_FAIL, nullptr);
  EXPECT_EQ(c.getLastError(), E_FAIL);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error!: ", 0), 0u);
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override { CddmsTestPeer::pointAt(client, peer.port); }
  // Declared before client, so it is destroyed after it, and its port is known by the time SetUp
  // runs.
  SilentListener peer;
  Cddms client;
};

TEST_F(OpenTest, OpenConnectsAndASecondOpenReplacesTheSocket) {
  // The count is taken with the fixture's listener already open, so later differences come from
  // the client's sockets alone.
  const int before = openFds();
  SOCKET first = client.open(1234);
  ASSERT_NE(first, INVALID_SOCKET);
  EXPECT_EQ(client.getConnectTimeOut(), 1234);
  SOCKET second = client.open(5500);
  ASSERT_NE(second, INVALID_SOCKET);
  EXPECT_EQ(openFds(), before + 1);  // the first one was closed
  client.close();
  client.close();  // closing twice does nothing
  EXPECT_EQ(openFds(), before);
  client.closeTempSocket(INVALID_SOCKET);
  client.close(INVALID_SOCKET);
}

TEST_F(OpenTest, FailedOpenKeepsTheTimeOutAndRecordsTheReason) {
  CddmsTestPeer::pointAt(client, closedPort());
  const int before = openFds();
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.open(777), INVALID_SOCKET);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.getConnectTimeOut(), 777);
  EXPECT_EQ(client.getLastError(), static_cast<int32_t>(0x8007274Du));
  // A failed open must close the socket it made, or each retry would leak a descriptor.
  EXPECT_EQ(openFds(), before);
  // A successful open resets the last error.
  CddmsTestPeer::pointAt(client, peer.port);
  EXPECT_NE(client.open(5500), INVALID_SOCKET);
  EXPECT_EQ(client.getLastError(), S_OK);
}

TEST_F(OpenTest, CopyingNeverSharesASocket) {
  const int before = openFds();
  {
    Cddms source;
    CddmsTestPeer::pointAt(source, peer.port);
    source.setReadTimeOut(42);
    ASSERT_NE(source.open(5500), INVALID_SOCKET);
    Cddms target;
    CddmsTestPeer::pointAt(target, peer.port);
    ASSERT_NE(target.open(5500), INVALID_SOCKET);
    // Settings and port are copied but the descriptor is not. If both objects held it, both
    // destructors would close it, and the second close could hit an unrelated descriptor that had
    // taken the same number.
    target = source;  // closes target's own socket, holds none afterwards
    EXPECT_EQ(CddmsTestPeer::ownSocket(target), INVALID_SOCKET);
    EXPECT_EQ(target.getReadTimeOut(), 42);
    EXPECT_EQ(CddmsTestPeer::port(target), peer.port);
    EXPECT_NE(CddmsTestPeer::ownSocket(source), INVALID_SOCKET);
    Cddms copy(source);
    EXPECT_EQ(CddmsTestPeer::ownSocket(copy), INVALID_SOCKET);
    // Two sockets were open before the assignment. Target's is closed and copy never had one, so
    // only source's remains.
    EXPECT_EQ(openFds(), before + 1);
  }
  EXPECT_EQ(openFds(), before);  // every socket closed exactly once
}
