// Host services through the real ADB server: waiting for a device, port
// forwarding and host commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"
#include "host_process.h"
#include "test_net.h"
#include "test_peer.h"

namespace {

namespace net = ddms_test::net;

// The nth port of this test's own network namespace; a test that needs one
// is skipped on the shared loopback.
#define PRIVATE_PORT(var, n)                                                        \
  const uint16_t var = net::privatePort(n);                                        \
  if (var == 0) GTEST_SKIP() << "needs a private network namespace for a port of its own"

net::Fd connectTo(uint16_t port) { return net::connectTo(port, 10000); }

bool hostRequest(uint16_t port, const std::string& request) {
  net::Fd s = connectTo(port);
  if (s == net::kNoFd) return false;
  char head[5];
  std::snprintf(head, sizeof head, "%04zx", request.size());
  const std::string frame = head + request;
  char status[4];
  const bool accepted = net::sendSome(s, frame.data(), frame.size()) == static_cast<long>(frame.size()) &&
                        net::recvSome(s, status, sizeof status) == 4 && std::memcmp(status, "OKAY", 4) == 0;
  net::closeFd(s);
  return accepted;
}

// A one-connection echo server on the host: what the device's tcp: service
// reaches through the forwarding.
class EchoServer {
 public:
  EchoServer() {
    listener_ = net::listenLoopback(4);
    port_ = net::localPort(listener_);
    thread_ = std::thread([this] {
      net::PollFd p{listener_, POLLIN, 0};
      if (net::pollFds(&p, 1, 20000) <= 0 || stop_) return;
      net::Fd c = ::accept(listener_, nullptr, nullptr);
      if (c == net::kNoFd) return;
      char b[65536];
      long n;
      while ((n = net::recvSome(c, b, sizeof b)) > 0)
        if (net::sendSome(c, b, static_cast<size_t>(n)) != n) break;
      net::closeFd(c);
    });
  }
  ~EchoServer() {
    // A connection of our own ends the wait where nobody connected.
    stop_ = true;
    net::closeFd(connectTo(port_));
    thread_.join();
    net::closeFd(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  net::Fd listener_ = net::kNoFd;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class HostE2E : public ddms_test::E2eTest {
 protected:
  // A host request to the server on a plain socket, as the adb tool sends
  // it: true when the server accepts it.
  bool hostRequest(const std::string& request) {
    return ::hostRequest(static_cast<uint16_t>(env.adb_port), request);
  }
  // The device list as the server sends it now, terminated for the walk.
  std::string listing() {
    static char list[8192];
    int n;
    {
      testing::internal::CaptureStderr();  // an empty list is reported as a failure
      n = client.getDevicesOnSocket(fresh(), list, sizeof list - 1);
      testing::internal::GetCapturedStderr();
    }
    return n > 0 ? std::string(list, static_cast<size_t>(n)) : std::string();
  }

};

TEST_F(HostE2E, WaitForAnOnlineDevice) {
  EXPECT_EQ(client.waitforDevice(client.getTempSocket(), serial.c_str(), 0), S_OK);
}

TEST_F(HostE2E, WaitOutlastsADetachedDevice) {
  ASSERT_TRUE(hostRequest("host:disconnect:" + serial));
  ASSERT_TRUE(ddms::e2e::Device::poll_until(5000, [&] { return listing().find(serial) == std::string::npos; }));
  std::thread reattach([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    hostRequest("host:connect:" + serial);
  });
  testing::internal::CaptureStderr();  // failed polls print their reasons
  const long r = client.waitforDevice(client.getTempSocket(), serial.c_str(), 0);
  testing::internal::GetCapturedStderr();
  reattach.join();
  EXPECT_EQ(r, S_OK);
  EXPECT_NE(listing().find(serial + "\tdevice"), std::string::npos);
}

TEST_F(HostE2E, TcpForwardCarriesTrafficUntilRemoved) {
  PRIVATE_PORT(hostPort, 10);
  EchoServer echo;
  ASSERT_EQ(client.tcpForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);
  // The same forwarding again is accepted as well.
  EXPECT_EQ(client.tcpForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);

  net::Fd c = connectTo(hostPort);
  ASSERT_NE(c, net::kNoFd);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  std::thread sender([&] {
    size_t sent = 0;
    while (sent < data.size()) {
      long n = net::sendSome(c, data.data() + sent, data.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string got;
  char b[65536];
  while (got.size() < data.size()) {
    long n = net::recvSome(c, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  sender.join();
  net::closeFd(c);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  EXPECT_EQ(client.tcpKillForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);
  EXPECT_TRUE(ddms::e2e::Device::poll_until(3000, [&] {
    net::Fd s = connectTo(hostPort);
    net::closeFd(s);
    return s == net::kNoFd;
  }));
  // Nothing left to remove: the server refuses.
  EXPECT_EQ(client.tcpKillForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), E_INVALIDARG);
}

TEST_F(HostE2E, RefusedForwardings) {
  // Refused before anything binds: a port held bound by this process serves.
  const uint16_t hostPort = net::closedPort();
  EXPECT_EQ(client.tcpForward(fresh(), "no-such-device", hostPort, 80, 5500), E_INVALIDARG);
  // This server knows no UDP forwarding.
  EXPECT_EQ(client.udpForward(fresh(), serial.c_str(), hostPort, 80, 5500), E_INVALIDARG);
  EXPECT_EQ(client.udpKillForward(fresh(), serial.c_str(), hostPort, 80, 5500), E_INVALIDARG);
  EXPECT_EQ(client.killserver(fresh(), "host:no-such-command"), E_ACCESSDENIED);
}

TEST(ServerControl, KillStopsTheServer) {
  // A private server of its own, so the shared one survives.
  PRIVATE_PORT(port, 12);
  const std::string portText = std::to_string(port);
  ddms_test::HostProcess server;
  ASSERT_TRUE(server.start({"adb", "-P", portText, "nodaemon", "server"}));
  // The port closing tells that the server has gone: a Windows test program
  // under Wine cannot wait for a Linux process.
  auto exited = [&](int ms) {
    return ddms::e2e::Device::poll_until(ms, [&] {
      net::Fd s = connectTo(port);
      net::closeFd(s);
      return s == net::kNoFd;
    });
  };
  const bool listening = ddms::e2e::Device::poll_until(10000, [&] {
    net::Fd s = connectTo(port);
    net::closeFd(s);
    return s != net::kNoFd;
  });
  bool stopped = false;
  if (listening) {
    Cddms client;
    CddmsTestPeer::pointAt(client, port);
    SOCKET s = client.getTempSocket();
    EXPECT_EQ(client.killserver(s, "host:kill"), S_OK);
    client.closeTempSocket(s);
    stopped = exited(10000);
    EXPECT_TRUE(stopped);
    // With the server gone the command still succeeds; the reason stays.
    s = client.getTempSocket();
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.killserver(s, "host:kill"), S_OK);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(client.getLastError(), static_cast<int32_t>(0x8007274Du));
    client.closeTempSocket(s);
  }
  if (!stopped) {
    hostRequest(port, "host:kill");  // the way that reaches it from Wine too
    server.kill();
  }
  ASSERT_TRUE(listening);
}

}  // namespace
