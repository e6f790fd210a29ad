// The new interface's core against a scripted server: the server endpoint,
// device selection texts, framing and statuses, failure codes from the
// server's texts, raw streams and their cancel, the feature cache.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <type_traits>

#include "api/conn/client.h"
#include "api/conn/protocol.h"
#include "ddms/ddms.hpp"
#include "scripted_server.h"
#include "test_net.h"

namespace {

using ddms::api::Endpoint;
using ddms::api::resolveEndpoint;
using ddms::api::Selector;
using ddms::api::SelectKind;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;

// Each handle class owns one C handle: a copy would free it twice, so
// copying must not compile, and a move must not throw.
template <class H>
constexpr bool kMoveOnlyHandle = !std::is_copy_constructible_v<H> && !std::is_copy_assignable_v<H> &&
                                 std::is_nothrow_move_constructible_v<H> && std::is_nothrow_move_assignable_v<H>;
static_assert(kMoveOnlyHandle<ddms::Client>);
static_assert(kMoveOnlyHandle<ddms::Stream>);
static_assert(kMoveOnlyHandle<ddms::Tracker>);
static_assert(kMoveOnlyHandle<ddms::Process>);
static_assert(kMoveOnlyHandle<ddms::Sync>);

std::map<std::string, std::string>* gEnv = nullptr;
const char* fakeGetenv(const char* name) {
  auto it = gEnv->find(name);
  return it == gEnv->end() ? nullptr : it->second.c_str();
}

TEST(ApiEndpoint, FollowsTheAdbClientsOrderOfSources) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* host;
    int port;
    std::string expected;  // display(), or "" for a refusal
  } cases[] = {
      {{}, nullptr, 0, "127.0.0.1:5037"},
      {{{"ANDROID_ADB_SERVER_PORT", "15037"}}, nullptr, 0, "127.0.0.1:15037"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "farm-7"}}, nullptr, 0, "farm-7:5037"},
      {{{"ANDROID_ADB_SERVER_ADDRESS", "::1"}, {"ANDROID_ADB_SERVER_PORT", "6000"}}, nullptr, 0, "[::1]:6000"},
      {{{"ADB_SERVER_SOCKET", "tcp:10.0.0.2:7000"}, {"ANDROID_ADB_SERVER_PORT", "15037"}}, nullptr, 0, "10.0.0.2:7000"},
      {{{"ADB_SERVER_SOCKET", "tcp:7001"}}, nullptr, 0, "127.0.0.1:7001"},
      {{{"ADB_SERVER_SOCKET", "tcp:[fe80::1]:7002"}}, nullptr, 0, "[fe80::1]:7002"},
      {{{"ANDROID_ADB_SERVER_PORT", "15037"}}, "host.lan", 0, "host.lan:15037"},
      {{{"ANDROID_ADB_SERVER_PORT", "15037"}}, "[::1]", 9, "[::1]:9"},
      {{{"ANDROID_ADB_SERVER_PORT", "0"}}, nullptr, 0, ""},
      {{{"ANDROID_ADB_SERVER_PORT", "65536"}}, nullptr, 0, ""},
      {{{"ANDROID_ADB_SERVER_PORT", "12a"}}, nullptr, 0, ""},
      {{{"ADB_SERVER_SOCKET", "localfilesystem:/x"}}, nullptr, 0, ""},
      {{{"ADB_SERVER_SOCKET", "tcp:host:"}}, nullptr, 0, ""},
      {{}, nullptr, 70000, ""},
  };
  for (auto& c : cases) {
    gEnv = &c.env;
    Endpoint e;
    const auto st = resolveEndpoint(c.host, c.port, fakeGetenv, &e);
    if (c.expected.empty()) {
      EXPECT_EQ(st.code, DDMS_E_INVALID_ARG) << e.display();
      EXPECT_FALSE(st.message.empty());
    } else {
      EXPECT_TRUE(st.ok()) << st.message;
      EXPECT_EQ(e.display(), c.expected);
    }
  }
  gEnv = nullptr;
}

TEST(ApiSelector, RequestTextsAndChecks) {
  struct Case {
    Selector s;
    const char* transport;
    const char* prefix;
  } cases[] = {
      {{SelectKind::Any, "", 0}, "host:transport-any", "host:"},
      {{SelectKind::Serial, "127.0.0.1:5555", 0}, "host:transport:127.0.0.1:5555", "host-serial:127.0.0.1:5555:"},
      {{SelectKind::TransportId, "", 42}, "host:transport-id:42", "host-transport-id:42:"},
      {{SelectKind::Usb, "", 0}, "host:transport-usb", "host-usb:"},
      {{SelectKind::Local, "", 0}, "host:transport-local", "host-local:"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.s.check().ok());
    EXPECT_EQ(c.s.transportRequest(), c.transport);
    EXPECT_EQ(c.s.hostPrefix(), c.prefix);
  }
  EXPECT_EQ((Selector{SelectKind::Serial, "", 0}).check().code, DDMS_E_INVALID_ARG);
  EXPECT_EQ((Selector{SelectKind::TransportId, "", 0}).check().code, DDMS_E_INVALID_ARG);
  EXPECT_EQ((Selector{static_cast<SelectKind>(9), "", 0}).check().code, DDMS_E_INVALID_ARG);
}

TEST(ApiProtocol, StrictLengthsAndFailureTexts) {
  size_t v = 0;
  EXPECT_TRUE(ddms::api::parseHex4("00fF", &v));
  EXPECT_EQ(v, 255u);
  for (const char* bad : {" 0ff", "+0ff", "0x1f", "00g0", "-001"}) EXPECT_FALSE(ddms::api::parseHex4(bad, &v)) << bad;
  EXPECT_EQ(ddms::api::frameRequest("host:version"), "000chost:version");
  struct Case {
    const char* text;
    int32_t code;
  } cases[] = {
      {"device 'emulator-5554' not found", DDMS_E_DEVICE_NOT_FOUND},
      {"no devices/emulators found", DDMS_E_DEVICE_NOT_FOUND},
      {"no device with transport id '987654'", DDMS_E_DEVICE_NOT_FOUND},
      {"more than one device/emulator", DDMS_E_MORE_THAN_ONE_DEVICE},
      {"device offline", DDMS_E_DEVICE_OFFLINE},
      {"device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set", DDMS_E_DEVICE_UNAUTHORIZED},
      {"device still authorizing", DDMS_E_DEVICE_UNAUTHORIZED},
      {"cannot bind listener: Address already in use", DDMS_E_REFUSED},
      {"", DDMS_E_REFUSED},
  };
  for (const auto& c : cases) EXPECT_EQ(ddms::api::codeOfFailureText(c.text), c.code) << c.text;
}

class ApiClient : public ::testing::Test {
 protected:
  ScriptedServer server;
  ddms::Client client = ddms::Client::open("127.0.0.1", server.port()).value();
};

TEST_F(ApiClient, HostQueryReadsTheReplyInOneBytePieces) {
  server.add(Script().expect("000chost:version").reply("OKAY00040029", 1));
  auto v = client.hostQuery("host:version");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, "0029");
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ApiClient, FailuresCarryTheServersTextAndTheirCode) {
  server.add(Script().expect(lengthPrefixed("host-serial:nope:get-state")).reply("FAIL" + lengthPrefixed("device 'nope' not found")));
  auto r = client.hostQuery(ddms::Device::serial("nope"), "get-state");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DDMS_E_DEVICE_NOT_FOUND);
  EXPECT_EQ(r.error().message, "device 'nope' not found");
  EXPECT_STREQ(ddms_client_errmsg(client.handle()), "device 'nope' not found");
  // The next success clears the handle's message.
  server.add(Script().expect("000chost:version").reply("OKAY00040029"));
  ASSERT_TRUE(client.hostQuery("host:version"));
  EXPECT_STREQ(ddms_client_errmsg(client.handle()), "");
}

TEST_F(ApiClient, BrokenRepliesEndWithTheirCodes) {
  ASSERT_TRUE(client.setTimeouts(std::chrono::milliseconds(0), std::chrono::milliseconds(300)));
  struct Case {
    Script script;
    int32_t code;
  } cases[] = {
      {Script().expect("000chost:version").reply("OKA").close(), DDMS_E_CONNECTION_LOST},
      {Script().expect("000chost:version").reply("OKAY00").close(), DDMS_E_CONNECTION_LOST},
      {Script().expect("000chost:version").reply("OKAY0008abc").close(), DDMS_E_CONNECTION_LOST},
      {Script().expect("000chost:version").reply("OKAY").stall(1500), DDMS_E_TIMEOUT},
      {Script().expect("000chost:version").reply("WHAT"), DDMS_E_PROTOCOL},
      {Script().expect("000chost:version").reply("OKAYzz01"), DDMS_E_PROTOCOL},
      {Script().expect("000chost:version").reply("FAIL00").close(), DDMS_E_CONNECTION_LOST},
      {Script().expect("000chost:version").reset(), DDMS_E_CONNECTION_LOST},
  };
  for (auto& c : cases) {
    server.add(c.script);
    auto r = client.hostQuery("host:version");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
    ASSERT_TRUE(server.waitDone());
  }
}

TEST_F(ApiClient, RequestsOverTheFrameLimitAreRefusedBeforeAnyTraffic) {
  auto r = client.hostQuery(std::string(65536, 'x'));
  EXPECT_EQ(r.error().code, DDMS_E_INVALID_ARG);
  EXPECT_EQ(server.connections(), 0);
}

TEST(ApiNoServer, ARefusedConnectionSaysWhere) {
  // A port held bound and never listening for the whole run: a port freed
  // again could be taken by a scripted server of a test running beside.
  const uint16_t port = ddms_test::net::closedPort();
  auto client = ddms::Client::open("127.0.0.1", port).value();
  auto r = client.hostQuery("host:version");
  EXPECT_EQ(r.error().code, DDMS_E_NO_SERVER);
  EXPECT_NE(r.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.error().message;
}

TEST_F(ApiClient, ServiceStreamSwitchesTransportThenStreamsBytes) {
  server.add(Script()
                 .expect("0012host:transport:abc")
                 .reply("OKAY")
                 .expect("0007exec:ls")
                 .reply("OKAY")
                 .reply(std::string("a\0b\r\n", 5), 1)
                 .close());
  auto s = client.openService(ddms::Device::serial("abc"), "exec:ls");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_GE(s->socket(), 0);
  auto all = s->readAll(std::chrono::milliseconds(5000));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, std::string("a\0b\r\n", 5));
}

TEST_F(ApiClient, ARefusedServiceGivesTheDevicesText) {
  server.add(Script().expect("0012host:transport-any").reply("OKAY").expect("0006nope:x").reply("FAIL0006closed"));
  auto s = client.openService(ddms::Device(), "nope:x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, DDMS_E_REFUSED);
  EXPECT_EQ(s.error().message, "closed");
}

TEST_F(ApiClient, CancelFromAnotherThreadEndsABlockedRead) {
  server.add(Script().expect("0012host:transport-any").reply("OKAY").expect("000bshell:sleep").reply("OKAY").holdOpen(5000));
  auto s = client.openService(ddms::Device(), "shell:sleep");
  ASSERT_TRUE(s) << s.error().message;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s->cancel();
  });
  char buf[16];
  auto r = s->read(buf, sizeof buf);  // no time-out: only the cancel ends it
  canceller.join();
  EXPECT_EQ(r.error().code, DDMS_E_CANCELLED);
  EXPECT_EQ(s->read(buf, sizeof buf).error().code, DDMS_E_CANCELLED);
}

TEST_F(ApiClient, ReadTimeOutLeavesTheStreamUsable) {
  server.add(Script().expect("0012host:transport-any").reply("OKAY").expect("0006exec:x").reply("OKAY").stall(400).reply("late").close());
  auto s = client.openService(ddms::Device(), "exec:x");
  ASSERT_TRUE(s);
  char buf[16];
  EXPECT_EQ(s->read(buf, sizeof buf, std::chrono::milliseconds(20)).error().code, DDMS_E_TIMEOUT);
  auto all = s->readAll(std::chrono::milliseconds(5000));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, "late");
}

TEST_F(ApiClient, FeaturesAreCachedPerSerial) {
  server.add(Script().expect(lengthPrefixed("host-serial:abc:features")).reply("OKAY" + lengthPrefixed("shell_v2,cmd,,stat_v2")));
  auto f = client.features(ddms::Device::serial("abc"));
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_EQ(*f, (std::vector<std::string>{"shell_v2", "cmd", "stat_v2"}));
  ASSERT_TRUE(client.features(ddms::Device::serial("abc")));
  EXPECT_EQ(server.connections(), 1);
  server.add(Script().expect(lengthPrefixed("host-serial:abc:features")).reply("OKAY0000"));
  auto again = client.features(ddms::Device::serial("abc"), true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(ApiCBoundary, NullsAndBadSelectionsAreRefused) {
  EXPECT_EQ(ddms_client_new(nullptr, 0, nullptr), DDMS_E_INVALID_ARG);
  ddms_client* c = nullptr;
  EXPECT_EQ(ddms_client_new(nullptr, 70000, &c), DDMS_E_INVALID_ARG);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(ddms_client_new("127.0.0.1", 1, &c), DDMS_OK);
  char* out = nullptr;
  EXPECT_EQ(ddms_host_query(c, nullptr, nullptr, &out, nullptr), DDMS_E_INVALID_ARG);
  ddms_device bad = DDMS_DEVICE_INIT;
  bad.kind = DDMS_DEVICE_SERIAL;
  EXPECT_EQ(ddms_host_query(c, &bad, "get-state", &out, nullptr), DDMS_E_INVALID_ARG);
  EXPECT_STRNE(ddms_client_errmsg(c), "");
  ddms_device unknown = DDMS_DEVICE_INIT;
  unknown.kind = 77;
  ddms_stream* s = nullptr;
  EXPECT_EQ(ddms_stream_new(c, &unknown, "exec:x", &s), DDMS_E_INVALID_ARG);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(ddms_client_set_timeouts(c, -5, 0), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_stream_read(nullptr, out, 1, 0, nullptr), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_stream_socket(nullptr), -1);
  ddms_client_free(c);
  ddms_client_free(nullptr);
  ddms_stream_free(nullptr);
  EXPECT_STREQ(ddms_error_text(DDMS_E_DEVICE_OFFLINE), "device offline");
}

}  // namespace
