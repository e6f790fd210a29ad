// e2e-devices: 2
// The new interface's core through the real adb server with two emulated
// devices: the server found through the environment, selection by serial,
// the server's own failure texts as codes, raw device streams, features.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ddms/ddms.hpp"
#include "e2e_env.h"

namespace {

class ApiCore : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env.adb_port).value(); }
  ddms::e2e::Env env;
};

TEST_F(ApiCore, FindsTheServerThroughTheEnvironmentAsAdbDoes) {
  // with_adb.sh exports ANDROID_ADB_SERVER_PORT for the adb client; the
  // library reads the same variable.
  ASSERT_EQ(std::getenv("ANDROID_ADB_SERVER_PORT"), std::to_string(env.adb_port));
  auto c = ddms::Client::open().value();
  EXPECT_EQ(c.server(), "127.0.0.1:" + std::to_string(env.adb_port));
  auto v = c.hostQuery("host:version");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->size(), 4u);
  auto byName = ddms::Client::open("localhost", env.adb_port).value();
  EXPECT_TRUE(byName.hostQuery("host:version")) << byName.hostQuery("host:version").error().message;
}

TEST_F(ApiCore, SelectionFailuresCarryTheServersText) {
  auto c = client();
  auto missing = c.openService(ddms::Device::serial("no-such-device"), "shell:true");
  EXPECT_EQ(missing.error().code, DDMS_E_DEVICE_NOT_FOUND);
  EXPECT_EQ(missing.error().message, "device 'no-such-device' not found");
  // An unknown transport id is as missing as an unknown serial, in the C
  // selection as in the C++ one.
  auto noId = c.openService(ddms::Device::transportId(987654), "shell:true");
  EXPECT_EQ(noId.error().code, DDMS_E_DEVICE_NOT_FOUND) << noId.error().message;
  EXPECT_EQ(noId.error().message, "no device with transport id '987654'");
  ddms_device byId = DDMS_DEVICE_INIT;
  byId.kind = DDMS_DEVICE_TRANSPORT_ID;
  byId.transport_id = 987654;
  char* state = nullptr;
  EXPECT_EQ(ddms_device_state(c.handle(), &byId, &state, nullptr), DDMS_E_DEVICE_NOT_FOUND);
  ddms_free(state);
  // Two devices attached: "the only device" is ambiguous.
  auto ambiguous = c.openService(ddms::Device::any(), "shell:true");
  EXPECT_EQ(ambiguous.error().code, DDMS_E_MORE_THAN_ONE_DEVICE) << ambiguous.error().message;
  EXPECT_NE(ambiguous.error().message.find("more than one"), std::string::npos);
  // No USB device at all.
  auto usb = c.openService(ddms::Device::usb(), "shell:true");
  EXPECT_EQ(usb.error().code, DDMS_E_DEVICE_NOT_FOUND) << usb.error().message;
}

TEST_F(ApiCore, StreamsADeviceServiceOfEachDeviceBySerial) {
  auto c = client();
  for (const auto& d : env.devices) {
    auto s = c.openService(ddms::Device::serial(d.serial), "shell:echo $DDMS_EMU_ROOT");
    ASSERT_TRUE(s) << s.error().message;
    auto out = s->readAll(std::chrono::seconds(10));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, d.root + "\n");
  }
}

TEST_F(ApiCore, QueriesAboutADeviceUseItsHostPrefix) {
  auto c = client();
  const auto& d = env.devices.at(0);
  auto state = c.hostQuery(ddms::Device::serial(d.serial), "get-state");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, "device");
  auto f = c.features(ddms::Device::serial(d.serial));
  ASSERT_TRUE(f) << f.error().message;
  auto again = c.features(ddms::Device::serial(d.serial), true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*f, *again);
}

}  // namespace
