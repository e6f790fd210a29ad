// e2e-devices: 1
// The adb server is killed while a push is under way: the push returns an
// error, the process lives on (no SIGPIPE), no descriptor is left open.
#include "faults_e2e.h"

TEST(ServerKilled, DuringAPush) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_FAULTS_REQUIRE_POSIX();
  DDMS_E2E_REQUIRE_ENV(env);
  ASSERT_GT(faults::serverPid(), 0);
  faults::keepDefaultSigpipe();
  faults::SparseFile file(4LL << 30);  // far more than a few hundred ms can carry
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  const int fdsBefore = ddms_test::openFds();

  char message[64];
  int length = sizeof message;
  SOCKET s = client.getTempSocket();
  const auto start = std::chrono::steady_clock::now();
  std::thread killer = faults::killLater(faults::serverPid(), 400);
  const long r = client.push(s, env.devices[0].serial.c_str(), file.wide(), L"/data/local/tmp/big", message, &length);
  killer.join();
  client.closeTempSocket(s);
  std::printf("push with the server killed after 400 ms: 0x%08lx after %lld ms\n", r & 0xFFFFFFFFL,
              faults::msSince(start));
  EXPECT_LT(r, 0);
  EXPECT_EQ(length, static_cast<int>(sizeof message));  // no failure text was read
  EXPECT_LT(faults::msSince(start), 5 * 5500 + 2 * 5500 + 5000);  // bounded by the time-outs
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);

  // With the server gone, the next call fails at once and cleanly.
  s = client.getTempSocket();
  testing::internal::CaptureStderr();
  EXPECT_LT(client.push(s, env.devices[0].serial.c_str(), file.wide(), L"/data/local/tmp/big", message, &length), 0);
  testing::internal::GetCapturedStderr();
  client.closeTempSocket(s);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);
}
