#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

using ddms_test::Script;
using ddms_test::ScriptedServer;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Blocking client socket with a 5 s receive timeout so a broken server cannot
// hang the test.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendStr(int fd, const std::string& s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// Reads exactly n bytes (or until EOF/error); counts the recv calls used.
std::string readN(int fd, size_t n, int* recvCalls = nullptr) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    if (recvCalls) ++*recvCalls;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(ScriptedServer, ExchangeInPiecesThenDrain) {
  ScriptedServer server({Script().expect("000chost:devices").reply("OKAY0004abcd", 1, 3).drain()});
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  sendStr(fd, "000c");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sendStr(fd, "host:devices");
  int calls = 0;
  EXPECT_EQ(readN(fd, 12, &calls), "OKAY0004abcd");
  EXPECT_GT(calls, 1);  // the reply really came in separate pieces
  sendStr(fd, "bye");
  ::close(fd);

  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], "000chost:devicesbye");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedServer, MismatchAndEarlyCloseAreReported) {
  ScriptedServer server({Script().expect("000chost:devices").reply("never sent"),
                         Script().expect("abc\x01" "def")});
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  sendStr(fd, "000chost:dxvices");
  EXPECT_EQ(readN(fd, 1), "");  // server closed without replying
  ::close(fd);

  fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  sendStr(fd, "abc\x01");
  ::close(fd);

  ASSERT_TRUE(server.waitDone());
  auto rx = server.received();
  ASSERT_EQ(rx.size(), 2u);
  EXPECT_EQ(rx[0], "000chost:dxvices");
  EXPECT_EQ(rx[1], "abc\x01");
  std::string err = server.errors();
  EXPECT_NE(err.find("connection 0, step 0 expect: mismatch at offset 10"), std::string::npos) << err;
  EXPECT_NE(err.find("received: \"000chost:dxvices\""), std::string::npos) << err;
  EXPECT_NE(err.find("connection 1, step 0 expect: client closed the connection after 4 of 7"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("abc\\x01"), std::string::npos) << err;
}

TEST(ScriptedServer, UnexpectedConnectionIsClosedAndRecorded) {
  ScriptedServer server;
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readN(fd, 1), "");  // EOF
  ::close(fd);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_NE(server.errors().find("unexpected connection"), std::string::npos) << server.errors();
  EXPECT_TRUE(server.waitDone(0));
}

TEST(ScriptedServer, StallThenCloseGivesLateEof) {
  ScriptedServer server({Script().stall(300).close()});
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  auto t0 = Clock::now();
  char c;
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
  long long ms = msSince(t0);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 3000);
  ::close(fd);
  EXPECT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST(ScriptedServer, ResetGivesEconnreset) {
  ScriptedServer server({Script().reply("OK").reset()});
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(server.waitDone());
  char buf[8];
  ssize_t r;
  do {  // the bytes sent before the reset may or may not still be readable
    r = ::recv(fd, buf, sizeof buf, 0);
  } while (r > 0);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);
}

TEST(ScriptedServer, DestructorIsBoundedMidStall) {
  auto server = std::make_unique<ScriptedServer>(std::vector<Script>{Script().stall(60000)});
  int fd = connectTo(server->port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 500 && server->connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(server->connections(), 1);
  auto t0 = Clock::now();
  server.reset();
  EXPECT_LT(msSince(t0), 1000);
  ::close(fd);
}

}  // namespace
