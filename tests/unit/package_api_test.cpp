// Packages in the new interface against a scripted server: the package
// manager's output read by the pure parsers, the service texts of each
// channel (quoted for sh, or NUL-separated as they are), the exact bytes of
// a streamed install, a session and a staged install, verdicts cut at every
// offset, and the abandon after a refused write or a cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "api/package/package.h"
#include "ddms/ddms.hpp"
#include "scripted_server.h"
#include "wire/package_output.h"

namespace {

using ddms::api::Channel;
using ddms::api::parsePackageList;
using ddms::api::parseSessionId;
using ddms::api::parseVerdict;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;

// Words joined by NULs, as abb_exec takes them.
std::string nuls(std::initializer_list<std::string> words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : std::string(1, '\0')) + w;
  return out;
}

TEST(ApiPackageOutput, VerdictForms) {
  struct Case {
    const char* output;
    bool success;
    const char* code;
    const char* text;
  } cases[] = {
      {"Success\n", true, "", ""},
      {"Success: streamed 12 bytes\r\n", true, "", ""},
      {"WARNING: linker: unused DT entry\nSuccess\n", true, "", ""},
      {"Failure [INSTALL_FAILED_ALREADY_EXISTS: Attempt to re-install com.x without first uninstalling.]\n", false,
       "INSTALL_FAILED_ALREADY_EXISTS", "Attempt to re-install com.x without first uninstalling."},
      {"Failure [DELETE_FAILED_INTERNAL_ERROR]", false, "DELETE_FAILED_INTERNAL_ERROR", ""},
      {"  Failure [INSTALL_FAILED_X: in /data/app/vmdl[1].tmp: bad]  \r\n", false, "INSTALL_FAILED_X",
       "in /data/app/vmdl[1].tmp: bad"},
      // A verdict cut before its bracket closed names no code.
      {"Failure [INSTALL_FAILED_X: cut", false, "", "Failure [INSTALL_FAILED_X: cut"},
      {"Failure", false, "", "Failure"},
      {"Failed\n", false, "", "Failed"},
      {"\n\nError: Unknown option: -z\nusage: ...\n", false, "", "Error: Unknown option: -z"},
      {"Exception occurred while executing 'install-commit':\njava.lang.SecurityException: x\n", false, "",
       "Exception occurred while executing 'install-commit':"},
      {"/system/bin/sh: cmd: not found\n", false, "", "/system/bin/sh: cmd: not found"},
      {"", false, "", ""},
      // The first verdict line decides.
      {"Failure [A]\nSuccess\n", false, "A", ""},
  };
  for (const auto& c : cases) {
    const auto v = parseVerdict(c.output);
    EXPECT_EQ(v.success, c.success) << c.output;
    EXPECT_EQ(v.code, c.code) << c.output;
    EXPECT_EQ(v.text, c.text) << c.output;
  }
}

TEST(ApiPackageOutput, SessionIdsAndPackageLists) {
  int64_t id = -1;
  EXPECT_TRUE(parseSessionId("Success: created install session [2147483646]\n", &id));
  EXPECT_EQ(id, 2147483646);
  EXPECT_TRUE(parseSessionId("note\r\nSuccess: created install session [9223372036854775807]", &id));
  EXPECT_EQ(id, INT64_MAX);
  for (const char* bad : {"Success: created install session [0]", "Success: created install session [12",
                          "Success: created install session [-3]", "Success: created install session [1a]",
                          "Success: created install session [9223372036854775808]", "Failure [INSTALL_FAILED_X]",
                          "Success: created install session []", ""}) {
    id = -7;
    EXPECT_FALSE(parseSessionId(bad, &id)) << bad;
    EXPECT_EQ(id, -7) << bad;
  }
  const auto paths = parsePackageList(
      "package:/data/app/~~a1==/com.x-b2==/base.apk=com.x versionCode:12 uid:10001\r\n"
      "package:/system/app/Y/Y.apk=com.y\njunk line\npackage:=\npackage:noequals\n",
      true);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].path, "/data/app/~~a1==/com.x-b2==/base.apk");
  EXPECT_EQ(paths[0].name, "com.x");
  EXPECT_EQ(paths[0].versionCode, 12);
  EXPECT_EQ(paths[1].name, "com.y");
  EXPECT_EQ(paths[1].versionCode, -1);
  const auto names = parsePackageList("package:com.a\npackage:com.b versionCode:x\n", false);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1].name, "com.b");
  EXPECT_EQ(names[1].path, "");
  EXPECT_EQ(names[1].versionCode, -1);
}

TEST(ApiPackageService, QuotedForAShellAsTheyAreForAbbExec) {
  const std::vector<std::string> argv = {"install", "-S", "5", "--user", "0", "it's", "a b", "", "$(x)", "-"};
  std::string text;
  ASSERT_TRUE(ddms::api::serviceText(Channel::ExecCmd, argv, &text).ok());
  EXPECT_EQ(text, "exec:cmd package install -S 5 --user 0 'it'\\''s' 'a b' '' '$(x)' -");
  ASSERT_TRUE(ddms::api::serviceText(Channel::ShellPm, {"uninstall", "-k", "com.x;reboot"}, &text).ok());
  EXPECT_EQ(text, "shell:pm uninstall -k 'com.x;reboot'");
  ASSERT_TRUE(ddms::api::serviceText(Channel::ExecPm, {"install-commit", "7"}, &text).ok());
  EXPECT_EQ(text, "exec:pm install-commit 7");
  ASSERT_TRUE(ddms::api::serviceText(Channel::AbbExec, argv, &text).ok());
  EXPECT_EQ(text, nuls({"abb_exec:package", "install", "-S", "5", "--user", "0", "it's", "a b", "", "$(x)", "-"}));
  EXPECT_EQ(ddms::api::serviceText(Channel::AbbExec, {std::string("a\0b", 3)}, &text).code, DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms::api::serviceText(Channel::ExecCmd, {std::string(70000, 'x')}, &text).code, DDMS_E_INVALID_ARG);
}

class ApiPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client.setTimeouts(std::chrono::milliseconds(0), std::chrono::milliseconds(3000)));
    dir = std::filesystem::temp_directory_path() / ("ddms-pkg-unit-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path file(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + size);
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    contents[name] = bytes;
    return p;
  }
  // The features query that the first call of a client makes.
  void features(const std::string& list) {
    server.add(Script().expect(lengthPrefixed("host-serial:dev:features")).reply("OKAY" + lengthPrefixed(list)));
  }
  // Transport switch and service request, both accepted.
  static Script opened(const std::string& service) {
    return Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expect(lengthPrefixed(service)).reply("OKAY");
  }
  const ddms::Device dev = ddms::Device::serial("dev");
  ScriptedServer server;
  ddms::Client client = ddms::Client::open("127.0.0.1", server.port()).value();
  std::filesystem::path dir;
  std::map<std::string, std::string> contents;
};

TEST_F(ApiPackages, StreamsTheFileThroughAbbExecAndReadsTheVerdict) {
  const auto apk = file("app.apk", 300001);
  features("shell_v2,cmd,abb_exec");
  server.add(opened(nuls({"abb_exec:package", "install", "-S", "300001", "-r", "--user", "10", "-"}))
                 .expectBytes(300001)
                 .reply("Success\n", 3)
                 .close());
  ddms::InstallOptions o;
  o.replace = true;
  o.user = "10";
  auto r = ddms::install(client, dev, apk, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->channel, ddms::PackageChannel::AbbExec);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  const std::string got = server.received().at(1);
  EXPECT_EQ(got.substr(got.size() - 300001), contents["app.apk"]);
}

TEST_F(ApiPackages, AVerdictCutAtAnyOffsetIsNeverTakenForMoreThanArrived) {
  const auto apk = file("a.apk", 10);
  features("cmd");
  const std::string service = "exec:cmd package install -S 10 -";
  for (const std::string full : {"Success\n", "Failure [INSTALL_FAILED_VERSION_DOWNGRADE: Downgrade detected]\n"}) {
    for (size_t k = 0; k <= full.size(); ++k) {
      const std::string cut = full.substr(0, k);
      server.add(opened(service).expectBytes(10).reply(cut).close());
      auto r = ddms::install(client, dev, apk);
      if (k == 0) {  // closed with nothing said: the answer was cut, not given
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, DDMS_E_CONNECTION_LOST) << r.error().message;
        ASSERT_TRUE(server.waitDone());
        continue;
      }
      ASSERT_TRUE(r) << k << ": " << r.error().message;
      EXPECT_EQ(r->output, cut);
      const bool success = full[0] == 'S' && k >= 7;
      EXPECT_EQ(r->success, success) << cut;
      const bool closed = cut.find(']') != std::string::npos;
      EXPECT_EQ(r->code, closed ? "INSTALL_FAILED_VERSION_DOWNGRADE" : "") << cut;
      // Without a whole verdict the text is what arrived.
      const std::string line = cut.substr(0, cut.find('\n'));
      const std::string text = closed ? "Downgrade detected" : success ? "" : line.substr(0, line.find_last_not_of(' ') + 1);
      EXPECT_EQ(r->text, text) << cut;
      ASSERT_TRUE(server.waitDone());
    }
  }
  // Cut inside the server's statuses: no verdict at all.
  for (size_t k = 0; k < 4; ++k) {
    server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply(std::string("OKAY", k)).close());
    EXPECT_EQ(ddms::install(client, dev, apk).error().code, DDMS_E_CONNECTION_LOST) << k;
    server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expect(lengthPrefixed(service))
                   .reply(std::string("OKAY", k)).close());
    EXPECT_EQ(ddms::install(client, dev, apk).error().code, DDMS_E_CONNECTION_LOST) << k;
  }
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ApiPackages, ARefusedWriteAbandonsTheSession) {
  const auto a = file("a.apk", 10);
  const auto b = file("b.apk", 20);
  features("cmd");
  server.add(opened("exec:cmd package install-create -S 30 -t").reply("Success: created install session [42]\n").close());
  server.add(opened("exec:cmd package install-write -S 10 42 a.apk -").expectBytes(10)
                 .reply("Success: streamed 10 bytes\n").close());
  server.add(opened("exec:cmd package install-write -S 20 42 b.apk -").expectBytes(20)
                 .reply("Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE]\n").close());
  server.add(opened("exec:cmd package install-abandon 42").reply("Success\n").close());
  ddms::InstallOptions o;
  o.allowTest = true;
  auto r = ddms::installMultiple(client, dev, {a, b}, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->success);
  EXPECT_EQ(r->code, "INSTALL_FAILED_INSUFFICIENT_STORAGE");
  EXPECT_EQ(r->session, 42);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  EXPECT_EQ(server.connections(), 5);
  // "Success" without a session id makes no session: nothing is written.
  server.add(opened("exec:cmd package install-create -S 10").reply("Success\n").close());
  auto none = ddms::installMultiple(client, dev, {a});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->success);
  EXPECT_EQ(none->session, -1);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.connections(), 6);
}

// Each step's answer cut at every offset: a session comes only from a whole
// id, a write or a commit counts only with a whole "Success", and a session
// whose write has no verdict is abandoned.
TEST_F(ApiPackages, SessionAnswersCutAtAnyOffset) {
  const auto a = file("a.apk", 10);
  features("cmd");
  const std::string steps[] = {"Success: created install session [42]\n", "Success: streamed 10 bytes\n", "Success\n"};
  const std::string cmd = "exec:cmd package ";
  for (int step = 0; step < 3; ++step) {
    for (size_t k = 0; k < steps[step].size(); ++k) {
      const std::string cut = steps[step].substr(0, k);
      const bool whole = step == 0 ? cut.find(']') != std::string::npos : k >= 7;
      auto answer = [&](int i) { return i == step ? cut : steps[i]; };
      server.add(opened(cmd + "install-create -S 10").reply(answer(0)).close());
      if (step > 0 || whole) {
        server.add(opened(cmd + "install-write -S 10 42 a.apk -").expectBytes(10).reply(answer(1)).close());
        if (step == 1 && !whole) {
          server.add(opened(cmd + "install-abandon 42").reply("Success\n").close());
        } else {
          server.add(opened(cmd + "install-commit 42").reply(answer(2)).close());
        }
      }
      auto r = ddms::installMultiple(client, dev, {a});
      if (k == 0) {  // closed with nothing said: the answer was cut, not given
        ASSERT_FALSE(r) << step;
        EXPECT_EQ(r.error().code, DDMS_E_CONNECTION_LOST) << step << ": " << r.error().message;
        ASSERT_TRUE(server.waitDone());
        continue;
      }
      ASSERT_TRUE(r) << step << " cut at " << k << ": " << r.error().message;
      EXPECT_EQ(r->success, whole) << step << " cut at " << k;
      EXPECT_EQ(r->session, step == 0 && !whole ? -1 : 42) << step << " cut at " << k;
      ASSERT_TRUE(server.waitDone());
    }
  }
  EXPECT_EQ(server.errors(), "");
}

// A package list cut at every offset gives the whole entries that arrived,
// never a name cut short (which could match another package).
TEST_F(ApiPackages, APackageListCutAtAnyOffsetHoldsOnlyWholeEntries) {
  features("cmd");
  const std::string full = "package:com.example.app2\npackage:com.other\n";
  const std::string service = "exec:cmd package list packages com.example.app";
  for (size_t k = 0; k <= full.size(); ++k) {
    const std::string cut = full.substr(0, k);
    server.add(opened(service).reply(cut).close());
    auto list = ddms::listPackages(client, dev, false, false, "com.example.app");
    ASSERT_TRUE(list) << k << ": " << list.error().message;
    const size_t whole = static_cast<size_t>(std::count(cut.begin(), cut.end(), '\n'));
    ASSERT_EQ(list->size(), whole) << cut;
    if (whole > 0) {
      EXPECT_EQ((*list)[0].name, "com.example.app2");
    }
    server.add(opened(service).reply(cut).close());
    auto installed = ddms::isInstalled(client, dev, "com.example.app");
    ASSERT_TRUE(installed) << k << ": " << installed.error().message;
    EXPECT_FALSE(*installed) << cut;
    ASSERT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

// An answer that does not end is cut at 16 MiB with DDMS_E_LIMIT, without
// waiting for the device to stop (the server keeps the connection open).
TEST_F(ApiPackages, AnAnswerPastItsBoundIsALimitNotAList) {
  features("cmd");
  server.add(opened("exec:cmd package list packages").reply(std::string((16u << 20) + 1, 'p'), 1u << 20).holdOpen(5000));
  auto list = ddms::listPackages(client, dev, false, false, "");
  ASSERT_FALSE(list) << list->size() << " entries";
  EXPECT_EQ(list.error().code, DDMS_E_LIMIT);
  EXPECT_NE(list.error().message.find("over 16777216 bytes"), std::string::npos) << list.error().message;
  ASSERT_TRUE(server.waitDone());
}

TEST_F(ApiPackages, ACancelClosesTheStreamAndAbandonsTheSession) {
  const auto big = file("big.apk", 600000);
  features("abb_exec");
  server.add(opened(nuls({"abb_exec:package", "install-create", "-S", "600000"}))
                 .reply("Success: created install session [9]\n").close());
  server.add(opened(nuls({"abb_exec:package", "install-write", "-S", "600000", "9", "big.apk", "-"})).drain(5000));
  server.add(opened(nuls({"abb_exec:package", "install-abandon", "9"})).reply("Success\n").close());
  bool cancelled = false;
  ddms::InstallOptions o;
  o.progress = [&](uint64_t sent, uint64_t total) {
    EXPECT_FALSE(cancelled) << "called again after the cancel";
    EXPECT_EQ(total, 600000u);
    cancelled = sent >= 200000;
    return !cancelled;
  };
  auto r = ddms::installMultiple(client, dev, {big}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DDMS_E_CANCELLED);
  EXPECT_TRUE(cancelled);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  // The stream ended with what was sent before the cancel.
  const std::string written = server.received().at(2);
  EXPECT_LT(written.size(), 600000u);
}

TEST_F(ApiPackages, AStagedInstallPushesRunsPmAndRemovesTheFile) {
  const auto apk = file("s.apk", 70000);
  features("shell_v2");
  const size_t path = std::string("/data/local/tmp/ddms-0123456789abcdef.apk").size();
  // SEND, two DATA records (65528 + 4472), DONE; then OKAY, then QUIT.
  const size_t sync = 8 + path + 4 + 8 + 65528 + 8 + 4472 + 8;
  server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expect(lengthPrefixed("sync:"))
                 .reply("OKAY").expectBytes(sync).reply(std::string("OKAY\0\0\0\0", 8)).drain(2000));
  const size_t pm = 4 + std::string("shell:pm install -g ").size() + path;
  server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expectBytes(pm).reply("OKAY")
                 .reply("Failure [INSTALL_FAILED_INVALID_APK: no manifest]\n").close());
  const size_t rm = 4 + std::string("shell:rm -f ").size() + path;
  server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expectBytes(rm).reply("OKAY").close());
  ddms::InstallOptions o;
  o.grantPermissions = true;
  std::vector<uint64_t> progress;
  o.progress = [&](uint64_t sent, uint64_t total) {
    EXPECT_EQ(total, 70000u);
    progress.push_back(sent);
    return true;
  };
  auto r = ddms::install(client, dev, apk, o);
  ASSERT_TRUE(r) << r.error().message;
  // After each piece of the push.
  EXPECT_EQ(progress, (std::vector<uint64_t>{65528, 70000}));
  EXPECT_EQ(r->channel, ddms::PackageChannel::Staged);
  EXPECT_EQ(r->code, "INSTALL_FAILED_INVALID_APK");
  EXPECT_EQ(r->text, "no manifest");
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
  const auto received = server.received();
  const std::string s = received.at(1).substr(received.at(1).size() - sync - 8);
  const std::string staged = s.substr(8, path);
  EXPECT_EQ(s.substr(0, 4), "SEND");
  EXPECT_EQ(staged.rfind("/data/local/tmp/ddms-", 0), 0u) << staged;
  EXPECT_EQ(s.substr(8 + path, 4), ",436");
  EXPECT_EQ(s.substr(8 + path + 4, 4), "DATA");
  EXPECT_EQ(s.substr(8 + path + 4 + 8, 65528) + s.substr(8 + path + 4 + 8 + 65528 + 8, 4472), contents["s.apk"]);
  EXPECT_EQ(s.substr(s.size() - 16, 4), "DONE");
  EXPECT_EQ(s.substr(s.size() - 8, 4), "QUIT");
  EXPECT_NE(received.at(2).find("shell:pm install -g " + staged), std::string::npos);
  EXPECT_NE(received.at(3).find("shell:rm -f " + staged), std::string::npos);
  // Another call stages somewhere else.
  EXPECT_NE(ddms::api::stagingPath(".apk"), ddms::api::stagingPath(".apk"));
}

TEST_F(ApiPackages, AStagedPushTheDeviceRefusesEndsTheInstallAndStillRemovesTheFile) {
  const auto apk = file("r.apk", 1000);
  features("shell_v2");
  const size_t path = std::string("/data/local/tmp/ddms-0123456789abcdef.apk").size();
  const size_t sync = 8 + path + 4 + 8 + 1000 + 8;
  const std::string why = "No space left on device";
  std::string fail = "FAIL";
  fail += static_cast<char>(why.size());
  fail += std::string(3, '\0') + why;
  server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expect(lengthPrefixed("sync:"))
                 .reply("OKAY").expectBytes(sync).reply(fail).close());
  const size_t rm = 4 + std::string("shell:rm -f ").size() + path;
  server.add(Script().expect(lengthPrefixed("host:transport:dev")).reply("OKAY").expectBytes(rm).reply("OKAY").close());
  auto r = ddms::install(client, dev, apk, ddms::InstallOptions());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DDMS_E_REFUSED);
  EXPECT_NE(r.error().message.find("the device refused /data/local/tmp/ddms-"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find(why), std::string::npos) << r.error().message;
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

}  // namespace
