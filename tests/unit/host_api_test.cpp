// The host side of the new interface: its parsers fed with the texts the
// server and the device send (fields missing, states unknown, lines cut),
// and its calls against a scripted server for every reply they take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "api/host/host.h"
#include "ddms/ddms.hpp"
#include "scripted_server.h"

namespace {

using ddms::api::DeviceChange;
using ddms::api::DeviceRecord;
using ddms_test::lengthPrefixed;
using ddms_test::Script;
using ddms_test::ScriptedServer;
using namespace std::chrono_literals;

TEST(HostParse, DeviceListLines) {
  struct Case {
    const char* line;
    DeviceRecord want;
    int32_t code;
  } cases[] = {
      {"emulator-5554          device product:sdk_x86 model:Android_SDK device:generic_x86 transport_id:3",
       {"emulator-5554", "device", "", "sdk_x86", "Android_SDK", "generic_x86", 3}, DDMS_STATE_DEVICE},
      {"0123456789ABCDEF       device usb:1-1.2 product:p model:m device:d transport_id:12",
       {"0123456789ABCDEF", "device", "usb:1-1.2", "p", "m", "d", 12}, DDMS_STATE_DEVICE},
      // An offline device has no product, model or device fields.
      {"10.0.0.5:5555          offline transport_id:7", {"10.0.0.5:5555", "offline", "", "", "", "", 7},
       DDMS_STATE_OFFLINE},
      {"R58M1234  unauthorized usb:2-1 transport_id:9", {"R58M1234", "unauthorized", "usb:2-1", "", "", "", 9},
       DDMS_STATE_UNAUTHORIZED},
      // A state of several words, a devpath after it.
      {"X1 no permissions (user in plugdev group; are your udev rules wrong?); see [http://d.android.com/x] usb:1-4 "
       "transport_id:2",
       {"X1",
        "no permissions (user in plugdev group; are your udev rules wrong?); see [http://d.android.com/x]",
        "usb:1-4", "", "", "", 2},
       DDMS_STATE_NO_PERMISSIONS},
      // A word this library does not know stays as text; unknown fields are skipped.
      {"S2 detached flavour:new transport_id:4", {"S2", "detached", "", "", "", "", 4}, DDMS_STATE_UNKNOWN},
      {"S3\tsideload", {"S3", "sideload", "", "", "", "", 0}, DDMS_STATE_SIDELOAD},
      {"S4 recovery transport_id:99999999999999999999", {"S4", "recovery", "", "", "", "", 0}, DDMS_STATE_RECOVERY},
      {"S5", {"S5", "", "", "", "", "", 0}, DDMS_STATE_UNKNOWN},
  };
  for (const Case& c : cases) {
    const auto list = ddms::api::parseDeviceList(c.line);
    ASSERT_EQ(list.size(), 1u) << c.line;
    const DeviceRecord& r = list[0];
    EXPECT_EQ(r.serial, c.want.serial) << c.line;
    EXPECT_EQ(r.state, c.want.state) << c.line;
    EXPECT_EQ(r.devpath, c.want.devpath) << c.line;
    EXPECT_EQ(r.product, c.want.product) << c.line;
    EXPECT_EQ(r.model, c.want.model) << c.line;
    EXPECT_EQ(r.device, c.want.device) << c.line;
    EXPECT_EQ(r.transportId, c.want.transportId) << c.line;
    EXPECT_EQ(ddms::api::stateCode(r.state), c.code) << c.line;
  }
  // Several lines, CR/LF ends, blank lines, no final newline.
  const auto list = ddms::api::parseDeviceList("a\tdevice\r\n\n  \nb\toffline");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].state, "device");
  EXPECT_EQ(list[1].serial, "b");
  EXPECT_TRUE(ddms::api::parseDeviceList("").empty());
}

TEST(HostParse, ListDifferences) {
  const std::vector<DeviceRecord> before = {{"a", "device", "", "", "", "", 1}, {"b", "offline", "", "", "", "", 2},
                                            {"c", "device", "", "", "", "", 3}};
  const std::vector<DeviceRecord> now = {{"b", "device", "", "", "", "", 2}, {"d", "device", "", "", "", "", 4},
                                         {"c", "device", "", "", "", "", 3}};
  const auto changes = ddms::api::diffDeviceLists(before, now);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, DeviceChange::Changed);
  EXPECT_EQ(changes[0].record.serial, "b");
  EXPECT_EQ(changes[0].oldState, "offline");
  EXPECT_EQ(changes[1].kind, DeviceChange::Added);
  EXPECT_EQ(changes[1].record.serial, "d");
  EXPECT_EQ(changes[2].kind, DeviceChange::Removed);
  EXPECT_EQ(changes[2].record.serial, "a");
  EXPECT_TRUE(ddms::api::diffDeviceLists(now, now).empty());
  // A serial listed twice counts once, as its first line says.
  const auto twice = ddms::api::parseDeviceList("S device\nS offline\n");
  EXPECT_TRUE(ddms::api::diffDeviceLists(twice, twice).empty());
  EXPECT_EQ(ddms::api::diffDeviceLists({}, twice).size(), 1u);
}

TEST(HostParse, ForwardListsAndConnectTexts) {
  const auto list = ddms::api::parseForwardList("S1 tcp:6100 tcp:7100\nshort line\n\nhost-7 tcp:1 localabstract:x\n");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].serial, "S1");
  EXPECT_EQ(list[0].local, "tcp:6100");
  EXPECT_EQ(list[1].remote, "localabstract:x");

  struct Case {
    const char* text;
    int32_t code;
    bool already;
  } cases[] = {
      {"connected to 10.0.0.5:5555", DDMS_OK, false},
      {"already connected to 10.0.0.5:5555", DDMS_OK, true},
      {"failed to connect to '10.0.0.5:5555': Connection refused", DDMS_E_REFUSED, false},
      {"failed to authenticate to 10.0.0.5:5555", DDMS_E_DEVICE_UNAUTHORIZED, false},
      {"cannot resolve host 'nowhere' and port 5555: Name or service not known", DDMS_E_REFUSED, false},
      {"", DDMS_E_REFUSED, false},
  };
  for (const Case& c : cases) {
    bool already = true;
    const auto st = ddms::api::parseConnectReply(c.text, &already);
    EXPECT_EQ(st.code, c.code) << c.text;
    EXPECT_EQ(already, c.already) << c.text;
    if (c.code != DDMS_OK && *c.text) {
      EXPECT_EQ(st.message, c.text);
    }
  }
  int32_t port = 0;
  EXPECT_TRUE(ddms::api::parsePortText("40499", &port));
  EXPECT_EQ(port, 40499);
  for (const char* bad : {"", "0", "65536", "12a", "-1", " 1"}) EXPECT_FALSE(ddms::api::parsePortText(bad, &port)) << bad;
}

class HostApi : public ::testing::Test {
 protected:
  ScriptedServer server;
  ddms::Client client = ddms::Client::open("127.0.0.1", server.port()).value();
  const ddms::Device s1 = ddms::Device::serial("S1");

  void TearDown() override {
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.errors(), "");
  }
  static Script host(const std::string& request) { return Script().expect(lengthPrefixed(request)); }
  static Script device(const std::string& service) {
    return Script().expect(lengthPrefixed("host:transport:S1")).reply("OKAY").expect(lengthPrefixed(service));
  }
};

TEST_F(HostApi, DevicesComeAsRecordsAndAnEmptyListIsNoError) {
  server.add(host("host:devices-l")
                 .reply("OKAY" + lengthPrefixed("S1 device product:p model:m device:d transport_id:1\n"
                                                "S2 bootloader transport_id:2\n"),
                        3));
  auto list = ddms::devices(client);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].model, "m");
  EXPECT_EQ((*list)[1].stateCode, DDMS_STATE_BOOTLOADER);

  server.add(host("host:devices-l").reply("OKAY0000"));
  ddms_device_info* raw = reinterpret_cast<ddms_device_info*>(1);
  size_t count = 7;
  ASSERT_EQ(ddms_device_list(client.handle(), sizeof *raw, &raw, &count), DDMS_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(raw, nullptr);
}

TEST_F(HostApi, QueriesAndTheirFailures) {
  server.add(host("host:version").reply("OKAY00040029"));
  EXPECT_EQ(ddms::serverVersion(client).value_or(0), 41);
  server.add(host("host:version").reply("OKAY0002zz"));
  EXPECT_EQ(ddms::serverVersion(client).error().code, DDMS_E_PROTOCOL);
  server.add(host("host-serial:S1:get-state").reply("OKAY" + lengthPrefixed("recovery")));
  EXPECT_EQ(ddms::getState(client, s1).value_or(""), "recovery");
  server.add(host("host:get-serialno").reply("FAIL" + lengthPrefixed("more than one device/emulator")));
  auto r = ddms::getSerialNo(client);
  EXPECT_EQ(r.error().code, DDMS_E_MORE_THAN_ONE_DEVICE);
  EXPECT_EQ(r.error().message, "more than one device/emulator");
  // The transport id: 8 bytes little-endian after OKAY; the connection then
  // belongs to the device and is closed.
  server.add(host("host:tport:serial:S1").reply(std::string("OKAY\x05\x01\0\0\0\0\0\0", 12)).drain());
  EXPECT_EQ(ddms::transportId(client, s1).value_or(0), 0x105);
  server.add(host("host:tport:any").reply("OKAY\x01\x02").close());
  EXPECT_EQ(ddms::transportId(client).error().code, DDMS_E_CONNECTION_LOST);
}

TEST_F(HostApi, ConnectAnswersOkayEvenWhenItFailed) {
  server.add(host("host:connect:10.0.0.5:5555").reply("OKAY" + lengthPrefixed("failed to connect to '10.0.0.5:5555': No route to host")));
  auto r = ddms::connect(client, "10.0.0.5:5555");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, DDMS_E_REFUSED);
  EXPECT_EQ(r.error().message, "failed to connect to '10.0.0.5:5555': No route to host");
  server.add(host("host:connect:h").reply("OKAY" + lengthPrefixed("already connected to h:5555")));
  auto ok = ddms::connect(client, "h");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_TRUE(ok->already);
}

// Removing or disconnecting everything has calls of its own; a null or
// empty argument to the one-item calls is refused before any traffic (no
// request is scripted for them, so one sent would fail otherwise).
TEST_F(HostApi, AllIsExplicitAndNullIsRefused) {
  ddms_device s = DDMS_DEVICE_INIT;
  s.kind = DDMS_DEVICE_SERIAL;
  s.serial = "S1";
  EXPECT_EQ(ddms_forward_remove(client.handle(), &s, nullptr), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_forward_remove(client.handle(), &s, ""), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_reverse_remove(client.handle(), &s, nullptr), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_reverse_remove(client.handle(), &s, ""), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_device_disconnect(client.handle(), nullptr, nullptr), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_device_disconnect(client.handle(), "", nullptr), DDMS_E_INVALID_ARG);
  EXPECT_EQ(ddms_client_errcode(client.handle()), DDMS_E_INVALID_ARG);

  // Server 29 removes every device's forwards for any killforward-all, so
  // the call names no device.
  server.add(host("host:killforward-all").reply("OKAYOKAY"));
  EXPECT_TRUE(ddms::forwardRemoveAll(client));
  server.add(device("reverse:killforward-all").reply("OKAYOKAY").close());
  EXPECT_TRUE(ddms::reverseRemoveAll(client, s1));
  server.add(host("host:disconnect:").reply("OKAY" + lengthPrefixed("disconnected everything")));
  EXPECT_EQ(ddms::disconnectAll(client).value_or(""), "disconnected everything");
  EXPECT_EQ(ddms_client_errcode(client.handle()), DDMS_OK);
}

TEST_F(HostApi, ForwardReadsTwoStatusesAndThePortWhenThereIsOne) {
  struct Case {
    std::string reply;
    int32_t code;
    int32_t port;
  } cases[] = {
      {"OKAYOKAY000540499", DDMS_OK, 40499},
      {"OKAYOKAY", DDMS_OK, 0},  // a non-tcp local: the server closes after the status
      {"OKAYFAIL" + lengthPrefixed("cannot rebind existing socket"), DDMS_E_REFUSED, 0},
      {"OKAYOKAY0003abc", DDMS_E_PROTOCOL, 0},
  };
  for (const Case& c : cases) {
    server.add(host("host-serial:S1:forward:norebind:tcp:0;tcp:5").reply(c.reply).close());
    auto port = ddms::forward(client, s1, "tcp:0", "tcp:5", true);
    EXPECT_EQ(port.error().code, c.code) << c.reply;
    if (port) {
      EXPECT_EQ(*port, c.port);
    }
  }
  EXPECT_EQ(ddms::forward(client, s1, "tcp:1;x", "tcp:5").error().code, DDMS_E_INVALID_ARG);
  server.add(host("host:list-forward").reply("OKAY" + lengthPrefixed("S1 tcp:1 tcp:2\nS2 tcp:3 localabstract:a\n")));
  auto list = ddms::forwardList(client);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].remote, "localabstract:a");
  server.add(host("host-serial:S1:killforward:tcp:9").reply("OKAYFAIL" + lengthPrefixed("listener 'tcp:9' not found")));
  EXPECT_EQ(ddms::forwardRemove(client, s1, "tcp:9").error().message, "listener 'tcp:9' not found");
}

// Server 29 refuses a forward for a device that is gone or offline with an
// empty FAIL: one get-state then says which, and the message names the
// request and the device either way. A refusal with a text asks nothing.
TEST_F(HostApi, ARefusalWithoutAReasonTakesTheDevicesStateFromGetState) {
  struct Case {
    std::string state;  // the get-state reply
    int32_t code;
    std::string said;
  } cases[] = {
      {"FAIL" + lengthPrefixed("device offline"), DDMS_E_DEVICE_OFFLINE, "get-state says: device offline"},
      {"FAIL" + lengthPrefixed("device 'S1' not found"), DDMS_E_DEVICE_NOT_FOUND, "get-state says: device 'S1' not found"},
      {"OKAY" + lengthPrefixed("offline"), DDMS_E_DEVICE_OFFLINE, "get-state says: offline"},
      {"OKAY" + lengthPrefixed("recovery"), DDMS_E_REFUSED, "get-state says: recovery"},
      {"OKAY" + lengthPrefixed("device"), DDMS_E_REFUSED, "is the device still attached and online?"},
      {"", DDMS_E_REFUSED, "is the device still attached and online?"},  // the query itself failed
  };
  for (const Case& c : cases) {
    server.add(host("host-serial:S1:forward:tcp:0;tcp:9").reply("FAIL0000").close());
    server.add(host("host-serial:S1:get-state").reply(c.state).close());
    auto r = ddms::forward(client, s1, "tcp:0", "tcp:9");
    ASSERT_FALSE(r) << c.state;
    EXPECT_EQ(r.error().code, c.code) << c.state;
    EXPECT_EQ(r.error().message.rfind("the server refused forward tcp:0 tcp:9 for device 'S1' without a reason; ", 0), 0u)
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.said), std::string::npos) << r.error().message;
  }
  server.add(host("host-serial:S1:killforward:tcp:1").reply("OKAYFAIL0000").close());
  server.add(host("host-serial:S1:get-state").reply("FAIL" + lengthPrefixed("device offline")).close());
  EXPECT_EQ(ddms::forwardRemove(client, s1, "tcp:1").error().code, DDMS_E_DEVICE_OFFLINE);
  ASSERT_TRUE(server.waitDone());
  EXPECT_EQ(server.errors(), "");
}

TEST_F(HostApi, ReverseTakesTheDevicesStatusAfterTheStreamsOpening) {
  server.add(device("reverse:forward:tcp:0;tcp:7100").reply("OKAYOKAY000541000").close());
  EXPECT_EQ(ddms::reverse(client, s1, "tcp:0", "tcp:7100").value_or(-1), 41000);
  server.add(device("reverse:forward:norebind:tcp:6100;tcp:7100")
                 .reply("OKAYFAIL" + lengthPrefixed("cannot rebind existing socket"))
                 .close());
  auto r = ddms::reverse(client, s1, "tcp:6100", "tcp:7100", true);
  EXPECT_EQ(r.error().code, DDMS_E_REFUSED);
  EXPECT_EQ(r.error().message, "cannot rebind existing socket");
  server.add(device("reverse:list-forward").reply("OKAY" + lengthPrefixed("host-7 tcp:6100 tcp:7100\n")).close());
  auto list = ddms::reverseList(client, s1);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].serial, "host-7");
}

TEST_F(HostApi, WaitEndsAtTheSecondOkayOrAtItsTimeOut) {
  server.add(host("host-serial:S1:wait-for-usb-recovery").reply("OKAY").stall(100).reply("OKAY"));
  EXPECT_TRUE(ddms::waitFor(client, s1, ddms::WaitState::Recovery, ddms::Transport::Usb, 5000ms));
  server.add(host("host:wait-for-any-device").reply("OKAY").holdOpen(5000));
  auto r = ddms::waitFor(client, ddms::Device(), ddms::WaitState::Device, ddms::Transport::Any, 100ms);
  EXPECT_EQ(r.error().code, DDMS_E_TIMEOUT);
  EXPECT_NE(r.error().message.find("'device'"), std::string::npos) << r.error().message;
}

TEST_F(HostApi, BackupQuotesEachArgumentForTheDevicesShell) {
  server.add(device("backup: -apk 'it'\\''s' -all").reply("OKAY").reply("ANDROID BACKUP\n").close());
  auto s = ddms::backup(client, s1, {"-apk", "it's", "-all"});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->readAll(5000ms).value_or(""), "ANDROID BACKUP\n");
}

// A ':' would be split by the device even between quotes; nothing is sent.
TEST_F(HostApi, BackupRefusesWhatTheDeviceWouldSplit) {
  for (const char* arg : {"app:-shared", ":", "com.example:x"}) {
    auto s = ddms::backup(client, s1, {"-apk", arg});
    ASSERT_FALSE(s) << arg;
    EXPECT_EQ(s.error().code, DDMS_E_INVALID_ARG) << arg;
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HostApi, RestoreFinishSendsTheEndBlocksAndWaitsForTheClose) {
  server.add(device("restore:").reply("OKAY").expect("archive").expect(std::string(1024, '\0')).close());
  auto s = ddms::restore(client, s1);
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->write("archive"));
  auto r = ddms::restoreFinish(*s, 5000ms);
  EXPECT_TRUE(r) << r.error().message;
}

// The tracker turns whole lists into changes, whatever pieces they come in.
TEST_F(HostApi, TrackerTurnsListsIntoChanges) {
  const std::string first = lengthPrefixed("S1 device transport_id:1\nS2 offline transport_id:2\n");
  const std::string second = lengthPrefixed("S2 device transport_id:2\n");
  server.add(host("host:track-devices-l").reply("OKAY").reply(first + second, 5).holdOpen(5000));
  auto t = ddms::Tracker::open(client);
  ASSERT_TRUE(t) << t.error().message;
  const char* want[][3] = {{"1", "S1", "device"}, {"1", "S2", "offline"}, {"3", "S2", "device"}, {"2", "S1", "device"}};
  for (auto& w : want) {
    auto e = t->next(5000ms);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(static_cast<int>(e->kind), std::stoi(w[0]));
    EXPECT_EQ(e->device.serial, w[1]);
    EXPECT_EQ(e->device.state, w[2]);
  }
  EXPECT_EQ(t->next(50ms).error().code, DDMS_E_TIMEOUT);
  EXPECT_GE(t->socket(), 0);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    t->cancel();
  });
  EXPECT_EQ(t->next().error().code, DDMS_E_CANCELLED);  // no limit: only the cancel ends it
  canceller.join();
}

TEST_F(HostApi, TrackerReportsTheLossUnlessAskedToReconnect) {
  server.add(host("host:track-devices-l").reply("OKAY" + lengthPrefixed("S1 device\n")).close());
  auto t = ddms::Tracker::open(client);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->next(5000ms));
  EXPECT_EQ(t->next(5000ms).error().code, DDMS_E_CONNECTION_LOST);
  EXPECT_EQ(t->next(0ms).error().code, DDMS_E_CONNECTION_LOST);

  server.add(host("host:track-devices-l").reply("OKAY" + lengthPrefixed("S1 device\nS2 device\n")).close());
  server.add(host("host:track-devices-l").reply("OKAY" + lengthPrefixed("S2 device\n")).holdOpen(5000));
  auto r = ddms::Tracker::open(client, true);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->next(5000ms));
  ASSERT_TRUE(r->next(5000ms));
  auto back = r->next(5000ms);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->kind, ddms::DeviceEvent::Kind::Reconnected);
  auto gone = r->next(5000ms);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->kind, ddms::DeviceEvent::Kind::Removed);
  EXPECT_EQ(gone->device.serial, "S1");
  EXPECT_TRUE(gone->initial);
  r->cancel();
}

TEST_F(HostApi, TrackerRefusesABadLength) {
  server.add(host("host:track-devices-l").reply("OKAYzz01").holdOpen(2000));
  auto t = ddms::Tracker::open(client);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->next(5000ms).error().code, DDMS_E_PROTOCOL);
  t->cancel();
}

}  // namespace
