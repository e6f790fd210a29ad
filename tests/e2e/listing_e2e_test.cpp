// e2e-devices: 2
// The listing, the walk and the device switch through the real adb server
// with two emulated devices attached.
#include <set>
#include <string>

#include "core/service.h"
#include "flat/flat.h"
#include "e2e_fixture.h"
#include "unit_fixture.h"

namespace {

class Listing : public ddms_test::E2eTest {};

TEST_F(Listing, ListsEveryEmulatedDeviceOnlineAndTheWalkFindsThem) {
  char list[8192];
  const int n = client.getDevicesOnSocket(fresh(), list, sizeof list - 1);
  ASSERT_GT(n, 0);
  list[n] = '\0';
  std::set<std::string> seen;
  int position = 0;
  char serial[8192];
  int state;
  while ((state = Cddms::getNextDevice(list, &position, n, serial)) >= 0) {
    EXPECT_EQ(state, 0) << serial;
    seen.insert(serial);
  }
  EXPECT_EQ(position, -1);
  std::set<std::string> expected;
  for (auto& d : env.devices) expected.insert(d.serial);
  EXPECT_EQ(seen, expected);
}

TEST_F(Listing, ObjectSocketListingAfterOpen) {
  char list[8192];
  ASSERT_NE(client.open(5500), INVALID_SOCKET);
  const int n = client.getDevices(list, sizeof list);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(list, static_cast<size_t>(n)).find(env.devices[0].serial + "\tdevice\n"), std::string::npos);
}

TEST_F(Listing, FlatListing) {
  static int port;
  port = env.adb_port;
  ddms::gPrepareFlatClient = [](Cddms& c) { CddmsTestPeer::pointAt(c, static_cast<uint16_t>(port)); };
  SOCKET s = DDMS_Open();
  char list[8192];
  const int n = DDMS_GetDevices(s, 5500, list, sizeof list);
  DDMS_Close(s);
  ddms::gPrepareFlatClient = nullptr;
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(list, static_cast<size_t>(n)).find(env.devices[1].serial), std::string::npos);
}

TEST_F(Listing, TransportToTheEmulatedDeviceIsAcceptedAndAnUnknownSerialRefused) {
  SOCKET s = fresh();
  ASSERT_EQ(ddms::openService(client, s, env.devices[0].serial.c_str(), 5500), S_OK);
  SOCKET t = fresh();
  EXPECT_EQ(ddms::openService(client, t, "127.0.0.1:1", 5500), E_ACCESSDENIED);
  EXPECT_EQ(client.getLastError(), S_OK);
}

}  // namespace
