// Fixture for end-to-end tests run under with_adb.sh: a client object
// pointed at the private adb server, the first emulated device's serial,
// and fresh sockets that are closed at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddms.h"
#include "e2e_env.h"
#include "test_peer.h"

namespace ddms_test {

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
    serial = env.devices.at(0).serial;
  }
  void TearDown() override {
    for (SOCKET s : sockets) client.closeTempSocket(s);
  }
  SOCKET fresh() {
    sockets.push_back(client.getTempSocket());
    return sockets.back();
  }
  const ddms::e2e::Device& device() const { return env.devices.at(0); }

  ddms::e2e::Env env;
  Cddms client;
  std::string serial;
  std::vector<SOCKET> sockets;
};

}  // namespace ddms_test
