// e2e-devices: 4
// Many callers at once: 16 threads, each with its own client object and
// sockets, list devices, run shell commands and push files to four emulated
// devices through the real adb server for a bounded time. Every call must
// succeed with the right bytes, and no descriptor may be left behind.
// Run under ThreadSanitizer by scripts/test-tsan.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "sync_script.h"

namespace {

using ddms_test::binaryContent;
using ddms_test::LocalFile;
using ddms_test::widen;

// With the four devices the run asks for, sixteen threads put four callers on each: threads 0, 4,
// 8 and 12 share the first device, since the worker takes its index modulo the device count.
constexpr int kThreads = 16;

// Unset, zero, negative or non-numeric text gives 8 seconds, because atoi returns 0 when it finds
// no number; "30" gives 30.
int runSeconds() {
  const char* v = std::getenv("DDMS_CONCURRENCY_SECONDS");
  const int s = v ? std::atoi(v) : 8;
  return s > 0 ? s : 8;
}

// One object is shared by all the workers, so the counters are atomic. The first three count
// attempts, so a failed call adds to its own counter and to errors as well.
struct Counts {
  std::atomic<long> listings{0}, shells{0}, pushes{0}, errors{0};
};

// One thread's work: its own object, a fresh socket per call, closed after.
void worker(int index, const ddms::e2e::Env& env, const LocalFile& file, const std::string& content,
            std::chrono::steady_clock::time_point end, Counts& counts, std::vector<std::string>& failures) {
  Cddms client;
  CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  const auto& device = env.devices[static_cast<size_t>(index) % env.devices.size()];
  // Counts every failure but keeps only the first five texts of this thread. The vector belongs to
  // this thread alone until the join, so it needs no lock.
  auto fail = [&](const std::string& what) {
    ++counts.errors;
    if (failures.size() < 5) failures.push_back("thread " + std::to_string(index) + ": " + what);
  };
  // The clock is read only between rounds: a call begun just before the end still runs to
  // completion, so the test can last somewhat longer than the set time.
  for (int round = 0; std::chrono::steady_clock::now() < end; ++round) {
    switch (round % 3) {
      case 0: {
        char list[8192];
        SOCKET s = client.getTempSocket();
        const int n = client.getDevicesOnSocket(s, list, sizeof list);
        client.closeTempSocket(s);
        // n is tested first, so a negative result is never cast to a huge size_t length. The tab
        // and state must follow the serial, so a device listed as offline fails.
        if (n <= 0 || std::string(list, static_cast<size_t>(n)).find(device.serial + "\tdevice") == std::string::npos)
          fail("listing returned " + std::to_string(n));
        ++counts.listings;
        break;
      }
      case 1: {
        char out[256];
        int capacity = sizeof out;
        // The word differs per thread and round, for example "t3r4" for thread 3 in round 4, so
        // output that reached the wrong caller is noticed.
        const std::string word = "t" + std::to_string(index) + "r" + std::to_string(round);
        SOCKET s = client.getTempSocket();
        const long r = client.shellExcute(s, device.serial.c_str(), out, &capacity, ("echo " + word).c_str(), 5500);
        client.closeTempSocket(s);
        if (r != S_OK || std::string(out, static_cast<size_t>(capacity)) != word + "\n")
          fail("shell returned " + std::to_string(r));
        ++counts.shells;
        break;
      }
      default: {
        // Each thread has its own remote path, so two threads on the same device never write the
        // same file.
        const std::string path = "/data/local/tmp/conc_" + std::to_string(index);
        char message[128];
        int length = sizeof message;
        SOCKET s = client.getTempSocket();
        const long r = client.push(s, device.serial.c_str(), file.wide(), widen(path).c_str(), message, &length);
        client.closeTempSocket(s);
        if (r != S_OK || device.read_file(path) != content) fail("push returned " + std::to_string(r));
        ++counts.pushes;
        break;
      }
    }
  }
}

TEST(Concurrency, SixteenCallersOnFourDevices) {
  const auto env = ddms::e2e::Env::from_environment();
  DDMS_E2E_REQUIRE_ENV(env);
  const std::string content = binaryContent(200000, 7);
  LocalFile file(content);
  // Taken once the local file exists and before any thread starts, so the comparison at the end
  // covers just the workers' descriptors.
  const int fdsBefore = ddms_test::openFds();

  Counts counts;
  // Sized before the threads start and never resized, so the reference each worker holds to its
  // own element stays valid.
  std::vector<std::vector<std::string>> failures(kThreads);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(runSeconds());
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(worker, i, std::cref(env), std::cref(file), std::cref(content), end, std::ref(counts),
                         std::ref(failures[static_cast<size_t>(i)]));
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  const long total = counts.listings + counts.shells + counts.pushes;
  std::printf("concurrency: %d threads, %zu devices, %.1f s: %ld operations (%ld listings, %ld shells, %ld pushes), "
              "%ld errors\n",
              kThreads, env.devices.size(), seconds, total, counts.listings.load(), counts.shells.load(),
              counts.pushes.load(), counts.errors.load());
  EXPECT_EQ(counts.errors.load(), 0);
  for (auto& f : failures)
    for (auto& m : f) ADD_FAILURE() << m;
  // A push is the third step of a worker's cycle, so one push shows that some thread also got
  // through a listing and a shell.
  EXPECT_GT(counts.pushes.load(), 0);
  EXPECT_EQ(ddms_test::openFds(), fdsBefore) << "a descriptor was left open";
}

}  // namespace
