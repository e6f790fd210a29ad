// e2e-devices: 1
// The adb server is killed while an installation stages its package: the
// copy fails without a failure text, so the call makes no further attempt
// and returns the copy's error with its copy failure text; the process
// lives on and every socket the call made is closed.
#include "faults_e2e.h"

TEST(ServerKilled, DuringAnInstallation) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_FAULTS_REQUIRE_POSIX();
  DDMS_E2E_REQUIRE_ENV(env);
  ASSERT_GT(faults::serverPid(), 0);
  faults::keepDefaultSigpipe();
  faults::SparseFile package(4LL << 30);
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  const int fdsBefore = ddms_test::openFds();

  char out[256] = {};
  int length = sizeof out;
  SOCKET push = client.getTempSocket(), shell = client.getTempSocket(), removal = client.getTempSocket();
  const auto start = std::chrono::steady_clock::now();
  std::thread killer = faults::killLater(faults::serverPid(), 400);
  const long r = client.install(push, shell, removal, env.devices[0].serial.c_str(), package.wide(), out, &length, 0,
                                0, 16500);
  killer.join();
  const long long ms = faults::msSince(start);
  client.closeTempSocket(push);
  client.closeTempSocket(shell);
  client.closeTempSocket(removal);
  const std::string text(out, static_cast<size_t>(length > 0 ? length : 0));
  std::printf("install with the server killed after 400 ms: 0x%08lx, \"%s\" after %lld ms\n", r & 0xFFFFFFFFL,
              text.c_str(), ms);
  EXPECT_LT(r, 0);
  EXPECT_EQ(text.rfind("failed to copy[ /data/local/tmp/zt_", 0), 0u) << text;
  EXPECT_LT(ms, 5 * 5500 + 2 * 5500 + 5000);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore);
}
