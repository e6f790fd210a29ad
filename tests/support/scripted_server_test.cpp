#include "scripted_server.h"

#include <gtest/gtest.h>

#include "test_net.h"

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

namespace net = ddms_test::net;
using net::Fd;
using net::kNoFd;

// Blocking client socket with a 5 s receive timeout so a broken server cannot
// hang the test.
Fd connectTo(uint16_t port) { return net::connectTo(port, 5000); }

void sendStr(Fd fd, const std::string& s) {
  ASSERT_EQ(net::sendSome(fd, s.data(), s.size()), static_cast<long>(s.size()));
}

// Reads exactly n bytes (or until EOF/error); counts the recv calls used.
std::string readN(Fd fd, size_t n, int* recvCalls = nullptr) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    long r = net::recvSome(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    if (recvCalls) ++*recvCalls;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(ScriptedServer, ExchangeInPiecesThenDrain) {
  ScriptedServer server({Script().expect("000chost:devices").reply("OKAY0004abcd", 1, 3).drain()});
  Fd fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  sendStr(fd, "000c");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sendStr(fd, "host:devices");
  int calls = 0;
  EXPECT_EQ(readN(fd, 12, &calls), "OKAY0004abcd");
  EXPECT_GT(calls, 1);  // the reply really came in separate pieces
  sendStr(fd, "bye");
  net::closeFd(fd);

  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0], "000chost:devicesbye");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedServer, MismatchAndEarlyCloseAreReported) {
  ScriptedServer server({Script().expect("000chost:devices").reply("never sent"),
                         Script().expect("abc\x01" "def")});
  Fd fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  sendStr(fd, "000chost:dxvices");
  EXPECT_EQ(readN(fd, 1), "");  // server closed without replying
  net::closeFd(fd);

  fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  sendStr(fd, "abc\x01");
  net::closeFd(fd);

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
  Fd fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  EXPECT_EQ(readN(fd, 1), "");  // EOF
  net::closeFd(fd);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_NE(server.errors().find("unexpected connection"), std::string::npos) << server.errors();
  EXPECT_TRUE(server.waitDone(0));
}

TEST(ScriptedServer, StallThenCloseGivesLateEof) {
  constexpr int kStallMs = 300;
  ScriptedServer server({Script().stall(kStallMs).close()});
  Fd fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  auto t0 = Clock::now();
  char c;
  EXPECT_EQ(net::recvSome(fd, &c, 1), 0);
  long long ms = msSince(t0);
  EXPECT_GE(ms, kStallMs - 50);
  EXPECT_LT(ms, 10 * kStallMs) << "the end came long after the stall";
  net::closeFd(fd);
  EXPECT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST(ScriptedServer, ResetGivesEconnreset) {
  ScriptedServer server({Script().reply("OK").reset()});
  Fd fd = connectTo(server.port());
  ASSERT_NE(fd, kNoFd);
  ASSERT_TRUE(server.waitDone());
  char buf[8];
  long r;
  do {  // the bytes sent before the reset may or may not still be readable
    r = net::recvSome(fd, buf, sizeof buf);
  } while (r > 0);
  if (net::underWine()) {
    // Wine reports a reset connection as its end (recv gives 0); Linux and
    // Windows report the reset itself.
    EXPECT_EQ(r, 0);
  } else {
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(net::isConnectionReset(net::lastError())) << net::lastError();
  }
  net::closeFd(fd);
}

TEST(ScriptedServer, DestructorIsBoundedMidStall) {
  constexpr int kStallMs = 60000;
  auto server = std::make_unique<ScriptedServer>(std::vector<Script>{Script().stall(kStallMs)});
  Fd fd = connectTo(server->port());
  ASSERT_NE(fd, kNoFd);
  for (int i = 0; i < 500 && server->connections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(server->connections(), 1);
  auto t0 = Clock::now();
  server.reset();
  EXPECT_LT(msSince(t0), kStallMs / 10) << "the destructor waited for the stall";
  net::closeFd(fd);
}

}  // namespace
