// e2e-devices: 1
// e2e-private-hosts
// The device list as the real server writes it, with devices attached under
// host names of the test's choosing (a private /etc/hosts) and one that
// withholds authorisation: the walk gives one entry per line with the
// server's serial, the wait matches a whole serial anywhere in the list,
// and `ddms devices` prints what `adb devices` prints. The server listens
// at 5037 of a private loopback, where the tool finds it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace {

class NamesE2e : public ddms_test::E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    if (IsSkipped()) return;
    hosts = ddms::e2e::env_or("DDMS_HOSTS_FILE");
    if (hosts.empty()) GTEST_SKIP() << "needs the private /etc/hosts of tests/support/with_private_hosts.sh";
    port = ":" + std::to_string(device().port);
  }
  // Each test starts from the harness's one serial.
  void TearDown() override {
    if (!hosts.empty()) {
      device().set_config("{}");
      for (const std::string& name : names) adb("disconnect " + name + port + " 2>&1");
    }
    E2eTest::TearDown();
  }

  // Standard output of a command line (stderr left alone).
  static std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
  }
  std::string adb(const std::string& args) const { return run("adb -P " + std::to_string(env.adb_port) + " " + args); }

  // Attaches the emulated device once more, as NAME:PORT, and waits until
  // the server lists it in `state`.
  void attach(const std::string& name, const std::string& state = "device") {
    std::ofstream(hosts, std::ios::app) << "127.0.0.1\t" << name << "\n";
    names.push_back(name);
    adb("connect " + name + port + " 2>&1");
    const std::string line = "\n" + name + port + "\t" + state + "\n";
    EXPECT_TRUE(ddms::e2e::Device::poll_until(20000, [&] { return adb("devices").find(line) != std::string::npos; }))
        << name << " not " << state << ":\n" << adb("devices");
  }

  // The walk over one listing of the server's.
  std::map<std::string, int> walked() {
    static char list[65536];
    const int n = client.getDevicesOnSocket(fresh(), list, sizeof list - 1);
    std::map<std::string, int> entries;
    if (n <= 0) return entries;
    list[n] = '\0';
    static char serial[65536];
    int position = 0;
    int state;
    while ((state = Cddms::getNextDevice(list, &position, n, serial)) >= 0) entries[serial] = state;
    return entries;
  }

  std::string hosts;
  std::string port;
  std::vector<std::string> names;
};

TEST_F(NamesE2e, OneEntryPerLineWithTheServersSerialsAndStates) {
  // Host names that hold state words, and a device that waits for its user.
  attach("mydevice-lab");
  attach("offline.bootloader.lab");
  ASSERT_TRUE(device().set_config(R"({"withhold_auth": true})"));
  attach("recovery-rack", "unauthorized");
  const std::map<std::string, int> expected = {
      {serial, 0},
      {"mydevice-lab" + port, 0},
      {"offline.bootloader.lab" + port, 0},
      {"recovery-rack" + port, 4},
  };
  EXPECT_EQ(walked(), expected);

  // The tool prints what the adb client prints, byte for byte.
  const std::string tool = ddms::e2e::env_or("DDMS_TOOL");
  ASSERT_FALSE(tool.empty());
  const std::string reference = adb("devices");
  EXPECT_EQ(reference.rfind("List of devices attached\n", 0), 0u) << reference;
  EXPECT_NE(reference.find("recovery-rack" + port + "\tunauthorized\n"), std::string::npos) << reference;
  EXPECT_EQ(run(tool + " devices"), reference);
}

TEST_F(NamesE2e, TheWaitWantsTheWholeSerial) {
  // "ab:PORT" online ends no wait for "b:PORT": only attaching "b" does.
  attach("ab");
  std::atomic<bool> attached{false}, endedBefore{false};
  long result = 0;
  std::thread waiting([&] {
    Cddms own;
    CddmsTestPeer::pointAt(own, static_cast<uint16_t>(env.adb_port));
    result = own.waitforDevice(own.getTempSocket(), ("b" + port).c_str(), 0);
    endedBefore = !attached;
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  attached = true;
  attach("b");
  waiting.join();
  EXPECT_EQ(result, S_OK);
  EXPECT_FALSE(endedBefore) << "the wait ended while only ab" << port << " was online";
}

TEST_F(NamesE2e, TheWaitReadsTheWholeList) {
  // 36 serials of some 250 characters put the wanted one (the server sorts
  // its list) past the first 8 KiB.
  const std::string label(58, 'x');
  for (int i = 0; i < 36; ++i)
    attach("host" + std::to_string(100 + i) + "." + label + "." + label + "." + label + "." + label + ".lab");
  attach("zz-late");
  const std::string list = adb("devices");
  const size_t at = list.find("\nzz-late" + port + "\tdevice\n");
  ASSERT_NE(at, std::string::npos) << list;
  ASSERT_GT(at, 8192u + 25) << "the list is too short to show it";
  SOCKET s = client.getTempSocket();
  EXPECT_EQ(client.waitforDevice(s, ("zz-late" + port).c_str(), 0), S_OK);
  EXPECT_EQ(walked().count("zz-late" + port), 1u);
}

}  // namespace
