// Helpers of the end-to-end tests that drive the new interface.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ddms/ddms.hpp"
#include "e2e_env.h"

namespace ddms::e2e {

// Gives DEVICE the config CONFIG and attaches it to the server again, so
// that the banner the server reads when it connects carries what CONFIG
// says (no features for an old device, say). Succeeds once the server
// has the device back online.
inline ::testing::AssertionResult reattach(ddms::Client& client, const Device& device, const std::string& config) {
  if (!device.set_config(config)) return ::testing::AssertionFailure() << "cannot write the config of " << device.serial;
  (void)client.hostQuery("host:disconnect:" + device.serial);
  auto connected = client.hostQuery("host:connect:" + device.serial);
  if (!connected) return ::testing::AssertionFailure() << "reconnecting " << device.serial << ": " << connected.error().message;
  const bool online = Device::poll_until(20000, [&] {
    auto s = client.hostQuery(ddms::Device::serial(device.serial), "get-state");
    return s && *s == "device";
  });
  if (!online) return ::testing::AssertionFailure() << device.serial << " did not come back";
  return ::testing::AssertionSuccess();
}

}  // namespace ddms::e2e
