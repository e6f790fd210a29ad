// e2e-devices: 2
// An emulated device goes away (its process is killed, so the server loses
// the transport) while a shell command's output is read, and a wait for
// that device then gives up within its polls. The other device, the host
// process and the descriptor count are unharmed.
#include "faults_e2e.h"

namespace {

class DeviceDetached : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_FAULTS_REQUIRE_POSIX();
  DDMS_E2E_REQUIRE_ENV(env);
    ASSERT_GE(env.devices.size(), 2u);
    faults::keepDefaultSigpipe();
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  }
  ddms::e2e::Env env;
  Cddms client;
};

TEST_F(DeviceDetached, DuringAShellReadAndThenAWait) {
  const auto& gone = env.devices[0];
  const auto& kept = env.devices[1];
  ASSERT_GT(gone.pid, 0);
  const int fdsBefore = ddms_test::openFds();

  char out[4096];
  int capacity = sizeof out;
  SOCKET s = client.getTempSocket();
  auto start = std::chrono::steady_clock::now();
  std::thread killer = faults::killLater(gone.pid, 700);
  long r = client.shellExcuteInTime(s, gone.serial.c_str(), out, &capacity, "echo started; sleep 30", 5500, 16500);
  killer.join();
  long long ms = faults::msSince(start);
  client.closeTempSocket(s);
  std::printf("shell read with the device detached after 700 ms: 0x%08lx, %d bytes after %lld ms\n",
              r & 0xFFFFFFFFL, capacity, ms);
  EXPECT_EQ(r, S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "started\n");
  EXPECT_LT(ms, 10000);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);

  // Waiting for the detached device: every poll fails or lists it offline,
  // and the wait gives up after its 200 polls, having closed every socket.
  start = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  r = client.waitforDevice(client.getTempSocket(), gone.serial.c_str(), 0);
  testing::internal::GetCapturedStderr();
  ms = faults::msSince(start);
  std::printf("wait for the detached device: 0x%08lx after %lld ms\n", r & 0xFFFFFFFFL, ms);
  EXPECT_EQ(r, E_ABORT);
  EXPECT_LT(ms, 200 * (99 + 500) + 5000);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);

  // The other device still works.
  capacity = sizeof out;
  s = client.getTempSocket();
  EXPECT_EQ(client.shellExcute(s, kept.serial.c_str(), out, &capacity, "echo alive", 5500), S_OK);
  client.closeTempSocket(s);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "alive\n");
  EXPECT_EQ(client.waitforDevice(client.getTempSocket(), kept.serial.c_str(), 0), S_OK);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);
}

}  // namespace
