// Fixture for unit tests: a client object pointed at a scripted server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/wire.h"
#include "ddms.h"
#include "scripted_server.h"
#include "test_peer.h"

#include "test_net.h"

#ifndef _WIN32
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace ddms_test {

// Open descriptors (handles on Windows) of this process, for leak accounting.
inline int openFds() { return net::openHandles(); }

// Open descriptors of this process that are not the scripted server's own:
// sockets whose local port is serverPort (its listener and the connections
// it accepted) are left out, so the count is the test's and the library's.
// Read from /proc alone, without a call on any descriptor: the server's
// thread may be closing its own meanwhile.
inline int clientFds(uint16_t serverPort) {
#ifdef _WIN32
  (void)serverPort;
  return 0;
#else
  // Inodes of the TCP sockets bound to the server's port.
  std::vector<std::string> serverInodes;
  if (FILE* f = std::fopen("/proc/net/tcp", "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      unsigned port = 0;
      char inode[32];
      // "  0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 12345 ..."
      if (std::sscanf(line, " %*d: %*8[0-9A-Fa-f]:%4x %*s %*s %*s %*s %*s %*s %*s %31s", &port, inode) == 2 &&
          port == serverPort)
        serverInodes.push_back(std::string("socket:[") + inode + "]");
    }
    std::fclose(f);
  }
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 0;
  const std::string self = std::to_string(dirfd(d));
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.' || self == e->d_name) continue;
    char target[256];
    const ssize_t len = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target - 1);
    if (len < 0) continue;  // closed meanwhile by the server's thread
    target[len] = '\0';
    bool server = false;
    for (const auto& i : serverInodes) server = server || i == target;
    if (!server) ++n;
  }
  closedir(d);
  return n;
#endif
}

// The framed transport request and the server's acceptance of it.
inline std::string transportRequest(const std::string& serial) { return lengthPrefixed("host:transport:" + serial); }

// Everything left on a socket until the peer closes it (or its receive
// time-out): what a call left unread.
inline std::string restOfStream(SOCKET s) {
  std::string out;
  char b[512];
  int n;
  while ((n = ddms::readBytes(s, b, sizeof b)) > 0) out.append(b, static_cast<size_t>(n));
  return out;
}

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
