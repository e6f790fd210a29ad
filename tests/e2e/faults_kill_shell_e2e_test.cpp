// e2e-devices: 1
// The adb server is killed while a shell command's output is being read:
// the output loop ends as the connection does, the call returns what had
// arrived (the shell members report a broken stream by their count, not
// their result), the process lives on, no descriptor is left open.
#include "faults_e2e.h"

TEST(ServerKilled, DuringAShellRead) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_FAULTS_REQUIRE_POSIX();
  DDMS_E2E_REQUIRE_ENV(env);
  ASSERT_GT(faults::serverPid(), 0);
  faults::keepDefaultSigpipe();
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  const int fdsBefore = ddms_test::openFds();

  char out[4096];
  std::memset(out, '#', sizeof out);
  int capacity = sizeof out;
  SOCKET s = client.getTempSocket();
  const auto start = std::chrono::steady_clock::now();
  std::thread killer = faults::killLater(faults::serverPid(), 700);
  const long r = client.shellExcuteInTime(s, env.devices[0].serial.c_str(), out, &capacity,
                                          "echo started; sleep 30; echo never", 5500, 16500);
  killer.join();
  const long long ms = faults::msSince(start);
  client.closeTempSocket(s);
  std::printf("shell read with the server killed after 700 ms: 0x%08lx, %d bytes after %lld ms\n",
              r & 0xFFFFFFFFL, capacity, ms);
  EXPECT_EQ(r, S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "started\n");
  EXPECT_EQ(out[capacity], '#');
  EXPECT_LT(ms, 10000);  // the end of the connection ends the read, not the budget
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);

  // The stream form and a new collecting call fail with an error code.
  s = client.getTempSocket();
  testing::internal::CaptureStderr();
  EXPECT_LT(client.shellExcute(s, env.devices[0].serial.c_str(), "echo x", 1000, 5500, 5500), 0);
  testing::internal::GetCapturedStderr();
  client.closeTempSocket(s);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);
}
