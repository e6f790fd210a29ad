// A device on a second server at another address (127.0.0.2, see run.sh):
// one client per server, each server named by address, by host name, as an
// IPv6 literal and through the adb client's environment variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ddms/ddms.hpp"
#include "e2e_env.h"

namespace {

std::vector<std::string> serials(ddms::Client& c) {
  std::vector<std::string> out;
  auto list = ddms::devices(c);
  EXPECT_TRUE(list) << list.error().message;
  if (list)
    for (const auto& d : *list) out.push_back(d.serial);
  return out;
}

class SecondServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    port = std::atoi(ddms::e2e::env_or("DDMS_SECOND_PORT", "0").c_str());
    serial = ddms::e2e::env_or("DDMS_SECOND_SERIAL");
    if (port == 0) GTEST_SKIP() << "run under tests/e2e/netns/run.sh";
  }
  ddms::e2e::Env env;
  int port = 0;
  std::string serial;
};

TEST_F(SecondServer, EachClientSeesItsOwnServersDevices) {
  auto first = ddms::Client::open("127.0.0.1", env.adb_port).value();
  EXPECT_EQ(serials(first), std::vector<std::string>{env.devices[0].serial});
  for (const char* host : {"127.0.0.2", "localhost", "::1", "[::1]"}) {
    auto second = ddms::Client::open(host, port).value();
    EXPECT_EQ(serials(second), std::vector<std::string>{serial}) << host << " -> " << second.server();
  }
  auto second = ddms::Client::open("127.0.0.2", port).value();
  EXPECT_EQ(second.server(), "127.0.0.2:" + std::to_string(port));
  EXPECT_EQ(ddms::getState(second, ddms::Device::serial(serial)).value_or(""), "device");
  // The first server's device is not known to the second.
  EXPECT_EQ(ddms::getState(second, ddms::Device::serial(env.devices[0].serial)).error().code,
            DDMS_E_DEVICE_NOT_FOUND);
}

TEST_F(SecondServer, TheEnvironmentNamesTheServerAsForTheAdbClient) {
  const std::string p = std::to_string(port);
  ASSERT_EQ(setenv("ANDROID_ADB_SERVER_ADDRESS", "127.0.0.2", 1), 0);
  ASSERT_EQ(setenv("ANDROID_ADB_SERVER_PORT", p.c_str(), 1), 0);
  {
    auto c = ddms::Client::open().value();
    EXPECT_EQ(c.server(), "127.0.0.2:" + p);
    EXPECT_EQ(serials(c), std::vector<std::string>{serial});
  }
  ASSERT_EQ(setenv("ADB_SERVER_SOCKET", ("tcp:127.0.0.2:" + p).c_str(), 1), 0);
  ASSERT_EQ(setenv("ANDROID_ADB_SERVER_PORT", std::to_string(env.adb_port).c_str(), 1), 0);
  {
    auto c = ddms::Client::open().value();  // ADB_SERVER_SOCKET wins
    EXPECT_EQ(serials(c), std::vector<std::string>{serial});
  }
  // Explicit options win over the environment.
  auto c = ddms::Client::open("127.0.0.1", env.adb_port).value();
  EXPECT_EQ(serials(c), std::vector<std::string>{env.devices[0].serial});
  unsetenv("ADB_SERVER_SOCKET");
  unsetenv("ANDROID_ADB_SERVER_ADDRESS");
}

}  // namespace
