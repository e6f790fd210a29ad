// e2e-devices: 1
// File push through the real adb server to the emulated device: what
// arrives, refusals with the device's own text, names outside ASCII.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "e2e_env.h"
#include "signal_timer.h"
#include "sync_script.h"

namespace {

using ddms_test::binaryContent;
using ddms_test::LocalFile;
using ddms_test::widen;

class PushE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    device = &env.devices.at(0);
    device->set_config("{}");
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  }
  void TearDown() override {
    if (device) device->set_config("{}");
  }
  // One push on a socket of its own, closed afterwards.
  long push(const LocalFile& file, const std::wstring& devicePath, const char* serial = nullptr) {
    SOCKET s = client.getTempSocket();
    messageLength = static_cast<int>(sizeof message);
    const long r = client.push(s, serial ? serial : device->serial.c_str(), file.wide(), devicePath.c_str(), message,
                               &messageLength);
    client.closeTempSocket(s);
    return r;
  }
  std::string text() const { return messageLength > 0 ? std::string(message, static_cast<size_t>(messageLength)) : ""; }

  ddms::e2e::Env env;
  const ddms::e2e::Device* device = nullptr;
  Cddms client;
  char message[256];
  int messageLength = 0;
};

TEST_F(PushE2e, FilesOfEverySizeArriveByteIdentical) {
  const size_t sizes[] = {0, 1, 65527, 65528, 65529, (1u << 20) + 3, 64u << 20};
  for (size_t size : sizes) {
    const std::string content = binaryContent(size, static_cast<uint32_t>(size) + 11);
    LocalFile file(content);
    const std::string path = "/data/local/tmp/push_" + std::to_string(size);
    const size_t mark = device->log_mark();
    const long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(push(file, widen(path)), S_OK) << size;
    EXPECT_TRUE(device->read_file(path) == content) << size;  // no dump of 64 MiB on failure
    // Mode 0664 and the transfer's time as the file's modification time.
    const auto done = device->log_entries_where(
        [&](const nlohmann::json& j) { return j.value("sync", "") == "DONE" && j.value("path", "") == path; }, mark);
    ASSERT_EQ(done.size(), 1u) << size;
    EXPECT_EQ(done[0].value("result", ""), "OKAY");
    EXPECT_EQ(done[0].value("mode", 0), 436);
    EXPECT_EQ(done[0].value("bytes", -1), static_cast<long>(size));
    EXPECT_GE(done[0].value("mtime", 0L), before);
    EXPECT_LE(done[0].value("mtime", 0L), static_cast<long>(std::time(nullptr)));
#ifndef _WIN32  // the device's file modes are not visible through Wine
    struct stat st;
    ASSERT_EQ(stat(device->host_path(path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
#endif
    std::error_code ec;
    std::filesystem::remove(device->host_file(path), ec);
  }
}

TEST_F(PushE2e, AnApplicationsTimerDoesNotBreakATransfer) {
  // A timer every millisecond in the caller's thread, with and without
  // SA_RESTART: 4 MiB arrive whole and the call says so.
  const std::string content = binaryContent(4u << 20, 9);
  LocalFile file(content);
  for (bool restart : {false, true}) {
    ddms_test::SignalTimer timer(1000, restart);
    if (!timer.available()) GTEST_SKIP() << "no thread-directed timer here";
    const std::string path = "/data/local/tmp/timer_" + std::to_string(restart);
    EXPECT_EQ(push(file, widen(path)), S_OK) << restart;
    EXPECT_TRUE(device->read_file(path) == content) << restart;
    EXPECT_GT(ddms_test::SignalTimer::delivered(), 0);
  }
}

TEST_F(PushE2e, ReplacesAnExistingFile) {
  device->write_file("/sdcard/Download/old.bin", std::string(100000, 'o'));
  LocalFile file("new");
  ASSERT_EQ(push(file, L"/sdcard/Download/old.bin"), S_OK);
  EXPECT_EQ(device->read_file("/sdcard/Download/old.bin"), "new");
}

TEST_F(PushE2e, RefusedFolderGivesTheDevicesText) {
  ASSERT_TRUE(device->set_config(R"({"refuse": [
      {"dir": "/data/local/tmp/ro", "text": "Permission denied"},
      {"dir": "/sdcard/full", "text": "No space left on device", "after_bytes": 100000}]})"));
  LocalFile small("payload");
  EXPECT_EQ(push(small, L"/data/local/tmp/ro/x"), E_FAIL);
  EXPECT_EQ(text(), "Permission denied");
  EXPECT_FALSE(device->exists("/data/local/tmp/ro/x"));

  // Refused part way: the device answers while the data still flows.
  LocalFile large(binaryContent(3u << 20));
  EXPECT_EQ(push(large, L"/sdcard/full/big.bin"), E_FAIL);
  EXPECT_EQ(text(), "No space left on device");
  // The device deletes its partial file once the rest of the data is in.
  EXPECT_TRUE(ddms::e2e::Device::poll_until(3000, [&] { return !device->exists("/sdcard/full/big.bin"); }));

  // Other folders are still fine.
  EXPECT_EQ(push(small, L"/data/local/tmp/ok"), S_OK);
  EXPECT_EQ(device->read_file("/data/local/tmp/ok"), "payload");
}

TEST_F(PushE2e, NamesOutsideAsciiArriveIntact) {
  LocalFile file("utf-8");
  ASSERT_EQ(push(file, L"/sdcard/Download/\u0442\u0435\u0441\u0442 \u20AC \u65E5\u672C \U0001F600.txt"), S_OK);
  EXPECT_EQ(device->read_file("/sdcard/Download/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82 \xE2\x82\xAC "
                              "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt"),
            "utf-8");
}

TEST_F(PushE2e, UnknownSerialAndMissingFile) {
  LocalFile file("x");
  EXPECT_EQ(push(file, L"/data/local/tmp/x", "no-such-device"), E_ACCESSDENIED);
  const size_t mark = device->log_mark();
  SOCKET s = client.getTempSocket();
  int length = 10;
  EXPECT_EQ(
      client.push(s, device->serial.c_str(), L"/tmp/ddms-e2e-no-such-file", L"/data/local/tmp/y", message, &length),
      static_cast<long>(static_cast<int32_t>(0x80070002u)));
  client.closeTempSocket(s);
  EXPECT_EQ(device->log_lines(mark).size(), 0u);  // nothing reached the device
}

TEST_F(PushE2e, FilesWithoutBlocksAreSentAsTheyHold) {
#ifdef _WIN32
  GTEST_SKIP() << "procfs and sysfs: POSIX only";
#else
  // procfs says 0 bytes, sysfs 4096, for what they make when read.
  int pushed = 0;
  for (const char* local : {"/proc/version", "/sys/devices/system/cpu/possible"}) {
    std::ifstream in(local, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty()) continue;  // not on this system
    const std::wstring wide = widen(local);
    const std::string path = std::string("/data/local/tmp/generated") + std::to_string(pushed++);
    SOCKET s = client.getTempSocket();
    messageLength = static_cast<int>(sizeof message);
    EXPECT_EQ(client.push(s, device->serial.c_str(), wide.c_str(), widen(path).c_str(), message, &messageLength), S_OK)
        << local;
    client.closeTempSocket(s);
    EXPECT_EQ(device->read_file(path), content) << local;
  }
  EXPECT_GT(pushed, 0);
#endif
}

TEST_F(PushE2e, WhatIsNotARegularFileFailsAtOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "FIFOs and device files: POSIX only";
#else
  const std::string fifo = "/tmp/ddms-e2e-fifo-" + std::to_string(::getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer: should an open wait for one, writers come
  // after 20 s and the test fails instead of hanging.
  std::atomic<bool> returned{false}, writerCame{false};
  std::thread writer([&] {
    for (int i = 0; !returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (i < 200) continue;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds only with a reader waiting
      if (fd >= 0) {
        writerCame = true;
        ::close(fd);
      }
    }
  });
  const size_t mark = device->log_mark();
  for (const std::string& local : {fifo, std::string("/dev/zero")}) {
    const std::wstring wide = widen(local);
    SOCKET s = client.getTempSocket();
    messageLength = static_cast<int>(sizeof message);
    EXPECT_EQ(client.push(s, device->serial.c_str(), wide.c_str(), L"/data/local/tmp/special", message, &messageLength),
              static_cast<long>(static_cast<int32_t>(0x80070001u)))
        << local;
    EXPECT_FALSE(writerCame) << local << ": returned only when a writer came";
    client.closeTempSocket(s);
    if (local == fifo) {
      // The installation stages through push: no staging, no package manager.
      SOCKET a = client.getTempSocket(), b = client.getTempSocket(), c = client.getTempSocket();
      messageLength = static_cast<int>(sizeof message);
      EXPECT_EQ(client.install(a, b, c, device->serial.c_str(), wide.c_str(), message, &messageLength, 0, 1, 5500),
                static_cast<long>(static_cast<int32_t>(0x80070001u)));
      EXPECT_EQ(text().rfind("failed to copy[ /data/local/tmp/zt_", 0), 0u) << text();
      for (SOCKET x : {a, b, c}) client.closeTempSocket(x);
    }
  }
  returned = true;
  writer.join();
  std::remove(fifo.c_str());
  EXPECT_EQ(device->log_lines(mark).size(), 0u);  // nothing reached the device
#endif
}

TEST_F(PushE2e, RefusalWithoutTextLeavesALengthOf0) {
  ASSERT_TRUE(device->set_config(R"({"refuse": [{"dir": "/data/local/tmp/silent", "text": ""}]})"));
  LocalFile small("payload");
  std::memset(message, '#', sizeof message);
  EXPECT_EQ(push(small, L"/data/local/tmp/silent/x"), E_FAIL);
  EXPECT_EQ(messageLength, 0);
}

}  // namespace
