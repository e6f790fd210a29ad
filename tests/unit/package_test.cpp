// Package-manager commands: the command texts, their limits, the quoting of
// names and paths that are not plain shell words, and the two members.
#include "wire/pm_command.h"

#include <cstring>
#include <string>

#include "unit_fixture.h"

using namespace ddms_test;

namespace {

std::string installCommand(int kind, const std::string& path, int capacity = 520, unsigned char flag = 0) {
  char out[1024];
  std::memset(out, '#', sizeof out);
  const int n = ddms::buildInstallCommand(kind, path.c_str(), &capacity, out, flag);
  return n < 0 ? "<" + std::to_string(n) + ":" + std::string(out, 1) + ">" : std::string(out, static_cast<size_t>(n));
}

TEST(InstallCommand, OptionByKind) {
  const std::string path = "/data/local/tmp/a.apk";
  struct {
    int kind;
    std::string command;
  } cases[] = {
      {1, "pm install -r -f \"/data/local/tmp/a.apk\""}, {2, "pm install -r -s \"/data/local/tmp/a.apk\""},
      {0, "pm install -r  \"/data/local/tmp/a.apk\""},   {3, "pm install -r  \"/data/local/tmp/a.apk\""},
      {-1, "pm install -r  \"/data/local/tmp/a.apk\""},
  };
  for (auto& c : cases) {
    for (unsigned char flag : {0, 1, 255}) EXPECT_EQ(installCommand(c.kind, path, 520, flag), c.command) << c.kind;
  }
  EXPECT_EQ(installCommand(1, path).size(), 40u);
  EXPECT_EQ(installCommand(0, path).size(), 38u);
}

TEST(InstallCommand, CapacityLimits) {
  // Below 64 nothing is written; at 64 a 44-character path gives 63.
  EXPECT_EQ(installCommand(1, "/a", 63), "<-1:#>");
  EXPECT_EQ(installCommand(1, std::string(44, 'p'), 64).size(), 63u);
  EXPECT_EQ(installCommand(1, std::string(45, 'p'), 64), std::string("<-1:") + '\0' + ">");
  char out[64];
  int capacity = 64;
  EXPECT_EQ(ddms::buildInstallCommand(1, nullptr, &capacity, out, 0), -1);
  EXPECT_EQ(ddms::buildInstallCommand(1, "/a", &capacity, nullptr, 0), -1);
  EXPECT_EQ(ddms::buildInstallCommand(1, "/a", nullptr, out, 0), -1);
  EXPECT_EQ(capacity, 64);
}

TEST(InstallCommand, PathsThatAreNotPlainWordsAreQuotedForSh) {
  struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/sdcard/my app.apk", "'/sdcard/my app.apk'"},
      {"/sdcard/$(reboot).apk", "'/sdcard/$(reboot).apk'"},
      {"/sdcard/a\";rm -rf /sdcard;\".apk", "'/sdcard/a\";rm -rf /sdcard;\".apk'"},
      {"/sdcard/it's.apk", "'/sdcard/it'\\''s.apk'"},
      {"/sdcard/`id`\\.apk", "'/sdcard/`id`\\.apk'"},
      {"/sdcard/\xC3\xA9.apk", "'/sdcard/\xC3\xA9.apk'"},
  };
  for (auto& c : cases) EXPECT_EQ(installCommand(1, c.path), "pm install -r -f " + c.quoted) << c.path;
  // The quoted length counts against the capacity: 17 + 2 + 44 + NUL.
  EXPECT_EQ(installCommand(1, std::string(43, 'p') + " ", 64).size(), 63u);
  EXPECT_EQ(installCommand(1, std::string(44, 'p') + " ", 64), std::string("<-1:") + '\0' + ">");
}

TEST(ShellWord, SafeWordsStayAsTheyAre) {
  for (const char* word : {"com.example.app", "/data/local/tmp/zt_1700000000.apk", "a-b_c+d=e:f,g@h%i", ""})
    EXPECT_TRUE(ddms::isShellSafe(word)) << word;
  for (const char* word : {"a b", "a;b", "a|b", "a&b", "$x", "`x`", "a'b", "a\"b", "a\\b", "~x", "*", "a\nb", "(x)",
                           "<x", "#x", "\xC3\xA9"})
    EXPECT_FALSE(ddms::isShellSafe(word)) << word;
  char out[8];
  EXPECT_EQ(ddms::quoteShellWord("a b", out, 6), 5);
  EXPECT_STREQ(out, "'a b'");
  EXPECT_EQ(ddms::quoteShellWord("a b", out, 5), -1);  // no room for the NUL
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ddms::quoteShellWord("abcdefgh", out, 8), -1);
}

TEST(FormatCommand, FixedCapacity) {
  char out[300];
  EXPECT_EQ(ddms::formatCommand(out, "pm uninstall %s", std::string(246, 'n').c_str()), 259);
  EXPECT_EQ(ddms::formatCommand(out, "pm uninstall %s", std::string(247, 'n').c_str()), -1);
  EXPECT_STREQ(out, "");
}

class PackageTest : public ScriptedTest {
 protected:
  static Script shellSession(const std::string& command, const std::string& output) {
    return onDevice("S").expect(lengthPrefixed("shell:" + command)).reply("OKAY" + output);
  }
  char out[4096];
};

TEST_F(PackageTest, UninstallCommands) {
  struct {
    const char* name;
    unsigned char keep;
    std::string command;
  } cases[] = {
      {"com.example.app", 1, "pm uninstall -k com.example.app"},
      {"com.example.app", 0, "pm uninstall com.example.app"},
      {"", 0, "pm uninstall "},
      // A name is one word of the device's shell, never a second command.
      {"x; rm -rf /sdcard", 0, "pm uninstall 'x; rm -rf /sdcard'"},
      {"x'; reboot; '", 1, "pm uninstall -k 'x'\\''; reboot; '\\'''"},
  };
  for (auto& c : cases) {
    server.add(shellSession(c.command, "Success\n").close());
    int capacity = 64;
    EXPECT_EQ(client.uninstall(fresh(), "S", c.name, out, &capacity, c.keep, 16500), S_OK) << c.command;
    EXPECT_EQ(capacity, 8);
    EXPECT_EQ(std::string(out, 8), "Success\n");
    expectServerDone();
  }
}

TEST_F(PackageTest, UninstallNameLimits) {
  const std::string longestKept(243, 'n');
  server.add(shellSession("pm uninstall -k " + longestKept, "Success\n").close());
  int capacity = 64;
  EXPECT_EQ(client.uninstall(fresh(), "S", longestKept.c_str(), out, &capacity, 1, 16500), S_OK);
  expectServerDone();
  const std::string longest(246, 'n');
  server.add(shellSession("pm uninstall " + longest, "Success\n").close());
  capacity = 64;
  EXPECT_EQ(client.uninstall(fresh(), "S", longest.c_str(), out, &capacity, 0, 16500), S_OK);
  expectServerDone();
  // One more, or quotes that push a name over, is refused without traffic.
  const int before = server.connections();
  for (const std::string& name : {std::string(244, 'n'), std::string(242, 'n') + " "}) {
    capacity = 64;
    EXPECT_EQ(client.uninstall(fresh(), "S", name.c_str(), out, &capacity, 1, 16500), E_INVALIDARG);
    EXPECT_EQ(capacity, 64);
  }
  capacity = 64;
  EXPECT_EQ(client.uninstall(fresh(), "S", std::string(247, 'n').c_str(), out, &capacity, 0, 16500), E_INVALIDARG);
  EXPECT_EQ(server.connections(), before);
}

TEST_F(PackageTest, InstallFromDevicePathLimits) {
  // 482 characters make a 501-character command, the shell's limit.
  const std::string fits = "/" + std::string(481, 'p');
  server.add(shellSession("pm install -r -f \"" + fits + "\"", "Success\n").close());
  int capacity = 64;
  EXPECT_EQ(client.installFromDevice(fresh(), "S", fits.c_str(), out, &capacity, 0, 1, 16500), S_OK);
  EXPECT_EQ(capacity, 8);
  expectServerDone();

  // 483: the shell refuses it after the switch to the device.
  server.add(onDevice("S").drain(2000));
  SOCKET s = handedOver();
  capacity = 64;
  EXPECT_EQ(client.installFromDevice(s, "S", (fits + "p").c_str(), out, &capacity, 0, 1, 16500), E_INVALIDARG);
  client.closeTempSocket(s);
  expectServerDone();
  EXPECT_EQ(server.received().back(), transportRequest("S"));

  // 501 does not fit the command buffer at all: no traffic.
  const int before = server.connections();
  EXPECT_EQ(client.installFromDevice(fresh(), "S", ("/" + std::string(500, 'p')).c_str(), out, &capacity, 0, 1, 16500),
            E_INVALIDARG);
  EXPECT_EQ(server.connections(), before);
  EXPECT_EQ(capacity, 64);
}

TEST_F(PackageTest, InstallFromDeviceHandsBackTheVerdictAsItIs) {
  const std::string failure = "Failure [INSTALL_FAILED_INVALID_URI]\n";
  server.add(shellSession("pm install -r -s \"/sdcard/a.apk\"", failure).close());
  int capacity = 100;
  EXPECT_EQ(client.installFromDevice(fresh(), "S", "/sdcard/a.apk", out, &capacity, 7, 2, 16500), S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), failure);
  expectServerDone();
  // The shell's refusal is the member's result.
  server.add(onDevice("S").expect(lengthPrefixed("shell:pm install -r  '/a b'")).reply("FAIL").close());
  capacity = 100;
  EXPECT_EQ(client.installFromDevice(fresh(), "S", "/a b", out, &capacity, 0, 0, 16500), E_INVALIDARG);
  expectServerDone();
  EXPECT_EQ(server.errors(), "");
}

TEST_F(PackageTest, ArgumentChecksComeBeforeAnyTraffic) {
  int capacity = 64;
  int small = 63;
  EXPECT_EQ(client.installFromDevice(INVALID_SOCKET, "S", "/a", out, &capacity, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(fresh(), nullptr, "/a", out, &capacity, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(fresh(), "S", nullptr, out, &capacity, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(fresh(), "S", "/a", nullptr, &capacity, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(fresh(), "S", "/a", out, nullptr, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.installFromDevice(fresh(), "S", "/a", out, &small, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(INVALID_SOCKET, "S", "p", out, &capacity, 0, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(fresh(), nullptr, "p", out, &capacity, 0, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(fresh(), "S", nullptr, out, &capacity, 0, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(fresh(), "S", "p", nullptr, &capacity, 0, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(fresh(), "S", "p", out, nullptr, 0, 0), E_INVALIDARG);
  EXPECT_EQ(client.uninstall(fresh(), "S", "p", out, &small, 0, 0), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(capacity, 64);
}

}  // namespace
