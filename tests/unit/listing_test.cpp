// Device listing on the caller's socket and on the object's own, and the
// flat entry points that wrap it.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flat/flat.h"
#include "unit_fixture.h"
#include "wire/framing.h"

using namespace ddms_test;

namespace {

const std::string kRequest = "000chost:devices";
const std::string kList = "emulator-5554\tdevice\n0123456789\toffline\n";  // 40 bytes

std::string listReply(const std::string& list) { return "OKAY" + lengthPrefixed(list); }

}  // namespace

TEST(ReplyLength, Hexadecimal) {
  struct {
    const char* digits;
    long value;
  } cases[] = {{"001a", 26}, {"001A", 26}, {"0000", 0}, {"zzzz", 0}, {"ffff", 65535}, {"-001", -1}};
  for (auto& c : cases) EXPECT_EQ(ddms::parseReplyLength(c.digits), c.value) << c.digits;
}

class ListingTest : public ScriptedTest {
 protected:
  int list(SOCKET s, int capacity = 256) { return client.getDevicesOnSocket(s, buffer, capacity); }
  // Lists with stderr captured; returns what was printed.
  std::string listQuietly(SOCKET s, int* result, int capacity = 256) {
    testing::internal::CaptureStderr();
    *result = list(s, capacity);
    return testing::internal::GetCapturedStderr();
  }
  char buffer[512];
};

TEST_F(ListingTest, StoresTheListWithoutATerminator) {
  std::memset(buffer, '#', sizeof buffer);
  server.add(Script().expect(kRequest).reply(listReply(kList)).close());
  EXPECT_EQ(list(fresh()), 40);
  EXPECT_EQ(std::string(buffer, 40), kList);
  EXPECT_EQ(buffer[40], '#');
  expectServerDone();
}

TEST_F(ListingTest, ListLongerThanCapacityYieldsExactlyCapacity) {
  std::memset(buffer, '#', sizeof buffer);
  server.add(Script().expect(kRequest).reply(listReply(kList)).drain(500));
  EXPECT_EQ(list(fresh(), 10), 10);
  EXPECT_EQ(std::string(buffer, 11), kList.substr(0, 10) + "#");
}

TEST_F(ListingTest, Failures) {
  struct {
    std::string reply;
    int32_t code;
    const char* line;
  } cases[] = {
      {"OKAY0000", E_INVALIDARG, "[-]fatal error: bad reply length: "},
      {"OKAYzz00", E_INVALIDARG, "[-]fatal error: bad reply length: "},
      {"FAIL0004nope", E_ACCESSDENIED, "[-]fatal error: not okay in getDevices: "},
      {"OK", DDMS_E_TRANSPORT, "[-]fatal error:read response header failed: "},
      {"OKAY00", DDMS_E_TRANSPORT, "[-]fatal error:read response length failed: "},
      {"OKAY0028emulator", DDMS_E_TRANSPORT, "[-]fatal error:read data failed: "},
  };
  for (auto& c : cases) {
    std::memset(buffer, '#', sizeof buffer);
    server.add(Script().expect(kRequest).reply(c.reply).close());
    SOCKET s = fresh();
    int r;
    std::string err = listQuietly(s, &r);
    EXPECT_EQ(r, -1) << c.reply;
    EXPECT_EQ(client.getLastError(), c.code) << c.reply;
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    if (c.code != DDMS_E_TRANSPORT) {
      EXPECT_EQ(buffer[0], '#');  // untouched before the list
    }
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ListingTest, ArgumentsAreCheckedBeforeAnyTraffic) {
  int r;
  EXPECT_EQ(listQuietly(fresh(), &r, 0).rfind("[-]fatal error!", 0), 0u);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(client.getLastError(), E_INVALIDARG);
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.getDevicesOnSocket(fresh(), nullptr, 256), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error!", 0), 0u);
  Cddms other;
  EXPECT_EQ(other.getDevicesOnSocket(INVALID_SOCKET, buffer, 256), -1);
  EXPECT_EQ(other.getLastError(), S_OK);  // silent
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(ListingTest, GathersUpToThreePieces) {
  server.add(Script().expect(kRequest).reply("OKAY0028").reply(kList.substr(0, 20)).stall(50).reply(kList.substr(20)));
  EXPECT_EQ(list(fresh()), 40);
  EXPECT_EQ(std::string(buffer, 40), kList);
}

TEST_F(ListingTest, AppliesTheObjectsPositiveTimeOuts) {
  server.add(Script().expect(kRequest).reply(listReply(kList)).close());
  client.setReadTimeOut(700);
  client.setWriteTimeOut(0);  // 0 or less leaves the socket's own
  SOCKET s = fresh();
  EXPECT_EQ(list(s), 40);
  EXPECT_EQ(net::receiveTimeOutMs(s), 700);
  EXPECT_EQ(net::sendTimeOutMs(s), 0);
}

TEST_F(ListingTest, WithoutAServerTheConnectLineThenTheSendLine) {
  CddmsTestPeer::pointAt(client, net::closedPort());
  int r;
  std::string err = listQuietly(fresh(), &r);
  EXPECT_EQ(r, -1);
  EXPECT_NE(err.find("[-]fatal error:connect failed!"), std::string::npos) << err;
  EXPECT_NE(err.find("[-]fatal error:send failed"), std::string::npos) << err;
  EXPECT_EQ(client.getLastError(), DDMS_E_TRANSPORT);
}

class OwnSocketListingTest : public ScriptedTest {
 protected:
  char buffer[512];
};

TEST_F(OwnSocketListingTest, NeedsOpenFirstAndReplacesTheSocket) {
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), -1);  // no socket: silent
  EXPECT_EQ(client.getLastError(), S_OK);
  server.add(Script().holdOpen(300));  // the connection of open()
  server.add(Script().expect(kRequest).reply(listReply(kList)).holdOpen(300));
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), 40);
  EXPECT_EQ(std::string(buffer, 40), kList);
  EXPECT_NE(CddmsTestPeer::ownSocket(client), INVALID_SOCKET);
  client.close();
  expectServerDone();
}

TEST_F(OwnSocketListingTest, OneReceiveOnlyAndAFailureClosesTheSocket) {
  server.add(Script().holdOpen(300));
  server.add(Script().expect(kRequest).reply("OKAY0028").reply(kList.substr(0, 20)).stall(500).reply(kList.substr(20)));
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error:read data failed", 0), 0u);
  EXPECT_EQ(CddmsTestPeer::ownSocket(client), INVALID_SOCKET);
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), -1);  // silent until the next open
}

TEST_F(OwnSocketListingTest, AppliesTheObjectsTimeOutsToo) {
  server.add(Script().holdOpen(300));
  server.add(Script().expect(kRequest).reply(listReply(kList)).holdOpen(300));
  client.setReadTimeOut(900);
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), 40);
  EXPECT_EQ(net::receiveTimeOutMs(CddmsTestPeer::ownSocket(client)), 900);
}

class FlatTest : public ScriptedTest {
 protected:
  static uint16_t sPort;
  void SetUp() override {
    ScriptedTest::SetUp();
    sPort = server.port();
    ddms::gPrepareFlatClient = [](Cddms& c) { CddmsTestPeer::pointAt(c, sPort); };
  }
  void TearDown() override {
    ddms::gPrepareFlatClient = nullptr;
    DDMS_SetReadTimeOut(-1);
    DDMS_SetWriteTimeOut(-1);
    ScriptedTest::TearDown();
  }
  char buffer[256];
};
uint16_t FlatTest::sPort = 0;

TEST_F(FlatTest, ProcessWideTimeOuts) {
  struct {
    int read, write, expectRead, expectWrite;
  } cases[] = {{-1, -1, 5500, 5500}, {700, -1, 700, 5500}, {-1, 0, 5500, 0}, {-7, 300, 0, 300}};
  for (auto& c : cases) {
    server.add(Script().expect(kRequest).reply(listReply(kList)).close());
    DDMS_SetReadTimeOut(c.read);
    DDMS_SetWriteTimeOut(c.write);
    SOCKET s = DDMS_Open();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(DDMS_GetDevices(s, 5500, buffer, sizeof buffer), 40);
    EXPECT_EQ(net::receiveTimeOutMs(s), c.expectRead) << c.read;
    EXPECT_EQ(net::sendTimeOutMs(s), c.expectWrite) << c.write;
    DDMS_Close(s);
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(FlatTest, ProcessWideTimeOutsMayChangeWhileListingsRun) {
  // Setters and listings on many threads at once (ThreadSanitizer watches
  // the two settings); a listing on INVALID_SOCKET reads them and stops.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          DDMS_SetReadTimeOut(t * 1000 + i);
          DDMS_SetWriteTimeOut(i % 2 ? -1 : i);
        } else {
          char list[16];
          if (DDMS_GetDevices(INVALID_SOCKET, 5500, list, sizeof list) != -1) ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FlatTest, FailuresAndTheOtherExports) {
  EXPECT_EQ(DDMS_GetDevices(INVALID_SOCKET, 5500, buffer, sizeof buffer), -1);
  server.add(Script().expect(kRequest).reply("OKAY0000").close());
  const int before = openFds();
  SOCKET s = DDMS_Open();
  testing::internal::CaptureStderr();
  EXPECT_EQ(DDMS_GetDevices(s, 5500, buffer, sizeof buffer), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error: bad reply length", 0), 0u);
  DDMS_Close(s);
  DDMS_Close(INVALID_SOCKET);
  server.waitDone();
  EXPECT_EQ(openFds(), before);
  EXPECT_EQ(fnddms(), 42);
  EXPECT_EQ(nddms, 0);
}
