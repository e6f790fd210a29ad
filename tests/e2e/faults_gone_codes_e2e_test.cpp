// e2e-devices: 6
// The codes a caller gets when a device goes away, through the real adb
// server: a device killed in the middle of a shell command, an exec:, a
// pull, a push and an install session, and a forward or reverse to a
// device that was just killed (the server keeps it, offline), one that was
// disconnected (gone) and one that never answered its connection (offline).
// A cut stream is DDMS_E_CONNECTION_LOST, which a retry loop retries; the
// server's reasonless refusal of a forward becomes the device's state.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ddms/ddms.hpp"
#include "faults_e2e.h"

namespace {

using namespace std::chrono_literals;

class DeviceGone : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_FAULTS_REQUIRE_POSIX();
    DDMS_E2E_REQUIRE_ENV(env);
    ASSERT_GE(env.devices.size(), 6u);
    faults::keepDefaultSigpipe();
    dir = std::filesystem::temp_directory_path() / ("ddms-gone-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env.adb_port).value(); }
  static ddms::Device sel(const ddms::e2e::Device& d) { return ddms::Device::serial(d.serial); }
  static void kill(const ddms::e2e::Device& d, int sig = SIGKILL) { ASSERT_EQ(::kill(d.pid, sig), 0); }
  int adb(const std::string& args) {
    return std::system(("adb -P " + std::to_string(env.adb_port) + " " + args + " >/dev/null 2>&1").c_str());
  }
  // A local file of `bytes` (zeros after `head`), quick to make.
  std::filesystem::path file(const std::string& name, const std::string& head, uintmax_t bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << head;
    std::filesystem::resize_file(p, bytes);
    return p;
  }
  // Waits until the server's get-state of the device fails with `code`.
  bool stateIs(const ddms::e2e::Device& d, int32_t code) {
    auto c = client();
    return ddms::e2e::Device::poll_until(15000, [&] {
      auto s = ddms::getState(c, sel(d));
      return !s && s.error().code == code;
    });
  }

  ddms::e2e::Env env;
  std::filesystem::path dir;
};

struct Row {
  std::string what;
  int32_t want;
  ddms::Error got;
};

ddms::Error errorOf(const ddms::Result<void>& r) { return r ? ddms::Error() : r.error(); }
template <typename T>
ddms::Error errorOf(const ddms::Result<T>& r) {
  return r ? ddms::Error() : r.error();
}

TEST_F(DeviceGone, EachCaseGivesACodeACallerCanActOn) {
  const auto& shellDev = env.devices[0];
  const auto& execDev = env.devices[1];
  const auto& pullDev = env.devices[2];
  const auto& pushDev = env.devices[3];
  const auto& installDev = env.devices[4];
  const auto& offlineDev = env.devices[5];
  std::vector<Row> rows;
  auto c = client();

  // Mid-command: the device is killed once its service is open (the log
  // line is written before the service runs) or once bytes moved.
  auto killWhenOpened = [](const ddms::e2e::Device& d, const std::string& fragment) {
    return std::thread([&d, fragment] {
      if (d.wait_for_log_text(fragment, 10000)) std::this_thread::sleep_for(200ms);
      ::kill(d.pid, SIGKILL);
    });
  };
  {
    std::thread killer = killWhenOpened(shellDev, "echo started");
    auto r = ddms::shell(c, sel(shellDev), "echo started; sleep 30");
    killer.join();
    rows.push_back({"shell v2, device killed mid-command", DDMS_E_CONNECTION_LOST, errorOf(r)});
  }
  {
    ddms::ShellOptions o;
    o.mode = ddms::ShellMode::Exec;
    std::thread killer = killWhenOpened(execDev, "echo started");
    auto r = ddms::shell(c, sel(execDev), "echo started; sleep 30", o);
    killer.join();
    // exec: has no end marker; the device's state after the close tells.
    rows.push_back({"exec:, device killed mid-command", DDMS_E_CONNECTION_LOST, errorOf(r)});
  }
  {
    ASSERT_TRUE(pullDev.write_file("/data/local/tmp/big", "x"));
    std::filesystem::resize_file(pullDev.host_file("/data/local/tmp/big"), 256u << 20);
    auto s = ddms::Sync::open(c, sel(pullDev));
    ASSERT_TRUE(s) << s.error().message;
    ddms::TransferOptions o;
    o.progress = [&](const ddms::Progress&) {
      ::kill(pullDev.pid, SIGKILL);
      return true;
    };
    rows.push_back({"pull, device killed mid-file", DDMS_E_CONNECTION_LOST,
                    errorOf(s->pull("/data/local/tmp/big", dir / "big", o))});
  }
  {
    const auto big = file("big.bin", "", 256u << 20);
    auto s = ddms::Sync::open(c, sel(pushDev));
    ASSERT_TRUE(s) << s.error().message;
    ddms::TransferOptions o;
    o.progress = [&](const ddms::Progress&) {
      ::kill(pushDev.pid, SIGKILL);
      return true;
    };
    rows.push_back({"push, device killed mid-file", DDMS_E_CONNECTION_LOST,
                    errorOf(s->push(big, "/data/local/tmp/big", o))});
  }
  {
    const auto apk = file("gone.apk", "manifest package=\"com.ddms.e2e.gone\" versionCode=\"1\" ", 64u << 20);
    ddms::InstallOptions o;
    o.progress = [&](uint64_t, uint64_t) {
      ::kill(installDev.pid, SIGKILL);
      return true;
    };
    rows.push_back({"install session, device killed mid-write", DDMS_E_CONNECTION_LOST,
                    errorOf(ddms::installMultiple(c, sel(installDev), {apk}, o))});
  }

  // Just killed: the server keeps a TCP device, offline, and refuses a
  // forward without a reason; the reverse's transport switch says why.
  ASSERT_TRUE(stateIs(shellDev, DDMS_E_DEVICE_OFFLINE));
  rows.push_back({"forward, device just killed", DDMS_E_DEVICE_OFFLINE,
                  errorOf(ddms::forward(c, sel(shellDev), "tcp:0", "tcp:9"))});
  rows.push_back({"forward remove, device just killed", DDMS_E_DEVICE_OFFLINE,
                  errorOf(ddms::forwardRemove(c, sel(shellDev), "tcp:1"))});
  rows.push_back({"reverse, device just killed", DDMS_E_DEVICE_OFFLINE,
                  errorOf(ddms::reverse(c, sel(shellDev), "tcp:6100", "tcp:7100"))});

  // Disconnected: the server no longer knows the serial.
  adb("disconnect " + shellDev.serial);
  ASSERT_TRUE(stateIs(shellDev, DDMS_E_DEVICE_NOT_FOUND));
  rows.push_back({"forward, device disconnected", DDMS_E_DEVICE_NOT_FOUND,
                  errorOf(ddms::forward(c, sel(shellDev), "tcp:0", "tcp:9"))});
  rows.push_back({"reverse, device disconnected", DDMS_E_DEVICE_NOT_FOUND,
                  errorOf(ddms::reverse(c, sel(shellDev), "tcp:6100", "tcp:7100"))});

  // Offline: a stopped device takes the connection and never answers it.
  kill(offlineDev, SIGSTOP);
  adb("disconnect " + offlineDev.serial);
  adb("connect " + offlineDev.serial);
  const bool offline = stateIs(offlineDev, DDMS_E_DEVICE_OFFLINE);
  if (offline) {
    rows.push_back({"forward, device offline", DDMS_E_DEVICE_OFFLINE,
                    errorOf(ddms::forward(c, sel(offlineDev), "tcp:0", "tcp:9"))});
    rows.push_back({"reverse, device offline", DDMS_E_DEVICE_OFFLINE,
                    errorOf(ddms::reverse(c, sel(offlineDev), "tcp:6100", "tcp:7100"))});
  }
  kill(offlineDev, SIGCONT);
  EXPECT_TRUE(offline);

  std::printf("%-52s %-24s %s\n", "case", "code", "message");
  for (const Row& r : rows) {
    std::printf("%-52s %-24s %s\n", r.what.c_str(), ddms_error_text(r.got.code), r.got.message.c_str());
    EXPECT_EQ(r.got.code, r.want) << r.what << ": " << r.got.message;
  }
  // The reasonless refusal names the request and the device.
  for (const Row& r : rows) {
    if (r.what.rfind("forward, device just", 0) != 0) continue;
    EXPECT_NE(r.got.message.find("forward tcp:0 tcp:9 for device '" + shellDev.serial + "' without a reason"),
              std::string::npos)
        << r.got.message;
  }
}

}  // namespace
