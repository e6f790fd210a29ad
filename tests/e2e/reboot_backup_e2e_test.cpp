// Reboot, backup and restore requests reaching the emulated device through
// the real ADB server, as its log of services shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire.h"
#include "e2e_fixture.h"
#include "test_peer.h"

namespace {

class DeviceCommandE2E : public ddms_test::E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    mark = device().log_mark();
  }
  bool logged(const std::string& service) const {
    return device().wait_for_log(
        [&](const nlohmann::json& j) { return j.value("kind", "") == "service" && j.value("service", "") == service; },
        5000, mark);
  }

  size_t mark = 0;
};

TEST_F(DeviceCommandE2E, RebootRequestsReachTheDevice) {
  ASSERT_EQ(client.reboot(fresh(), serial.c_str(), 5500), S_OK);
  EXPECT_TRUE(logged("reboot:"));
  ASSERT_EQ(client.rebootTo(fresh(), serial.c_str(), "bootloader", 5500), S_OK);
  EXPECT_TRUE(logged("reboot:bootloader"));
  ASSERT_EQ(client.rebootInTime(fresh(), serial.c_str(), 5500, 16500), S_OK);
  ASSERT_EQ(client.rebootToInTime(fresh(), serial.c_str(), "recovery", 5500, 16500), S_OK);
  EXPECT_TRUE(logged("reboot:recovery"));
  EXPECT_EQ(client.reboot(fresh(), "no-such-device", 5500), E_ACCESSDENIED);
}

TEST_F(DeviceCommandE2E, BackupOpensAnExchangeTheCallerCarriesOn) {
  const char* names[] = {"p1", "p2"};
  SOCKET s = fresh();
  ASSERT_EQ(client.backup(s, serial.c_str(), 1, 0, 2, 2, names), S_OK);
  EXPECT_TRUE(logged("backup:-apk:-nosystem:p1:p2"));
  ASSERT_EQ(client.backup(fresh(), serial.c_str(), 1, 1, 1, 1, names), S_OK);
  EXPECT_TRUE(logged("backup:-apk:-shared:-system:p1"));
  EXPECT_EQ(client.backup(fresh(), "no-such-device", 0, 0, 0, 1, names), E_ACCESSDENIED);
}

TEST_F(DeviceCommandE2E, BackupNamesNeverReachTheDevicesShellAsCommands) {
  // The device runs "bu backup" with the request's arguments through its
  // shell, each ":" made a blank: such names are refused before any traffic.
  for (const char* bad : {"x;touch /data/local/tmp/p", "$(reboot)", "app:-shared", "a b"}) {
    const char* names[] = {"com.example.app", bad};
    EXPECT_EQ(client.backup(fresh(), serial.c_str(), 0, 0, 0, 2, names), E_INVALIDARG) << bad;
  }
  const char* all[] = {"-all"};
  ASSERT_EQ(client.backup(fresh(), serial.c_str(), 0, 1, 0, 1, all), S_OK);
  EXPECT_TRUE(logged("backup:-shared:-all"));
  // Only the last one opened a service on the device.
  const auto services =
      device().log_entries_where([](const nlohmann::json& j) { return j.value("kind", "") == "service"; }, mark);
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services[0].value("service", ""), "backup:-shared:-all");
}

TEST_F(DeviceCommandE2E, RestoreConnectionCarriesTheCallersData) {
  SOCKET s = client.getTempSocket();
  ASSERT_EQ(client.restore(s, serial.c_str()), S_OK);
  EXPECT_TRUE(logged("restore:"));
  const std::string data(10000, 'r');
  EXPECT_EQ(ddms::writeBytes(s, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  client.closeTempSocket(s);
  EXPECT_TRUE(device().wait_for_log(
      [&](const nlohmann::json& j) {
        return j.value("kind", "") == "stream_closed" && j.value("service", "") == "restore:" &&
               j.value("bytes_from_client", int64_t(-1)) == int64_t(data.size());
      },
      5000, mark));
  EXPECT_EQ(client.restore(fresh(), "no-such-device"), E_ACCESSDENIED);
}

}  // namespace
