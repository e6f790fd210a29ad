// Fixture for unit tests: a client object pointed at a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddms.h"
#include "scripted_server.h"
#include "test_peer.h"

#include "test_net.h"

namespace ddms_test {

// Open descriptors (handles on Windows) of this process, for leak accounting.
inline int openFds() { return net::openHandles(); }

// The framed transport request and the server's acceptance of it.
inline std::string transportRequest(const std::string& serial) { return lengthPrefixed("host:transport:" + serial); }

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override { CddmsTestPeer::pointAt(client, server.port()); }
  void TearDown() override {
    for (SOCKET s : sockets_) client.closeTempSocket(s);
  }
  // A fresh socket, closed at the end of the test.
  SOCKET fresh() {
    SOCKET s = client.getTempSocket();
    sockets_.push_back(s);
    return s;
  }
  // A fresh socket that the call under test takes over (not closed here).
  SOCKET handedOver() { return client.getTempSocket(); }
  // A script that starts with an accepted transport switch to `serial`.
  static Script onDevice(const std::string& serial) {
    return Script().expect(transportRequest(serial)).reply("OKAY");
  }
  // Waits for the server and fails the test with its errors.
  void expectServerDone(int ms = 5000) {
    EXPECT_TRUE(server.waitDone(ms));
    EXPECT_EQ(server.errors(), "");
  }

  ScriptedServer server;
  Cddms client;

 private:
  std::vector<SOCKET> sockets_;
};

}  // namespace ddms_test
