// e2e-devices: 1
// Installation from the host, installation of a file on the device and
// uninstallation, through the real adb server and the emulated device's
// package manager.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e_env.h"
#include "sync_script.h"

namespace {

using ddms_test::binaryContent;
using ddms_test::LocalFile;
using json = nlohmann::json;

class InstallE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    device = &env.devices.at(0);
    device->set_config("{}");
    // A clean-up of an earlier case may have removed the folders.
    for (const char* dir : {"/data/local/tmp", "/sdcard/tmp"})
      std::filesystem::create_directories(device->host_file(dir));
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
    mark = device->log_mark();
  }
  void TearDown() override {
    if (device) device->set_config("{}");
  }

  // The three-socket form on sockets of the test's own, closed afterwards.
  long install(const LocalFile& package, int kind, int capacity = 1024) {
    SOCKET a = client.getTempSocket(), b = client.getTempSocket(), c = client.getTempSocket();
    outLength = capacity;
    const long r = client.install(a, b, c, device->serial.c_str(), package.wide(), out, &outLength, 0, kind, 16500);
    for (SOCKET s : {a, b, c}) client.closeTempSocket(s);
    return r;
  }
  std::string output() const { return outLength > 0 ? std::string(out, static_cast<size_t>(outLength)) : ""; }

  std::vector<json> entries(const char* kind) const {
    return device->log_entries_where([&](const json& j) { return j.value("kind", "") == kind; }, mark);
  }
  // The paths of the copies that reached the device, in order, with results.
  // A refused copy is answered at once but logged when the device has read
  // on to its DONE, which may be after the call returned: wait for at least
  // `expected` of them.
  std::vector<std::string> copies(size_t expected = 0) const {
    ddms::e2e::Device::poll_until(3000, [&] { return doneRecords().size() >= expected; });
    return doneRecords();
  }
  // The copy under `prefix` ("" when there is none). The log's order is not
  // the copies' order: a refused copy may be logged after the next one.
  static std::string copyUnder(const std::vector<std::string>& copied, const std::string& prefix) {
    for (const std::string& c : copied)
      if (c.compare(0, prefix.size(), prefix) == 0) return c;
    return "";
  }
  std::vector<std::string> doneRecords() const {
    std::vector<std::string> out;
    for (auto& j : entries("sync"))
      if (j.value("sync", "") == "DONE") out.push_back(j.value("path", "") + " " + j.value("result", ""));
    return out;
  }
  // The device logs a shell command when it has exited, which may be just
  // after the client saw its output end: wait for the last one expected.
  std::vector<std::string> commandsUpTo(const std::string& last) const {
    device->wait_for_log(
        [&](const json& j) { return j.value("kind", "") == "shell" && j.value("command", "") == last; }, 3000, mark);
    return commands();
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (auto& j : entries("shell")) out.push_back(j.value("command", ""));
    return out;
  }
  std::vector<std::string> pmArgs() const {
    auto pm = entries("pm");
    return pm.empty() ? std::vector<std::string>() : pm.back()["argv"].get<std::vector<std::string>>();
  }
  // A staging path carries the call's time.
  void expectStagedNow(const std::string& path, const std::string& prefix) {
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    const long t = std::strtol(path.c_str() + prefix.size(), nullptr, 10);
    EXPECT_GE(t, started);
    EXPECT_LE(t, static_cast<long>(std::time(nullptr)));
  }

  ddms::e2e::Env env;
  const ddms::e2e::Device* device = nullptr;
  Cddms client;
  size_t mark = 0;
  long started = static_cast<long>(std::time(nullptr));
  char out[1024];
  int outLength = 0;
};

TEST_F(InstallE2e, StagesInstallsWithTheKindsOptionAndRemoves) {
  LocalFile package(binaryContent(300000, 3));
  struct {
    int kind;
    std::vector<std::string> options;
  } cases[] = {{1, {"-r", "-f"}}, {2, {"-r", "-s"}}, {0, {"-r"}}};
  for (auto& c : cases) {
    mark = device->log_mark();
    ASSERT_EQ(install(package, c.kind), S_OK) << c.kind;
    EXPECT_EQ(output(), "Success\n");
    const auto copied = copies(1);
    ASSERT_EQ(copied.size(), 1u);
    const std::string staged = copied[0].substr(0, copied[0].find(' '));
    expectStagedNow(staged, "/data/local/tmp/zt_");
    std::vector<std::string> expected{"install"};
    expected.insert(expected.end(), c.options.begin(), c.options.end());
    expected.push_back(staged);
    EXPECT_EQ(pmArgs(), expected);
    // The staged copy was byte-identical when pm saw it, and is gone now.
    EXPECT_EQ(commandsUpTo("rm " + staged).back(), "rm " + staged);
    EXPECT_TRUE(ddms::e2e::Device::poll_until(2000, [&] { return !device->exists(staged); }));
  }
}

TEST_F(InstallE2e, RefusedStagingFolderIsCleanedAndTheNextPlaceTaken) {
  ASSERT_TRUE(device->set_config(R"({"refuse": [{"dir": "/data/local/tmp", "text": "No space left on device"}]})"));
  device->write_file("/data/local/tmp/leftover.apk", "old");
  LocalFile package(binaryContent(100000, 4));
  ASSERT_EQ(install(package, 1), S_OK);
  EXPECT_EQ(output(), "Success\n");
  const auto copied = copies(2);
  ASSERT_EQ(copied.size(), 2u);
  const std::string refused = copyUnder(copied, "/data/local/tmp/zt_");
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.substr(refused.size() - 4), "FAIL");
  const std::string number = refused.substr(19, refused.find(' ') - 19);  // after /data/local/tmp/zt_
  EXPECT_EQ(copyUnder(copied, "/data/local/zt_"), "/data/local/zt_" + number + " OKAY");
  // The clean-up ran and emptied the folder.
  const auto ran = commandsUpTo("rm /data/local/zt_" + number);
  ASSERT_GE(ran.size(), 3u);
  EXPECT_EQ(ran[0], "rm -r /data/local/tmp");
  EXPECT_FALSE(device->exists("/data/local/tmp/leftover.apk"));
  EXPECT_EQ(pmArgs().back(), "/data/local/zt_" + number);
  EXPECT_EQ(ran.back(), "rm /data/local/zt_" + number);
}

TEST_F(InstallE2e, FallsBackToTheSdCardAndFailsWhenEverythingRefuses) {
  ASSERT_TRUE(device->set_config(R"({"refuse": [{"dir": "/data", "text": "Read-only file system"}]})"));
  LocalFile package("apk");
  ASSERT_EQ(install(package, 0), S_OK);
  auto copied = copies(3);
  ASSERT_EQ(copied.size(), 3u);
  const std::string onCard = copyUnder(copied, "/sdcard/tmp/zt_");
  expectStagedNow(onCard, "/sdcard/tmp/zt_");
  EXPECT_EQ(onCard.substr(onCard.size() - 4), "OKAY");
  // Install and removal: no clean-up for these words.
  const std::string staged = onCard.substr(0, onCard.find(' '));
  EXPECT_EQ(commandsUpTo("rm " + staged).size(), 2u);

  ASSERT_TRUE(device->set_config(R"({"refuse": [{"dir": "/data", "text": "Permission denied"},
                                                {"dir": "/sdcard", "text": "Permission denied"}]})"));
  mark = device->log_mark();
  EXPECT_EQ(install(package, 0), E_FAIL);
  copied = copies(3);
  ASSERT_EQ(copied.size(), 3u);
  const std::string lastCopy = copyUnder(copied, "/sdcard/tmp/zt_");
  const std::string last = lastCopy.substr(0, lastCopy.find(' '));
  EXPECT_EQ(output(), "failed to copy[ " + last + " ] !");
  EXPECT_TRUE(entries("pm").empty());
}

TEST_F(InstallE2e, SixSocketFormStagesOnTheSdCardFirstForKind2) {
  ASSERT_TRUE(device->set_config(R"({"refuse": [{"dir": "/sdcard/tmp", "text": "No space left on device"}]})"));
  LocalFile package(binaryContent(5000, 5));
  const int fds = ddms_test::openFds();
  std::vector<SOCKET> mine;
  for (int i = 0; i < 3; ++i) mine.push_back(client.getTempSocket());
  outLength = sizeof out;
  EXPECT_EQ(client.install(mine[0], mine[1], mine[2], INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET,
                           device->serial.c_str(), package.wide(), out, &outLength, 0, 2, 16500),
            S_OK);
  EXPECT_EQ(output(), "Success\n");
  // The call made and closed its own sockets; the caller's are still open.
  EXPECT_EQ(ddms_test::openFds(), fds + 3);
  for (SOCKET s : mine) client.closeTempSocket(s);
  EXPECT_EQ(ddms_test::openFds(), fds);
  const auto copied = copies(2);
  ASSERT_EQ(copied.size(), 2u);
  expectStagedNow(copyUnder(copied, "/sdcard/tmp/zt_"), "/sdcard/tmp/zt_");
  const std::string onData = copyUnder(copied, "/data/local/zt_");
  const std::string staged = onData.substr(0, onData.find(' '));
  const auto ran = commandsUpTo("rm " + staged);
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], "rm -r /sdcard/tmp");
  const std::vector<std::string> args = pmArgs();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[2], "-s");
  EXPECT_EQ(args[3].compare(0, 15, "/data/local/zt_"), 0);
}

TEST_F(InstallE2e, ACopyWithoutTheDevicesTextEndsStagingInBothForms) {
  // A local file that does not exist: no copy reaches the device, so there
  // is nothing to install and no folder to empty. Text left in the output by
  // an earlier call ("rm: Permission denied") is not the device's.
  device->write_file("/data/local/tmp/keep.apk", "other app's file");
  const std::wstring missing = L"/tmp/ddms-e2e-no-such-package.apk";
  const std::string stale = "rm: Permission denied; No space left on device";
  for (bool six : {false, true}) {
    mark = device->log_mark();
    std::memcpy(out, stale.data(), stale.size());
    SOCKET a = client.getTempSocket(), b = client.getTempSocket(), c = client.getTempSocket();
    outLength = sizeof out;
    const long r = six ? client.install(a, b, c, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, device->serial.c_str(),
                                        missing.c_str(), out, &outLength, 0, 1, 16500)
                       : client.install(a, b, c, device->serial.c_str(), missing.c_str(), out, &outLength, 0, 1, 16500);
    for (SOCKET s : {a, b, c}) client.closeTempSocket(s);
    EXPECT_EQ(r, static_cast<long>(static_cast<int32_t>(0x80070002u))) << six;
    EXPECT_EQ(output().rfind("failed to copy[ /data/local/tmp/zt_", 0), 0u) << output();
    EXPECT_TRUE(device->log_lines(mark).empty()) << six << ": " << device->log_lines(mark).front();
  }
  EXPECT_TRUE(device->exists("/data/local/tmp/keep.apk"));
}

TEST_F(InstallE2e, StagedCopiesAreNotJudgedByTheOutputsOldText) {
  // The six-socket form: the first copy succeeds; stale words in the output
  // must not empty the staging folder or send the package elsewhere.
  device->write_file("/data/local/tmp/keep.apk", "other app's file");
  LocalFile package(binaryContent(20000, 6));
  const std::string stale = "No space left on device";
  std::memcpy(out, stale.data(), stale.size());
  SOCKET a = client.getTempSocket(), b = client.getTempSocket(), c = client.getTempSocket();
  outLength = sizeof out;
  EXPECT_EQ(client.install(a, b, c, INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET, device->serial.c_str(),
                           package.wide(), out, &outLength, 0, 1, 16500),
            S_OK);
  for (SOCKET s : {a, b, c}) client.closeTempSocket(s);
  EXPECT_EQ(output(), "Success\n");
  const auto copied = copies(1);
  ASSERT_EQ(copied.size(), 1u);
  const std::string staged = copied[0].substr(0, copied[0].find(' '));
  EXPECT_EQ(commandsUpTo("rm " + staged),
            (std::vector<std::string>{"pm install -r -f \"" + staged + "\"", "rm " + staged}));
  EXPECT_TRUE(device->exists("/data/local/tmp/keep.apk"));
}

TEST_F(InstallE2e, ParallelInstallsStageUnderNamesOfTheirOwn) {
  // An app and its test package at once, from two threads in one second.
  LocalFile app(binaryContent(200000, 7)), tests(binaryContent(90000, 8));
  const LocalFile* packages[2] = {&app, &tests};
  const long second = static_cast<long>(std::time(nullptr));
  while (static_cast<long>(std::time(nullptr)) == second) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  long results[2];
  std::string outputs[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      Cddms own;
      CddmsTestPeer::pointAt(own, static_cast<uint16_t>(env.adb_port));
      SOCKET a = own.getTempSocket(), b = own.getTempSocket(), c = own.getTempSocket();
      char buffer[256];
      int length = sizeof buffer;
      results[i] = own.install(a, b, c, device->serial.c_str(), packages[i]->wide(), buffer, &length, 0, 1, 16500);
      outputs[i] = std::string(buffer, static_cast<size_t>(length > 0 ? length : 0));
      for (SOCKET s : {a, b, c}) own.closeTempSocket(s);
    });
  }
  for (auto& t : threads) t.join();
  // Each file's copy: its own path, its own size, installed and removed.
  std::vector<std::string> paths;
  for (auto& j : entries("sync"))
    if (j.value("sync", "") == "DONE" && j.value("result", "") == "OKAY") paths.push_back(j.value("path", ""));
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], S_OK) << i;
    EXPECT_EQ(outputs[i], "Success\n") << i;
  }
  std::vector<std::string> sizes, installed;
  for (auto& j : entries("sync"))
    if (j.value("sync", "") == "DONE") sizes.push_back(std::to_string(j.value("bytes", -1)));
  EXPECT_TRUE((sizes == std::vector<std::string>{"200000", "90000"} || sizes == std::vector<std::string>{"90000", "200000"}));
  for (auto& j : entries("pm")) installed.push_back(j["argv"].back().get<std::string>());
  std::sort(installed.begin(), installed.end());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(installed, paths);
  for (const std::string& p : paths) {
    EXPECT_TRUE(device->wait_for_log(
        [&](const json& j) { return j.value("kind", "") == "shell" && j.value("command", "") == "rm " + p; }, 3000,
        mark))
        << p;
    EXPECT_TRUE(ddms::e2e::Device::poll_until(2000, [&] { return !device->exists(p); })) << p;
  }
}

TEST_F(InstallE2e, FromDevice) {
  device->write_file("/data/local/tmp/app.apk", "package");
  SOCKET s = client.getTempSocket();
  int capacity = sizeof out;
  EXPECT_EQ(client.installFromDevice(s, device->serial.c_str(), "/data/local/tmp/app.apk", out, &capacity, 0, 2, 16500),
            S_OK);
  client.closeTempSocket(s);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "Success\n");
  EXPECT_EQ(pmArgs(), (std::vector<std::string>{"install", "-r", "-s", "/data/local/tmp/app.apk"}));

  s = client.getTempSocket();
  capacity = sizeof out;
  EXPECT_EQ(client.installFromDevice(s, device->serial.c_str(), "/sdcard/none.apk", out, &capacity, 0, 1, 16500), S_OK);
  client.closeTempSocket(s);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "Failure [INSTALL_FAILED_INVALID_URI]\n");
}

TEST_F(InstallE2e, UninstallWithAndWithoutKeepingData) {
  ASSERT_TRUE(device->set_config(R"({"unknown_packages": ["com.example.missing"]})"));
  struct {
    const char* name;
    unsigned char keep;
    std::vector<std::string> args;
    std::string verdict;
  } cases[] = {
      {"com.example.app", 1, {"uninstall", "-k", "com.example.app"}, "Success\n"},
      {"com.example.app", 0, {"uninstall", "com.example.app"}, "Success\n"},
      {"com.example.missing", 0, {"uninstall", "com.example.missing"}, "Failure [DELETE_FAILED_INTERNAL_ERROR]\n"},
  };
  for (auto& c : cases) {
    mark = device->log_mark();
    SOCKET s = client.getTempSocket();
    int capacity = sizeof out;
    EXPECT_EQ(client.uninstall(s, device->serial.c_str(), c.name, out, &capacity, c.keep, 16500), S_OK);
    client.closeTempSocket(s);
    EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), c.verdict);
    EXPECT_EQ(pmArgs(), c.args);
  }
}

TEST_F(InstallE2e, HostileNamesAndPathsRunNoSecondCommand) {
  // The device's shell runs in its root folder: a second command would
  // leave its file there.
  const std::string name = "x; touch pwned_name";
  SOCKET s = client.getTempSocket();
  int capacity = sizeof out;
  EXPECT_EQ(client.uninstall(s, device->serial.c_str(), name.c_str(), out, &capacity, 0, 16500), S_OK);
  client.closeTempSocket(s);
  EXPECT_EQ(pmArgs(), (std::vector<std::string>{"uninstall", name}));

  const std::string path = "/sdcard/a\"; touch pwned_path; echo \"$(touch pwned_sub)`touch pwned_tick`'.apk";
  // The device makes the file: a Windows program cannot create a name with
  // a double quote in it.
  LocalFile package("package");
  s = client.getTempSocket();
  capacity = sizeof out;
  const std::wstring devicePath = ddms_test::widen(path);
  ASSERT_EQ(client.push(s, device->serial.c_str(), package.wide(), devicePath.c_str(), out, &capacity), S_OK);
  client.closeTempSocket(s);
  s = client.getTempSocket();
  capacity = sizeof out;
  EXPECT_EQ(client.installFromDevice(s, device->serial.c_str(), path.c_str(), out, &capacity, 0, 1, 16500), S_OK);
  client.closeTempSocket(s);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "Success\n");
  EXPECT_EQ(pmArgs().back(), path);
  for (const char* f : {"/pwned_name", "/pwned_path", "/pwned_sub", "/pwned_tick"})
    EXPECT_FALSE(device->exists(f)) << f;
}

}  // namespace
