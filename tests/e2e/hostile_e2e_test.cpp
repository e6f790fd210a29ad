// e2e-devices: 1
// Hostile package names and device paths through the real server to the
// emulated device: whatever the text holds, the package manager receives
// it as one argument and the device's shell runs no second command (which
// would leave its file in the device's root). Texts past their limit are
// refused without reaching the device.
#include <string>
#include <vector>

#include "e2e_env.h"
#include "unit_fixture.h"

namespace {

class HostileE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    device = &env.devices.at(0);
    CddmsTestPeer::pointAt(client, static_cast<uint16_t>(env.adb_port));
  }
  // The argument vector of the last package-manager run since `mark`.
  std::vector<std::string> lastPm(size_t mark) const {
    auto pm = device->log_entries_where([](const nlohmann::json& j) { return j.value("kind", "") == "pm"; }, mark);
    return pm.empty() ? std::vector<std::string>() : pm.back()["argv"].get<std::vector<std::string>>();
  }
  ddms::e2e::Env env;
  const ddms::e2e::Device* device = nullptr;
  Cddms client;
  char out[512];
};

// Each text tries another way to end the word, chain or substitute a
// command; each names the file its command would create.
const char* const kHostile[] = {
    "a;touch inj1",        "a&&touch inj2",           "a|touch inj3",         "a\ntouch inj4",
    "$(touch inj5)",       "`touch inj6`",            "a'; touch inj7; '",    "a\"; touch inj8; \"",
    "a > inj9",            "a\\'$(touch inj10)\\'",   "${IFS}touch${IFS}inj11", "a' '$(touch inj12)",
};

TEST_F(HostileE2e, PackageNamesRunNoSecondCommand) {
  int n = 0;
  for (const char* name : kHostile) {
    const size_t mark = device->log_mark();
    int capacity = sizeof out;
    SOCKET s = client.getTempSocket();
    EXPECT_EQ(client.uninstall(s, device->serial.c_str(), name, out, &capacity, 1, 16500), S_OK) << name;
    client.closeTempSocket(s);
    ASSERT_TRUE(device->wait_for_log_text("\"pm\"", 5000, mark)) << name;
    EXPECT_EQ(lastPm(mark), (std::vector<std::string>{"uninstall", "-k", name})) << name;
    ++n;
  }
  for (int i = 1; i <= 12; ++i) EXPECT_FALSE(device->exists("/inj" + std::to_string(i))) << i;
  std::printf("hostile package names: %d sent, 0 commands injected\n", n);
}

TEST_F(HostileE2e, DevicePathsRunNoSecondCommand) {
  int n = 0;
  for (const char* text : kHostile) {
    // The path must not hold a line end or a folder separator of its own
    // (a backslash is one for a test program under Wine) to be a file the
    // test can make; the rest goes in as it is.
    std::string name(text);
    if (name.find_first_of("\n/\\") != std::string::npos) continue;
    const std::string path = "/data/local/tmp/" + name + ".apk";
    // A test program under Wine cannot make every such name (" | > are
    // not allowed in Windows names); the command must be safe all the same.
    const bool staged = device->write_file(path, "package") && device->exists(path);
    const size_t mark = device->log_mark();
    int capacity = sizeof out;
    SOCKET s = client.getTempSocket();
    EXPECT_EQ(client.installFromDevice(s, device->serial.c_str(), path.c_str(), out, &capacity, 0, 1, 16500), S_OK)
        << path;
    client.closeTempSocket(s);
    if (staged) {
      EXPECT_EQ(std::string(out, static_cast<size_t>(capacity > 0 ? capacity : 0)), "Success\n") << path;
    }
    const auto argv = lastPm(mark);
    ASSERT_FALSE(argv.empty()) << path;
    EXPECT_EQ(argv.back(), path);
    ++n;
  }
  for (int i = 1; i <= 12; ++i) EXPECT_FALSE(device->exists("/inj" + std::to_string(i))) << i;
  std::printf("hostile device paths: %d sent, 0 commands injected\n", n);
}

TEST_F(HostileE2e, OversizedTextsNeverReachTheDevice) {
  const size_t mark = device->log_mark();
  const std::string huge(1u << 20, 'a');
  int capacity = sizeof out;
  SOCKET s = client.getTempSocket();
  EXPECT_EQ(client.uninstall(s, device->serial.c_str(), huge.c_str(), out, &capacity, 0, 16500), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(s, device->serial.c_str(), huge.c_str(), out, &capacity, 0, 1, 16500),
            E_INVALIDARG);
  client.closeTempSocket(s);
  s = client.getTempSocket();
  EXPECT_EQ(client.shellExcute(s, device->serial.c_str(), out, &capacity, huge.c_str(), 5500), E_INVALIDARG);
  client.closeTempSocket(s);
  s = client.getTempSocket();
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.rebootTo(s, huge.c_str(), "bootloader", 5500), E_INVALIDARG);  // serial past its limit
  testing::internal::GetCapturedStderr();
  client.closeTempSocket(s);
  EXPECT_EQ(capacity, static_cast<int>(sizeof out));
  // Nothing but the shell's transport reached the device: no service opened.
  for (const auto& line : device->log_lines(mark)) EXPECT_EQ(line.find("\"service\""), std::string::npos) << line;
}

}  // namespace
