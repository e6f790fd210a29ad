// e2e-devices: 0
// The connection core and the listing against Debian's real adb server,
// with no device attached.
#include <cstring>
#include <string>

#include "core/service.h"
#include "flat/flat.h"
#include "e2e_env.h"
#include "unit_fixture.h"

namespace {

class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    if (env.adb_port <= 0) GTEST_SKIP() << "run under tests/support/with_adb.sh";
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  }
  SOCKET fresh() {
    SOCKET s = client.getTempSocket();
    sockets.push_back(s);
    return s;
  }
  void TearDown() override {
    for (SOCKET s : sockets) client.closeTempSocket(s);
  }
  ddms::e2e::Env env;
  Cddms client;
  std::vector<SOCKET> sockets;
};

TEST_F(RealServer, EmptyListIsABadReplyLength) {
  char buffer[256];
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.getDevicesOnSocket(fresh(), buffer, sizeof buffer), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("[-]fatal error: bad reply length", 0), 0u);
  EXPECT_EQ(client.getLastError(), E_INVALIDARG);

  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.getDevices(buffer, sizeof buffer), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.getLastError(), E_INVALIDARG);
  EXPECT_EQ(CddmsTestPeer::ownSocket(client), INVALID_SOCKET);  // closed after the failure
}

TEST_F(RealServer, UnknownSerialIsRefused) {
  SOCKET s = fresh();
  ASSERT_EQ(ddms::openService(client, s, nullptr, 5500), S_OK);
  EXPECT_EQ(CddmsTestPeer::setDevice(client, s, "no-such-device"), E_ACCESSDENIED);
  EXPECT_EQ(client.getLastError(), S_OK);
}

TEST_F(RealServer, HostRequestThroughThePreambleIsAccepted) {
  SOCKET s = fresh();
  ASSERT_EQ(ddms::openService(client, s, nullptr, 5500), S_OK);
  EXPECT_EQ(ddms::exchange(s, "host:version", 64, E_ACCESSDENIED), S_OK);
  char reply[8];
  ASSERT_EQ(ddms::readFully(8, s, reply, 16500), 8);  // length-prefixed version: "0004" + hex
  EXPECT_EQ(std::string(reply, 4), "0004");
}

TEST_F(RealServer, RefusedHostRequest) {
  SOCKET s = fresh();
  ASSERT_EQ(ddms::openService(client, s, nullptr, 5500), S_OK);
  EXPECT_EQ(ddms::exchange(s, "host:no-such-request", 64, E_ACCESSDENIED), E_ACCESSDENIED);
}

TEST_F(RealServer, FlatListingWithoutDevices) {
  // The flat entry points are fixed to 5037; point their temporary object
  // at the private server through the test seam.
  static int port;
  port = env.adb_port;
  ddms::gPrepareFlatClient = [](Cddms& c) { CddmsTestPeer::pointAt(c, static_cast<uint16_t>(port)); };
  SOCKET s = DDMS_Open();
  char buffer[64];
  testing::internal::CaptureStderr();
  EXPECT_EQ(DDMS_GetDevices(s, 5500, buffer, sizeof buffer), -1);
  testing::internal::GetCapturedStderr();
  DDMS_Close(s);
  ddms::gPrepareFlatClient = nullptr;
}

}  // namespace
