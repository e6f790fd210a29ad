// e2e-devices: 2
// Packages through the real adb server: streamed installs (abb_exec,
// exec:cmd) and staged ones, chosen by the features or forced; split
// packages in sessions, abandoned on a failed write; every form of the
// package manager's failure; cancels; a device without cmd (device 1 is
// made one); concurrent installs. The device's log proves what arrived.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "ddms/ddms.hpp"
#include "e2e_env.h"

namespace {

using ddms::InstallMode;
using ddms::PackageChannel;
using nlohmann::json;

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    ASSERT_GE(env.devices.size(), 2u);
    dir = std::filesystem::temp_directory_path() / ("ddms-pkg-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(dir);
    current().set_config("{}");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (env.available()) current().set_config("{}");
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env.adb_port).value(); }
  const ddms::e2e::Device& current() const { return env.devices.at(0); }
  ddms::Device sel(const ddms::e2e::Device& d) const { return ddms::Device::serial(d.serial); }

  // A package file the emulated package manager names by its first bytes.
  std::filesystem::path apk(const std::string& name, const std::string& package, size_t size, int version = 1,
                            bool testOnly = false) {
    std::string bytes = "manifest package=\"" + package + "\" versionCode=\"" + std::to_string(version) + "\"" +
                        (testOnly ? " testOnly=\"true\"" : "") + " ";
    std::mt19937 rng(static_cast<unsigned>(size) ^ static_cast<unsigned>(name.size()));
    while (bytes.size() < size) bytes.push_back(static_cast<char>(rng()));
    bytes.resize(std::max(size, bytes.size()));
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Device 1 attached again without features (the banner is read at connect).
  void makeOld() {
    const auto& d = env.devices.at(1);
    auto c = client();
    d.set_config(R"({"features": "none"})");
    c.hostQuery("host:disconnect:" + d.serial);
    auto r = c.hostQuery("host:connect:" + d.serial);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(ddms::e2e::Device::poll_until(20000, [&] {
      auto state = c.hostQuery(sel(d), "get-state");
      return state && *state == "device";
    }));
    auto f = client().features(sel(d), true);
    ASSERT_TRUE(f) << f.error().message;
    ASSERT_TRUE(f->empty());
  }
  bool logged(const ddms::e2e::Device& d, size_t mark, const std::function<bool(const json&)>& pred) {
    return d.wait_for_log(pred, 10000, mark);
  }

  ddms::e2e::Env env;
  std::filesystem::path dir;
};

TEST_F(Packages, StreamsOrStagesAsTheFeaturesSayOrAsForced) {
  struct Case {
    InstallMode mode;
    PackageChannel channel;
    const char* via;
    const char* mode_logged;
  } cases[] = {
      {InstallMode::Auto, PackageChannel::AbbExec, "abb_exec", "stream"},
      {InstallMode::Stream, PackageChannel::AbbExec, "abb_exec", "stream"},
      {InstallMode::Exec, PackageChannel::ExecCmd, "cmd", "stream"},
      {InstallMode::Stage, PackageChannel::Staged, "pm", "file"},
  };
  auto c = client();
  int n = 0;
  for (const auto& k : cases) {
    const std::string pkg = "com.ddms.e2e.mode" + std::to_string(n++);
    const auto file = apk(pkg + ".apk", pkg, 700001);
    const size_t mark = current().log_mark();
    ddms::InstallOptions o;
    o.mode = k.mode;
    o.replace = true;
    o.allowTest = true;
    auto r = ddms::install(c, sel(current()), file, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->success) << r->output;
    EXPECT_EQ(r->channel, k.channel) << pkg;
    EXPECT_EQ(r->output, "Success\n");
    EXPECT_TRUE(logged(current(), mark, [&](const json& j) {
      return j.value("kind", "") == "install" && j.value("via", "") == k.via && j.value("mode", "") == k.mode_logged &&
             j.value("received", 0) == 700001 && j.value("package", "") == pkg &&
             j["options"].dump().find("\"-r\",\"-t\"") != std::string::npos;
    })) << pkg;
    EXPECT_EQ(current().read_file("/data/app/" + pkg + "-1/base.apk"), contents(file)) << pkg;
    auto yes = ddms::isInstalled(c, sel(current()), pkg);
    ASSERT_TRUE(yes) << yes.error().message;
    EXPECT_TRUE(*yes);
  }
  // The staged copy is gone, whatever its unique name was.
  for (const auto& e : std::filesystem::directory_iterator(current().host_file("/data/local/tmp")))
    EXPECT_EQ(e.path().filename().string().rfind("ddms-", 0), std::string::npos) << e.path();
}

// A staged package that shrinks goes compressed to a device that offers
// it (SND2), and arrives whole.
TEST_F(Packages, AStagedInstallCompressesWhatShrinks) {
  const std::string pkg = "com.ddms.e2e.squeezed";
  const auto file = dir / "squeezed.apk";
  std::string bytes = "manifest package=\"" + pkg + "\" versionCode=\"1\" ";
  for (int i = 0; bytes.size() < 400000; ++i) bytes += "res/layout/activity_" + std::to_string(i % 97) + ".xml\n";
  std::ofstream(file, std::ios::binary) << bytes;
  auto c = client();
  const size_t mark = current().log_mark();
  ddms::InstallOptions o;
  o.mode = InstallMode::Stage;
  auto r = ddms::install(c, sel(current()), file, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_EQ(current().read_file("/data/app/" + pkg + "-1/base.apk"), bytes);
  const bool any = ddms::compressionBuiltIn(ddms::Compression::Zstd) || ddms::compressionBuiltIn(ddms::Compression::Lz4) ||
                   ddms::compressionBuiltIn(ddms::Compression::Brotli);
  EXPECT_TRUE(logged(current(), mark, [&](const json& j) {
    return j.value("sync", "") == "DONE" && j.value("path", "").rfind("/data/local/tmp/ddms-", 0) == 0 &&
           (j.value("compression", "none") != "none") == any;
  }));
}

TEST_F(Packages, ADeviceWithoutCmdStagesAndUsesPm) {
  makeOld();
  const auto& old = env.devices.at(1);
  auto c = client();
  const size_t mark = old.log_mark();
  auto r = ddms::install(c, sel(old), apk("old.apk", "com.ddms.e2e.old", 300000));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success) << r->output;
  EXPECT_EQ(r->channel, PackageChannel::Staged);
  auto multi = ddms::installMultiple(c, sel(old), {apk("b.apk", "com.ddms.e2e.oldsplit", 1000), apk("s.apk", "x", 2000)});
  ASSERT_TRUE(multi) << multi.error().message;
  EXPECT_TRUE(multi->success) << multi->output;
  EXPECT_EQ(multi->channel, PackageChannel::ExecPm);
  auto u = ddms::uninstall(c, sel(old), "com.ddms.e2e.old");
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_TRUE(u->success);
  EXPECT_EQ(u->channel, PackageChannel::ShellPm);
  for (const auto& j : old.log_entries(mark)) {
    const std::string s = j.value("service", "");
    EXPECT_TRUE(s.rfind("abb_exec:", 0) == std::string::npos && s.rfind("exec:cmd", 0) == std::string::npos) << s;
  }
  EXPECT_TRUE(logged(old, mark, [](const json& j) {
    return j.value("service", "").rfind("shell:pm install /data/local/tmp/ddms-", 0) == 0;
  }));
  EXPECT_TRUE(logged(old, mark, [](const json& j) {
    return j.value("service", "").rfind("exec:pm install-commit ", 0) == 0;
  }));
}

TEST_F(Packages, SplitPackagesGoInOneSessionAndAFailedWriteAbandonsIt) {
  auto c = client();
  const std::vector<std::filesystem::path> files = {apk("base.apk", "com.ddms.e2e.split", 400000),
                                                    apk("config.en.apk", "com.ddms.e2e.split", 3000),
                                                    apk("config.xhdpi.apk", "com.ddms.e2e.split", 150001)};
  size_t mark = current().log_mark();
  uint64_t last = 0, total = 0;
  ddms::InstallOptions o;
  o.progress = [&](uint64_t sent, uint64_t all) {
    EXPECT_GT(sent, last);
    last = sent;
    total = all;
    return true;
  };
  auto ok = ddms::installMultiple(c, sel(current()), files, o);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->success) << ok->output;
  EXPECT_EQ(ok->channel, PackageChannel::AbbExec);
  EXPECT_GE(ok->session, 2000000001);
  EXPECT_EQ(last, 553001u);
  EXPECT_EQ(total, 553001u);
  EXPECT_TRUE(logged(current(), mark, [&](const json& j) {
    return j.value("kind", "") == "install" && j.value("mode", "") == "session" && j.value("session", 0) == ok->session &&
           j["files"] == json::parse(R"([{"name":"base.apk","size":400000,"received":400000,"result":"Success: streamed 400000 bytes"},
             {"name":"config.en.apk","size":3000,"received":3000,"result":"Success: streamed 3000 bytes"},
             {"name":"config.xhdpi.apk","size":150001,"received":150001,"result":"Success: streamed 150001 bytes"}])") &&
           j.value("total", 0) == 553001;
  }));
  EXPECT_EQ(current().read_file("/data/app/com.ddms.e2e.split-1/split_config.xhdpi.apk"), contents(files[2]));

  for (InstallMode mode : {InstallMode::Auto, InstallMode::Exec, InstallMode::Stage}) {
    current().set_config(
        R"({"pm_failures":[{"step":"write","index":2,"text":"Failure [INSTALL_FAILED_INSUFFICIENT_STORAGE: not enough room]"}]})");
    mark = current().log_mark();
    o.mode = mode;
    o.progress = nullptr;
    auto bad = ddms::installMultiple(c, sel(current()), files, o);
    ASSERT_TRUE(bad) << bad.error().message;
    EXPECT_FALSE(bad->success);
    EXPECT_EQ(bad->code, "INSTALL_FAILED_INSUFFICIENT_STORAGE");
    EXPECT_EQ(bad->text, "not enough room");
    EXPECT_GE(bad->session, 2000000001);
    EXPECT_TRUE(logged(current(), mark, [&](const json& j) {
      return j.value("event", "") == "abandon" && j.value("session", 0) == bad->session && j["files"].size() == 2;
    })) << static_cast<int>(mode);
    // No third write after the refused one, and no session left behind.
    EXPECT_TRUE(current().log_entries_where([](const json& j) { return j.value("index", 0) == 3; }, mark).empty());
    EXPECT_TRUE(std::filesystem::is_empty(current().host_file("/data/system/sessions")));
  }
}

TEST_F(Packages, EveryFormOfTheVerdictIsParsed) {
  struct Case {
    const char* config;
    const char* call;  // install, multiple, uninstall, clear
    const char* target;
    bool success;
    const char* code;
    const char* text;
  } cases[] = {
      {R"({"pm_failures":[{"step":"install","text":"Failure [INSTALL_FAILED_OLDER_SDK: Requires newer sdk version #30 (current version is #29)]"}]})",
       "install", "", false, "INSTALL_FAILED_OLDER_SDK", "Requires newer sdk version #30 (current version is #29)"},
      {R"({"pm_failures":[{"step":"install","text":"Failure [INSTALL_FAILED_INVALID_APK]"}]})", "install", "", false,
       "INSTALL_FAILED_INVALID_APK", ""},
      {R"({"pm_failures":[{"step":"install","text":"Error: java.lang.IllegalStateException: boom"}]})", "install", "",
       false, "", "Error: java.lang.IllegalStateException: boom"},
      {R"({"pm_failures":[{"step":"create","text":"Failure [INSTALL_FAILED_ABORTED: no sessions]"}]})", "multiple", "",
       false, "INSTALL_FAILED_ABORTED", "no sessions"},
      {R"({"pm_failures":[{"step":"commit","text":"Failure [INSTALL_FAILED_CONFLICTING_PROVIDER: Package couldn't be installed]"}]})",
       "multiple", "", false, "INSTALL_FAILED_CONFLICTING_PROVIDER", "Package couldn't be installed"},
      {R"({"unknown_packages":["com.ddms.e2e.missing"]})", "uninstall", "com.ddms.e2e.missing", false,
       "DELETE_FAILED_INTERNAL_ERROR", ""},
      {"{}", "clear", "com.ddms.e2e.nowhere", false, "", "Failed"},
      {R"({"packages":["com.ddms.e2e.there"]})", "clear", "com.ddms.e2e.there", true, "", ""},
  };
  auto c = client();
  const auto file = apk("v.apk", "com.ddms.e2e.verdict", 5000);
  for (const auto& k : cases) {
    current().set_config(k.config);
    ddms::Result<ddms::PackageResult> r = ddms::Error{};
    const std::string call = k.call;
    if (call == "install") r = ddms::install(c, sel(current()), file);
    if (call == "multiple") r = ddms::installMultiple(c, sel(current()), {file, file});
    if (call == "uninstall") r = ddms::uninstall(c, sel(current()), k.target);
    if (call == "clear") r = ddms::clearData(c, sel(current()), k.target);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->success, k.success) << k.config;
    EXPECT_EQ(r->code, k.code) << k.config;
    EXPECT_EQ(r->text, k.text) << k.config;
    if (!k.success) {
      EXPECT_NE(r->output.find(k.text), std::string::npos) << r->output;
    }
  }
  // The package manager's own refusals: a lower version, a test package.
  current().set_config("{}");
  ASSERT_TRUE(ddms::install(c, sel(current()), apk("v3.apk", "com.ddms.e2e.ver", 4000, 3)).value().success);
  auto down = ddms::install(c, sel(current()), apk("v2.apk", "com.ddms.e2e.ver", 4000, 2)).value();
  EXPECT_EQ(down.code, "INSTALL_FAILED_VERSION_DOWNGRADE");
  EXPECT_EQ(down.text, "Downgrade detected: Update version code 2 is older than current 3");
  ddms::InstallOptions o;
  o.downgrade = true;
  EXPECT_TRUE(ddms::install(c, sel(current()), apk("v2.apk", "com.ddms.e2e.ver", 4000, 2), o).value().success);
  const auto test = apk("t.apk", "com.ddms.e2e.test", 4000, 1, true);
  EXPECT_EQ(ddms::install(c, sel(current()), test).value().code, "INSTALL_FAILED_TEST_ONLY");
  o.allowTest = true;
  EXPECT_TRUE(ddms::install(c, sel(current()), test, o).value().success);
}

TEST_F(Packages, ACancelMidStreamLeavesNoPackageNoFileAndNoSession) {
  auto c = client();
  const auto big = apk("big.apk", "com.ddms.e2e.cancel", 8 << 20);
  for (InstallMode mode : {InstallMode::Auto, InstallMode::Exec, InstallMode::Stage}) {
    const size_t mark = current().log_mark();
    ddms::InstallOptions o;
    o.mode = mode;
    o.progress = [](uint64_t sent, uint64_t) { return sent < (1u << 20); };
    auto r = ddms::install(c, sel(current()), big, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, DDMS_E_CANCELLED) << r.error().message;
    if (mode != InstallMode::Stage)
      EXPECT_TRUE(logged(current(), mark, [](const json& j) {
        return j.value("kind", "") == "install" && j.value("result", "") == "incomplete" &&
               j.value("received", 0) < (8 << 20);
      })) << static_cast<int>(mode);
    else
      EXPECT_TRUE(logged(current(), mark, [](const json& j) {
        return j.value("service", "").rfind("shell:rm -f /data/local/tmp/ddms-", 0) == 0;
      }));
    EXPECT_FALSE(ddms::isInstalled(c, sel(current()), "com.ddms.e2e.cancel").value());
  }
  // A cancel in the second file of a session abandons it.
  const size_t mark = current().log_mark();
  ddms::InstallOptions o;
  o.progress = [](uint64_t sent, uint64_t) { return sent < (9u << 20); };
  auto r = ddms::installMultiple(c, sel(current()), {big, big}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DDMS_E_CANCELLED);
  EXPECT_TRUE(logged(current(), mark, [](const json& j) { return j.value("event", "") == "abandon"; }));
  EXPECT_TRUE(std::filesystem::is_empty(current().host_file("/data/system/sessions")));
  for (const auto& e : std::filesystem::directory_iterator(current().host_file("/data/local/tmp")))
    EXPECT_EQ(e.path().filename().string().rfind("ddms-", 0), std::string::npos) << e.path();
}

TEST_F(Packages, UninstallClearAndListSeeWhatIsInstalled) {
  auto c = client();
  ASSERT_TRUE(ddms::install(c, sel(current()), apk("a.apk", "com.ddms.e2e.keep", 2000, 7)).value().success);
  ASSERT_TRUE(ddms::install(c, sel(current()), apk("b.apk", "com.ddms.e2e.drop", 2000)).value().success);
  auto list = ddms::listPackages(c, sel(current()), true, true, "com.ddms.e2e.");
  ASSERT_TRUE(list) << list.error().message;
  bool seen = false;
  for (const auto& p : *list) {
    EXPECT_NE(p.name.find("com.ddms.e2e."), std::string::npos);
    if (p.name != "com.ddms.e2e.keep") continue;
    seen = true;
    EXPECT_EQ(p.path, "/data/app/com.ddms.e2e.keep-1/base.apk");
    EXPECT_EQ(p.versionCode, 7);
  }
  EXPECT_TRUE(seen);
  current().write_file("/data/data/com.ddms.e2e.keep/files/state", "x");
  current().write_file("/data/data/com.ddms.e2e.drop/files/state", "x");
  EXPECT_TRUE(ddms::clearData(c, sel(current()), "com.ddms.e2e.drop").value().success);
  EXPECT_FALSE(current().exists("/data/data/com.ddms.e2e.drop/files/state"));
  EXPECT_TRUE(ddms::uninstall(c, sel(current()), "com.ddms.e2e.keep", true).value().success);
  EXPECT_TRUE(ddms::uninstall(c, sel(current()), "com.ddms.e2e.drop").value().success);
  EXPECT_TRUE(current().exists("/data/data/com.ddms.e2e.keep/files/state"));
  EXPECT_FALSE(current().exists("/data/data/com.ddms.e2e.drop"));
  EXPECT_FALSE(ddms::isInstalled(c, sel(current()), "com.ddms.e2e.keep").value());
  // A name that is a part of another's is no match.
  ASSERT_TRUE(ddms::install(c, sel(current()), apk("c.apk", "com.ddms.e2e.keeper", 2000)).value().success);
  EXPECT_FALSE(ddms::isInstalled(c, sel(current()), "com.ddms.e2e.keep").value());
  EXPECT_TRUE(ddms::isInstalled(c, sel(current()), "com.ddms.e2e.keeper").value());
}

TEST_F(Packages, ConcurrentInstallsToOneDeviceEachInstallTheirOwnFile) {
  const auto one = apk("one.apk", "com.ddms.e2e.one", 3 << 20);
  const auto two = apk("two.apk", "com.ddms.e2e.two", (2 << 20) + 12345);
  ddms::Result<ddms::PackageResult> r1 = ddms::Error{}, r2 = ddms::Error{};
  std::thread a([&] {
    auto c = client();
    r1 = ddms::install(c, sel(current()), one);
  });
  std::thread b([&] {
    auto c = client();
    ddms::InstallOptions o;
    o.mode = InstallMode::Stage;
    r2 = ddms::install(c, sel(current()), two, o);
  });
  a.join();
  b.join();
  ASSERT_TRUE(r1) << r1.error().message;
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_TRUE(r1->success && r2->success) << r1->output << r2->output;
  EXPECT_EQ(current().read_file("/data/app/com.ddms.e2e.one-1/base.apk"), contents(one));
  EXPECT_EQ(current().read_file("/data/app/com.ddms.e2e.two-1/base.apk"), contents(two));
}

TEST_F(Packages, TheCInterfaceChecksItsArgumentsAndLeavesTheResultAlone) {
  ddms_client* c = nullptr;
  ASSERT_EQ(ddms_client_new("127.0.0.1", env.adb_port, &c), DDMS_OK);
  ddms_device d = DDMS_DEVICE_INIT;
  d.kind = DDMS_DEVICE_SERIAL;
  d.serial = current().serial.c_str();
  ddms_package_result r = DDMS_PACKAGE_RESULT_INIT;
  r.session = 77;
  EXPECT_EQ(ddms_package_install(c, &d, nullptr, nullptr, &r), DDMS_E_INVALID_ARG);
  EXPECT_STREQ(ddms_client_errmsg(c), "apk is null");
  EXPECT_EQ(ddms_package_install(c, &d, (dir / "absent.apk").string().c_str(), nullptr, &r), DDMS_E_LOCAL_FILE);
  EXPECT_NE(std::string(ddms_client_errmsg(c)).find("absent.apk"), std::string::npos);
  ddms_install_options o = DDMS_INSTALL_OPTIONS_INIT;
  o.mode = 9;
  EXPECT_EQ(ddms_package_install(c, &d, "x.apk", &o, &r), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_package_uninstall(c, &d, "", 0, &r), DDMS_E_INVALID_ARG);
  EXPECT_EQ(r.session, 77);
  EXPECT_EQ(r.output, nullptr);
  ASSERT_EQ(ddms_package_uninstall(c, &d, "com.ddms.e2e.c", 0, &r), DDMS_OK);
  EXPECT_EQ(r.success, 1);
  EXPECT_STREQ(r.output, "Success\n");
  EXPECT_EQ(r.output_length, 8u);
  EXPECT_STREQ(r.code, "");
  ddms_package_result_clear(&r);
  EXPECT_EQ(r.output, nullptr);
  ddms_package_result_clear(&r);
  ddms_client_free(c);
}

}  // namespace
