// Host services through the real ADB server: waiting for a device, port
// forwarding and host commands.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "test_peer.h"

extern char** environ;

namespace {

uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

int connectTo(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

// A one-connection echo server on the host: what the device's tcp: service
// reaches through the forwarding.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      char b[65536];
      ssize_t n;
      while ((n = ::recv(c, b, sizeof b, 0)) > 0)
        if (::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      ::close(c);
    });
  }
  ~EchoServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class HostE2E : public ::testing::Test {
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
  int adb(const std::string& args) {
    const std::string line = "timeout 20 adb -P " + std::to_string(env.adb_port) + " " + args + " >/dev/null 2>&1";
    return std::system(line.c_str());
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

  ddms::e2e::Env env;
  Cddms client;
  std::string serial;
  std::vector<SOCKET> sockets;
};

TEST_F(HostE2E, WaitForAnOnlineDevice) {
  EXPECT_EQ(client.waitforDevice(client.getTempSocket(), serial.c_str(), 0), S_OK);
}

TEST_F(HostE2E, WaitOutlastsADetachedDevice) {
  ASSERT_EQ(adb("disconnect " + serial), 0);
  ASSERT_TRUE(ddms::e2e::Device::poll_until(5000, [&] { return listing().find(serial) == std::string::npos; }));
  std::thread reattach([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    adb("connect " + serial);
  });
  testing::internal::CaptureStderr();  // failed polls print their reasons
  const long r = client.waitforDevice(client.getTempSocket(), serial.c_str(), 0);
  testing::internal::GetCapturedStderr();
  reattach.join();
  EXPECT_EQ(r, S_OK);
  EXPECT_NE(listing().find(serial + "\tdevice"), std::string::npos);
}

TEST_F(HostE2E, TcpForwardCarriesTrafficUntilRemoved) {
  EchoServer echo;
  const uint16_t hostPort = freePort();
  ASSERT_EQ(client.tcpForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);
  // The same forwarding again is accepted as well.
  EXPECT_EQ(client.tcpForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);

  int c = connectTo(hostPort);
  ASSERT_GE(c, 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  std::thread sender([&] {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(c, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  std::string got;
  char b[65536];
  while (got.size() < data.size()) {
    ssize_t n = ::recv(c, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  sender.join();
  ::close(c);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  EXPECT_EQ(client.tcpKillForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), S_OK);
  EXPECT_TRUE(ddms::e2e::Device::poll_until(3000, [&] {
    int s = connectTo(hostPort);
    if (s >= 0) ::close(s);
    return s < 0;
  }));
  // Nothing left to remove: the server refuses.
  EXPECT_EQ(client.tcpKillForward(fresh(), serial.c_str(), hostPort, echo.port(), 5500), E_INVALIDARG);
}

TEST_F(HostE2E, RefusedForwardings) {
  const uint16_t hostPort = freePort();
  EXPECT_EQ(client.tcpForward(fresh(), "no-such-device", hostPort, 80, 5500), E_INVALIDARG);
  // This server knows no UDP forwarding.
  EXPECT_EQ(client.udpForward(fresh(), serial.c_str(), hostPort, 80, 5500), E_INVALIDARG);
  EXPECT_EQ(client.udpKillForward(fresh(), serial.c_str(), hostPort, 80, 5500), E_INVALIDARG);
  EXPECT_EQ(client.killserver(fresh(), "host:no-such-command"), E_ACCESSDENIED);
}

TEST(ServerControl, KillStopsTheServer) {
  // A private server of its own, so the shared one survives.
  const uint16_t port = freePort();
  const std::string portText = std::to_string(port);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"adb", "-P", portText.c_str(), "nodaemon", "server", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "adb", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  auto exited = [&](int ms) {
    return ddms::e2e::Device::poll_until(ms, [&] { return waitpid(pid, nullptr, WNOHANG) == pid; });
  };
  const bool listening = ddms::e2e::Device::poll_until(10000, [&] {
    int s = connectTo(port);
    if (s >= 0) ::close(s);
    return s >= 0;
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
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(listening);
}

}  // namespace
