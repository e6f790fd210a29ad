// e2e-devices: 1
// e2e-device-args: --auth --accept-new-keys
// e2e-wrapper: support/with_openssl_keys.sh
// The host key files as this build's crypto makes and reads them (OpenSSL
// natively, CNG in the Windows DLL), checked by a device that checks keys:
// a key made here is offered, accepted (the device stands in for the
// user's tap) and from then on known by its signature; keys that the
// openssl tool made (PKCS#1 and PKCS#8, DDMS_OPENSSL_KEYS) sign as well.
// Shell and a push and pull go straight to the device over each. The key
// made here is left in DDMS_OPENSSL_KEYS/made-here, where the wrapper has
// the openssl tool check it and adb derive its public half.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "api/conn/client.h"
#include "api/shell/shell.h"
#include "api/sync/sync.h"
#include "api/transport/keys.h"
#include "e2e_env.h"

namespace {

namespace api = ddms::api;

// A harness path as this process names it (drive Z: under Wine).
std::string localName(const std::string& native) {
#ifdef _WIN32
  if (!native.empty() && native[0] == '/') return "Z:" + native;
#endif
  return native;
}

std::string slurp(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DirectKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    ASSERT_TRUE(api::transport::cryptoAvailable()) << "a build with the direct transport is tested here";
    dev = &env.devices.at(0);
    device.kind = api::SelectKind::Serial;
    device.serial = "direct:127.0.0.1:" + std::to_string(dev->port);
  }

  // The auth results the device has logged so far, in order.
  std::vector<std::string> authResults() const {
    std::vector<std::string> out;
    std::ifstream log(ddms::e2e::local_path(dev->log));
    for (std::string line; std::getline(log, line);) {
      if (line.find("\"event\":\"auth\"") == std::string::npos) continue;
      const size_t at = line.find("\"result\":\"");
      if (at != std::string::npos) out.push_back(line.substr(at + 10, line.find('"', at + 10) - at - 10));
    }
    return out;
  }

  // Shell, push and pull straight to the device with the keys in `keyDir`.
  void useDevice(const std::string& keyDir, const std::string& tag) {
    api::Client engine;
    engine.directKeyDir = keyDir;
    api::ShellResult r;
    api::Status st = api::runShell(engine, device, "echo " + tag, api::ShellOptions(), {}, &r);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(r.out, tag + "\n");

    std::string content(300 * 1024 + 5, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 13 + tag.size());
    const std::string local = localName(env.harness_dir) + "/" + tag;
    std::ofstream(std::filesystem::u8path(local), std::ios::binary) << content;
    std::unique_ptr<api::SyncSession> sync;
    st = api::SyncSession::open(engine, device, &sync);
    ASSERT_TRUE(st.ok()) << st.message;
    api::TransferReport report;
    st = sync->push({local}, "/data/local/tmp/" + tag, api::TransferOptions(), &report);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(dev->read_file("/data/local/tmp/" + tag), content);
    st = sync->pull({"/data/local/tmp/" + tag}, local + ".back", api::TransferOptions(), &report);
    ASSERT_TRUE(st.ok()) << st.message;
    EXPECT_EQ(slurp(local + ".back"), content);
  }

  ddms::e2e::Env env;
  const ddms::e2e::Device* dev = nullptr;
  api::Selector device;
};

// A key made by this build: written as adb writes it, offered and accepted
// on the first connection, its signature verified on the next.
TEST_F(DirectKeys, MadeHereThenOfferedThenSigned) {
  const std::string made = ddms::e2e::env_or("DDMS_OPENSSL_KEYS");
  ASSERT_FALSE(made.empty()) << "run under support/with_openssl_keys.sh";
  const std::string dir = localName(made) + "/made-here";
  api::transport::HostKeys keys;
  api::Status st = api::transport::HostKeys::load(dir, &keys);
  ASSERT_TRUE(st.ok()) << st.message;
  std::string sent = keys.publicKey();
  ASSERT_FALSE(sent.empty());
  sent.back() = '\n';
  EXPECT_EQ(slurp(dir + "/adbkey.pub"), sent);
  EXPECT_NE(slurp(dir + "/adbkey").find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);

  const size_t before = authResults().size();
  useDevice(dir, "made-first");
  useDevice(dir, "made-again");
  const std::vector<std::string> results = authResults();
  ASSERT_GE(results.size(), before + 2);
  // Refused once (the device did not know the key), then the key accepted.
  EXPECT_EQ(results[before], "refused");
  EXPECT_EQ(results[before + 1], "key accepted");
  EXPECT_EQ(results.back(), "signature accepted");
}

// Keys that the openssl tool wrote, in both PEM forms, sign as adb's do.
TEST_F(DirectKeys, KeysMadeByOpenssl) {
  const std::string made = ddms::e2e::env_or("DDMS_OPENSSL_KEYS");
  ASSERT_FALSE(made.empty()) << "run under support/with_openssl_keys.sh";
  for (const char* form : {"pkcs1", "pkcs8"}) {
    SCOPED_TRACE(form);
    const std::string dir = localName(made) + "/" + form;
    api::transport::HostKeys keys;
    api::Status st = api::transport::HostKeys::load(dir, &keys);
    ASSERT_TRUE(st.ok()) << st.message;
    // The key file is read, not replaced.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(dir + "/adbkey.pub")));
    useDevice(dir, std::string(form) + "-first");
    useDevice(dir, std::string(form) + "-again");
    EXPECT_EQ(authResults().back(), "signature accepted");
  }
}

}  // namespace
