// The connection, the device switch and the device listing through the real
// ADB server with emulated devices attached (run under with_adb.sh).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddms.h"
#include "e2e_env.h"
#include "flat/flat.h"
#include "test_peer.h"

namespace {

using ddms::e2e::Env;

class RealServer : public ::testing::Test {
 protected:
  // The client must be pointed at the test server's port before a test makes its first call.
  void SetUp() override {
    DDMS_E2E_REQUIRE_ENV(env);
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  }
  void TearDown() override {
    for (SOCKET s : sockets_) client.closeTempSocket(s);
  }
  // The socket is recorded for TearDown, which also runs after a failed ASSERT has left the test
  // early, so tests never close these themselves.
  SOCKET fresh() {
    SOCKET s = client.getTempSocket();
    sockets_.push_back(s);
    return s;
  }
  // The listing as text, or "" after a failure.
  std::string listing(int result) const { return result < 0 ? std::string() : std::string(buffer, static_cast<size_t>(result)); }

  const Env env = Env::from_environment();
  Cddms client;
  char buffer[4096];

 private:
  std::vector<SOCKET> sockets_;
};

TEST_F(RealServer, ListsEveryAttachedDeviceOnline) {
  const std::string list = listing(client.getDevicesOnSocket(fresh(), buffer, sizeof buffer));
  for (const auto& d : env.devices) EXPECT_NE(list.find(d.serial + "\tdevice\n"), std::string::npos) << list;
  EXPECT_EQ(client.getLastError(), S_OK);

  // The library's own walk reads the server's text as it comes.
  std::string text = list;
  // The walk keeps its place in position between calls, so it must start at 0; a nonzero return
  // ends the loop.
  int position = 0;
  char serial[256];
  int found = 0;
  while (Cddms::getNextDevice(text.c_str(), &position, static_cast<int>(text.size()), serial) == 0) {
    EXPECT_NE(env.find(serial), nullptr) << serial;
    ++found;
  }
  // The count complements the lookup above: a serial returned twice would pass every find but make
  // found too large.
  EXPECT_EQ(found, static_cast<int>(env.devices.size()));
}

TEST_F(RealServer, OwnSocketListingAndAShortBuffer) {
  // getDevices is given no socket, unlike getDevicesOnSocket, so the client's own connection has
  // to be opened first.
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  const std::string whole = listing(client.getDevices(buffer, sizeof buffer));
  ASSERT_FALSE(whole.empty());
  client.close();
  // A buffer shorter than the list gets exactly its capacity.
  EXPECT_EQ(listing(client.getDevicesOnSocket(fresh(), buffer, 5)), whole.substr(0, 5));
}

TEST_F(RealServer, SwitchesToAnAttachedDeviceOnly) {
  SOCKET s = fresh();
  ASSERT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
  client.setSocketReadTimeOut(s, 5500);
  EXPECT_EQ(CddmsTestPeer::setDevice(client, s, env.devices.at(0).serial.c_str()), S_OK);

  // A second socket is needed because a successful switch ties the first one to its device, and
  // the ADB server then takes no more host requests on it.
  SOCKET other = fresh();
  ASSERT_EQ(CddmsTestPeer::connectToADB(client, other, 5500), S_OK);
  client.setSocketReadTimeOut(other, 5500);
  EXPECT_EQ(CddmsTestPeer::setDevice(client, other, "no-such-device"), E_ACCESSDENIED);
}

TEST_F(RealServer, FlatListing) {
  // Static, so the lambda below can use it without a capture; it is assigned separately so that
  // each run takes the current port.
  static uint16_t port;
  port = static_cast<uint16_t>(env.adb_port);
  ddms::gPrepareFlatClient = [](Cddms& c) { CddmsTestPeer::pointAt(c, port); };
  DDMS_SetReadTimeOut(2000);
  SOCKET s = DDMS_Open();
  ASSERT_NE(s, INVALID_SOCKET);
  // A negative result becomes an empty string in listing, so a failed call shows up in the final
  // search.
  const std::string list = listing(DDMS_GetDevices(s, 5500, buffer, sizeof buffer));
  DDMS_Close(s);
  DDMS_SetReadTimeOut(-1);
  // The hook is global and would otherwise go on redirecting flat clients in later tests of this
  // process.
  ddms::gPrepareFlatClient = nullptr;
  EXPECT_NE(list.find(env.devices.at(0).serial + "\tdevice"), std::string::npos) << list;
}

}  // namespace
