// e2e-devices: 3
// The host side of the new interface through the real adb server with three
// emulated devices: records and queries agree with each other, forward and
// reverse carry bytes end to end, connect/disconnect, waiting, reboot with
// its wait, backup and restore streams, and tracking a device that drops
// and comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "ddms/ddms.hpp"
#include "e2e_env.h"
#include "test_net.h"

namespace {

namespace net = ddms_test::net;
using namespace std::chrono_literals;

class HostApiE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    ASSERT_GE(env.devices.size(), 3u);
  }
  ddms::Client client() { return ddms::Client::open("127.0.0.1", env.adb_port).value(); }
  ddms::Device dev(size_t i) const { return ddms::Device::serial(env.devices.at(i).serial); }
  ddms::e2e::Env env;
};

// A host server that answers each connection's bytes upper-cased, once.
class UpperServer {
 public:
  UpperServer() : fd_(net::listenLoopback(4)), port_(net::localPort(fd_)) {
    thread_ = std::thread([this] {
      net::Fd c = net::kNoFd;
      for (int i = 0; i < 200 && c == net::kNoFd && !stop_; ++i) {
        net::PollFd p{fd_, POLLIN, 0};
        if (net::pollFds(&p, 1, 50) > 0) c = ::accept(fd_, nullptr, nullptr);
      }
      if (c == net::kNoFd) return;
      char buf[4096];
      long n;
      while ((n = net::recvSome(c, buf, sizeof buf)) > 0) {
        for (long i = 0; i < n; ++i) buf[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buf[i])));
        net::sendSome(c, buf, static_cast<size_t>(n));
      }
      net::closeFd(c);
    });
  }
  ~UpperServer() {
    stop_ = true;
    thread_.join();
    net::closeFd(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  net::Fd fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `text` to 127.0.0.1:port and returns what comes back.
std::string roundTrip(uint16_t port, const std::string& text) {
  net::Fd c = net::connectTo(port, 10000);
  if (c == net::kNoFd) return "<no connection>";
  net::sendSome(c, text.data(), text.size());
  std::string got;
  char buf[4096];
  long n;
  while (got.size() < text.size() && (n = net::recvSome(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  net::closeFd(c);
  return got;
}

TEST_F(HostApiE2E, RecordsAndQueriesAgree) {
  auto c = client();
  auto list = ddms::devices(c);
  ASSERT_TRUE(list) << list.error().message;
  std::set<int64_t> ids;
  for (const auto& d : env.devices) {
    const ddms::DeviceInfo* r = nullptr;
    for (const auto& x : *list)
      if (x.serial == d.serial) r = &x;
    ASSERT_NE(r, nullptr) << d.serial;
    EXPECT_EQ(r->stateCode, DDMS_STATE_DEVICE);
    EXPECT_EQ(r->product, "ddms_emu");
    EXPECT_EQ(r->model, "ddms");
    EXPECT_EQ(r->device, "emu");
    ids.insert(r->transportId);
    const auto sel = ddms::Device::serial(d.serial);
    EXPECT_EQ(ddms::getState(c, sel).value_or(""), "device");
    EXPECT_EQ(ddms::getDevPath(c, sel).value_or(""), "unknown");
    EXPECT_EQ(ddms::transportId(c, sel).value_or(0), r->transportId);
    EXPECT_EQ(ddms::getSerialNo(c, ddms::Device::transportId(r->transportId)).value_or(""), d.serial);
  }
  EXPECT_EQ(ids.size(), env.devices.size());
  EXPECT_EQ(ddms::serverVersion(c).value_or(0), 41);
  auto hf = ddms::hostFeatures(c);
  ASSERT_TRUE(hf) << hf.error().message;
  EXPECT_FALSE(hf->empty());
  auto several = ddms::getState(c);
  EXPECT_EQ(several.error().code, DDMS_E_MORE_THAN_ONE_DEVICE);
  EXPECT_EQ(several.error().message, "more than one device/emulator");
  EXPECT_EQ(ddms::getState(c, ddms::Device::serial("no.such:1")).error().code, DDMS_E_DEVICE_NOT_FOUND);
}

TEST_F(HostApiE2E, ForwardAndReverseCarryBytes) {
  auto c = client();
  const auto d0 = dev(0);
  {
    // Device port -> host: the device opens a stream to the host's server.
    UpperServer host;
    auto port = ddms::reverse(c, d0, "tcp:0", "tcp:" + std::to_string(host.port()));
    ASSERT_TRUE(port) << port.error().message;
    ASSERT_GT(*port, 0);
    auto list = ddms::reverseList(c, d0);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].local, "tcp:" + std::to_string(*port));
    EXPECT_EQ((*list)[0].remote, "tcp:" + std::to_string(host.port()));
    // The emulated device stands for its port tcp:P with the loopback port P.
    EXPECT_EQ(roundTrip(static_cast<uint16_t>(*port), "through the reverse"), "THROUGH THE REVERSE");
    EXPECT_EQ(ddms::reverse(c, d0, "tcp:" + std::to_string(*port), "tcp:1", true).error().message,
              "cannot rebind existing socket");
    ASSERT_TRUE(ddms::reverseRemoveAll(c, d0));
    EXPECT_TRUE(ddms::reverseList(c, d0).value().empty());
  }
  {
    // Host port -> device: the device connects to the (host) server.
    UpperServer target;
    auto port = ddms::forward(c, d0, "tcp:0", "tcp:" + std::to_string(target.port()));
    ASSERT_TRUE(port) << port.error().message;
    auto list = ddms::forwardList(c);
    ASSERT_TRUE(list);
    bool found = false;
    for (const auto& f : *list)
      found = found || (f.serial == env.devices[0].serial && f.local == "tcp:" + std::to_string(*port));
    EXPECT_TRUE(found);
    EXPECT_EQ(roundTrip(static_cast<uint16_t>(*port), "through the forward"), "THROUGH THE FORWARD");
    EXPECT_EQ(ddms::forwardRemove(c, d0, "tcp:1").error().message, "listener 'tcp:1' not found");
    ASSERT_TRUE(ddms::forwardRemove(c, d0, "tcp:" + std::to_string(*port)));
  }
  {
    // Removing all forwards names no device: the server drops every device's.
    ASSERT_TRUE(ddms::forward(c, d0, "tcp:0", "tcp:7100"));
    ASSERT_TRUE(ddms::forward(c, dev(1), "tcp:0", "tcp:7100"));
    ASSERT_EQ(ddms::forwardList(c).value().size(), 2u);
    ASSERT_TRUE(ddms::forwardRemoveAll(c));
    EXPECT_TRUE(ddms::forwardList(c).value().empty());
  }
}

TEST_F(HostApiE2E, ConnectAndDisconnectANetworkDevice) {
  auto c = client();
  const std::string serial = env.devices[2].serial;
  auto gone = ddms::disconnect(c, serial);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(*gone, "disconnected " + serial);
  ASSERT_TRUE(ddms::waitFor(c, dev(2), ddms::WaitState::Disconnect, ddms::Transport::Any, 10000ms));
  auto back = ddms::connect(c, serial);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->already);
  EXPECT_EQ(back->text, "connected to " + serial);
  ASSERT_TRUE(ddms::waitFor(c, dev(2), ddms::WaitState::Device, ddms::Transport::Local, 20000ms));
  EXPECT_TRUE(ddms::connect(c, serial).value().already);
  auto refused = ddms::connect(c, "127.0.0.1:" + std::to_string(net::closedPort()));
  EXPECT_EQ(refused.error().code, DDMS_E_REFUSED);
  EXPECT_NE(refused.error().message.find("failed to connect"), std::string::npos) << refused.error().message;
  EXPECT_EQ(ddms::disconnect(c, "127.0.0.1:1").error().message, "no such device '127.0.0.1:1'");
}

TEST_F(HostApiE2E, WaitsEndAtTheStateOrTheTimeOut) {
  auto c = client();
  EXPECT_TRUE(ddms::waitFor(c, dev(0), ddms::WaitState::Device, ddms::Transport::Any, 10000ms));
  auto r = ddms::waitFor(c, dev(0), ddms::WaitState::Recovery, ddms::Transport::Any, 300ms);
  EXPECT_EQ(r.error().code, DDMS_E_TIMEOUT);
  // The server stops its wait when the connection goes: the next call works.
  EXPECT_EQ(ddms::getState(c, dev(0)).value_or(""), "device");
}

TEST_F(HostApiE2E, BackupAndRestoreAreStreams) {
  auto c = client();
  const auto& d = env.devices[1];
  auto b = ddms::backup(c, dev(1), {"-apk", "com.example.a"});
  ASSERT_TRUE(b) << b.error().message;
  auto archive = b->readAll(10000ms);
  ASSERT_TRUE(archive) << archive.error().message;
  EXPECT_EQ(archive->rfind("ANDROID BACKUP\n", 0), 0u);
  EXPECT_NE(archive->find("apps/com.example.a/_manifest"), std::string::npos);

  const size_t mark = d.log_mark();
  auto s = ddms::restore(c, dev(1));
  ASSERT_TRUE(s) << s.error().message;
  ASSERT_TRUE(s->write(*archive));
  auto done = ddms::restoreFinish(*s, 10000ms);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(d.wait_for_log(
      [&](const nlohmann::json& j) {
        return j.value("kind", "") == "stream_closed" && j.value("service", "") == "restore:" &&
               j.value("end_of_archive", false) && j.value("bytes_from_client", size_t(0)) >= archive->size();
      },
      5000, mark));
}

// A device that drops (a reboot that takes its connection down) is seen
// going and coming back, and reboot's wait returns once it is back.
TEST_F(HostApiE2E, TrackingSeesADeviceDropAndComeBack) {
  auto c = client();
  auto t = ddms::Tracker::open(c);
  ASSERT_TRUE(t) << t.error().message;
  std::set<std::string> initial;
  while (initial.size() < env.devices.size()) {
    auto e = t->next(10000ms);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_TRUE(e->initial);
    EXPECT_EQ(e->kind, ddms::DeviceEvent::Kind::Added);
    initial.insert(e->device.serial);
  }
  const auto& d = env.devices[1];
  ASSERT_TRUE(d.set_config(R"({"reboot_drop_ms": 1500})"));
  auto r = ddms::reboot(c, dev(1), "", 60000ms);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(d.set_config("{}"));
  EXPECT_EQ(ddms::getState(c, dev(1)).value_or(""), "device");

  bool left = false, back = false;
  while (!back) {
    auto e = t->next(30000ms);
    ASSERT_TRUE(e) << e.error().message;
    if (e->device.serial != d.serial) continue;
    if (e->kind == ddms::DeviceEvent::Kind::Removed ||
        (e->kind == ddms::DeviceEvent::Kind::Changed && e->device.stateCode != DDMS_STATE_DEVICE))
      left = true;
    if (left && e->device.stateCode == DDMS_STATE_DEVICE &&
        (e->kind == ddms::DeviceEvent::Kind::Added || e->kind == ddms::DeviceEvent::Kind::Changed))
      back = true;
    EXPECT_FALSE(e->initial);
  }
  EXPECT_TRUE(d.wait_for_log_text("\"reboot:\""));
}

}  // namespace
