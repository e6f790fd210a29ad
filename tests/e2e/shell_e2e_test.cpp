// Shell sessions through the real ADB server and the emulated device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/wire.h"
#include "e2e_fixture.h"
#include "signal_timer.h"
#include "test_peer.h"

namespace {

class ShellE2E : public ddms_test::E2eTest {
 protected:
  // Every byte value, in an order that shows shifts and cuts.
  static std::string blob(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return s;
  }

};

TEST_F(ShellE2E, CollectsOutputByteForByte) {
  const std::string data = blob(300000);
  ASSERT_TRUE(device().write_file("/data/local/tmp/blob", data));
  std::vector<char> out(400000, '#');

  int capacity = static_cast<int>(out.size());
  ASSERT_EQ(client.shellExcute(fresh(), serial.c_str(), out.data(), &capacity, "cat /data/local/tmp/blob", 5500), S_OK);
  ASSERT_EQ(capacity, 300000);
  EXPECT_TRUE(std::memcmp(out.data(), data.data(), data.size()) == 0);
  EXPECT_EQ(out[300000], '#');

  // Larger than the capacity: exactly the first capacity bytes.
  std::fill(out.begin(), out.end(), '#');
  capacity = 100000;
  ASSERT_EQ(
      client.shellExcuteInTime(fresh(), serial.c_str(), out.data(), &capacity, "cat /data/local/tmp/blob", 5500, 16500),
      S_OK);
  ASSERT_EQ(capacity, 100000);
  EXPECT_TRUE(std::memcmp(out.data(), data.data(), 100000) == 0);
  EXPECT_EQ(out[100000], '#');
}

TEST_F(ShellE2E, AnApplicationsTimerDoesNotCutTheOutputShort) {
  // Timers of 1 and 10 ms, with and without SA_RESTART, in the caller's
  // thread: the output that comes after a second of silence still arrives.
  struct {
    long interval;
    bool restart;
  } cases[] = {{1000, false}, {1000, true}, {10000, false}, {10000, true}};
  for (auto& c : cases) {
    ddms_test::SignalTimer timer(c.interval, c.restart);
    if (!timer.available()) GTEST_SKIP() << "no thread-directed timer here";
    char out[256];
    int capacity = sizeof out;
    EXPECT_EQ(client.shellExcute(fresh(), serial.c_str(), out, &capacity, "sleep 1; echo finished", 5500), S_OK);
    EXPECT_EQ(std::string(out, static_cast<size_t>(capacity > 0 ? capacity : 0)), "finished\n")
        << c.interval << " us, restart " << c.restart;
    EXPECT_GT(ddms_test::SignalTimer::delivered(), 20);  // the timer did interrupt the wait
  }
}

TEST_F(ShellE2E, FlowKeepsTheTail) {
  const std::string data = blob(250000);
  ASSERT_TRUE(device().write_file("/data/local/tmp/tail", data));
  std::vector<char> out(100001, '#');
  int capacity = 100000;
  ASSERT_EQ(client.shellExcuteInTimeFlow(fresh(), serial.c_str(), out.data(), &capacity, "cat /data/local/tmp/tail",
                                         5500, 16500),
            S_OK);
  ASSERT_EQ(capacity, 50000);
  EXPECT_TRUE(std::memcmp(out.data(), data.data() + 200000, 50000) == 0);
  EXPECT_EQ(std::string(out.data() + 50000, 50000), std::string(50000, '\0'));
  EXPECT_EQ(out[100000], '#');
}

TEST_F(ShellE2E, LongestCommandRunsAndALongerOneIsRefused) {
  const std::string word(496, 'w');
  const std::string longest = "echo " + word;  // 501 characters
  char out[1024];
  int capacity = sizeof out;
  ASSERT_EQ(client.shellExcute(fresh(), serial.c_str(), out, &capacity, longest.c_str(), 5500), S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), word + "\n");
  capacity = sizeof out;
  EXPECT_EQ(client.shellExcute(fresh(), serial.c_str(), out, &capacity, (longest + "w").c_str(), 5500), E_INVALIDARG);
  EXPECT_EQ(capacity, static_cast<int>(sizeof out));
}

TEST_F(ShellE2E, StreamFormLeavesTheOutputToTheCaller) {
  const std::string data = blob(70000);
  ASSERT_TRUE(device().write_file("/data/local/tmp/stream", data));
  SOCKET s = fresh();
  ASSERT_EQ(client.shellExcute(s, serial.c_str(), "cat /data/local/tmp/stream", 5500, 5500, 5500), S_OK);
  std::string got;
  char b[8192];
  int n;
  while ((n = ddms::readBytes(s, b, sizeof b)) > 0) got.append(b, static_cast<size_t>(n));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST_F(ShellE2E, PreparedConnection) {
  SOCKET s = fresh();
  ASSERT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
  client.setSocketReadTimeOut(s, 5500);
  ASSERT_EQ(CddmsTestPeer::setDevice(client, s, serial.c_str()), S_OK);
  char out[256];
  int capacity = sizeof out;
  ASSERT_EQ(client.shellExcuteNoConnect(s, nullptr, out, &capacity, "echo 100%s; echo done", 0), S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "100%s\ndone\n");
}

TEST_F(ShellE2E, UnknownDeviceIsRefusedAtTheSwitch) {
  char out[256];
  int capacity = sizeof out;
  EXPECT_EQ(client.shellExcute(fresh(), "no-such-device", out, &capacity, "echo hi", 5500), E_ACCESSDENIED);
  EXPECT_EQ(capacity, static_cast<int>(sizeof out));
}

}  // namespace
