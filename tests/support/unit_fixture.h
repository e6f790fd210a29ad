// Fixture for unit tests: a client object pointed at a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ddms.h"
#include "scripted_server.h"
#include "test_peer.h"

#include "test_net.h"

#ifndef _WIN32
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <cstdlib>
#endif

namespace ddms_test {

// Open descriptors (handles on Windows) of this process, for leak accounting.
inline int openFds() { return net::openHandles(); }

// Open descriptors of this process that are not the scripted server's own:
// sockets whose local port is serverPort (its listener and the connections
// it accepted) are left out, so the count is the test's and the library's.
inline int clientFds(uint16_t serverPort) {
#ifdef _WIN32
  (void)serverPort;
  return 0;
#else
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    struct stat st;
    // One that is gone by now was closed by the server's thread mid-scan.
    if (fstat(fd, &st) != 0) continue;
    if (S_ISSOCK(st.st_mode)) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
          ntohs(a.sin_port) == serverPort)
        continue;
    }
    ++n;
  }
  closedir(d);
  return n;
#endif
}

// The framed transport request and the server's acceptance of it.
inline std::string transportRequest(const std::string& serial) { return lengthPrefixed("host:transport:" + serial); }

class ScriptedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CddmsTestPeer::pointAt(client, server.port());
    fdsAtStart_ = clientFds(server.port());
  }
  // Every descriptor that the test or the library opened is closed by now:
  // the test's sockets here, the object's own socket by close() (as its
  // destructor would), and whatever the library made by the library itself.
  void TearDown() override {
    for (SOCKET s : sockets_) client.closeTempSocket(s);
    client.close();
    EXPECT_EQ(clientFds(server.port()), fdsAtStart_) << "a descriptor was left open";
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
  int fdsAtStart_ = 0;
};

}  // namespace ddms_test
