// e2e-devices: 1
// e2e-device-args: --auth
// Straight to the device, no server between: the emulated device checks
// keys (--auth) as a phone does. The real server attaches it with its own
// key all the same; the library then reaches it as direct:127.0.0.1:PORT
// with the same key (~/.android/adbkey) through both interfaces: shell v2
// and exec, sync, features and state from the banner, two threads on one
// connection, an unknown key refused and then accepted once the device is
// told to, a corrupt signature refused, and a device that dies mid-stream.
#include <gtest/gtest.h>

// POSIX only: this file uses fork and signals for the test's own devices
// (direct_keys_e2e_test.cpp goes straight to the device from Windows too).
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/conn/client.h"
#include "api/shell/shell.h"
#include "api/sync/sync.h"
#include "api/transport/direct.h"
#include "api/transport/keys.h"
#include "ddms/ddms.hpp"
#include "e2e_env.h"
#include "wire/adb_message.h"

namespace {

using namespace std::chrono_literals;
namespace adb = ddms::api::adb;
namespace api = ddms::api;

// An emulated device of this test's own (for the options the harness's
// device was not started with, and to kill it).
class OwnDevice {
 public:
  bool start(const std::string& bin, std::vector<std::string> args) {
    char pattern[] = "/tmp/ddms-direct-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    dir_ = pattern;
    int out[2];
    if (pipe(out) != 0) return false;
    args.insert(args.begin(), {bin, "--port", "0", "--root", dir_ + "/root", "--log", dir_ + "/log.jsonl"});
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (!f || fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) fclose(f);
    return port_ > 0;
  }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  ~OwnDevice() {
    kill();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  int port() const { return port_; }
  std::string serial() const { return "direct:127.0.0.1:" + std::to_string(port_); }
  std::string root() const { return dir_ + "/root"; }
  std::string dir() const { return dir_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

class Direct : public ::testing::Test {
 protected:
  void SetUp() override {
    env = ddms::e2e::Env::from_environment();
    DDMS_E2E_REQUIRE_ENV(env);
    if (!api::transport::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
    dev = &env.devices.at(0);
    direct = "direct:127.0.0.1:" + std::to_string(dev->port);
  }
  // A client whose server does not exist: whatever works, works without one.
  ddms::Client client() { return ddms::Client::open("127.0.0.1", 1).value(); }
  static std::string tempKeyDir() {
    char pattern[] = "/tmp/ddms-newkey-XXXXXX";
    return mkdtemp(pattern) ? std::string(pattern) : std::string();
  }

  ddms::e2e::Env env;
  const ddms::e2e::Device* dev = nullptr;
  std::string direct;
};

TEST_F(Direct, TheServerStillAttachesTheDeviceWithItsKey) {
  auto c = ddms::Client::open("127.0.0.1", env.adb_port).value();
  auto r = ddms::shell(c, ddms::Device::serial(dev->serial), "echo through");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "through\n");
}

TEST_F(Direct, ShellExecStateAndFeatures) {
  auto c = client();
  const auto device = ddms::Device::serial(direct);
  auto r = ddms::shell(c, device, "echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exitCode, 3);
  ddms::ShellOptions exec;
  exec.mode = ddms::ShellMode::Exec;
  auto e = ddms::shell(c, device, "printf 'a\\0b'", exec);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->out, std::string("a\0b", 3));
  auto state = ddms::getState(c, device);
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ(*state, "device");
  auto features = c.features(device);
  ASSERT_TRUE(features) << features.error().message;
  EXPECT_NE(std::find(features->begin(), features->end(), "shell_v2"), features->end());
  // Its streams share the connection: no socket of their own to wait on.
  auto p = ddms::startProcess(c, device, "echo x");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->socket(), -1);
  EXPECT_TRUE(p->wait(10s));
  // A bad address is refused before any traffic.
  auto bad = ddms::shell(c, ddms::Device::serial("direct:127.0.0.1"), "true");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, DDMS_E_INVALID_ARG);
}

TEST_F(Direct, SyncFilesAndFolders) {
  auto c = client();
  auto s = ddms::Sync::open(c, ddms::Device::serial(direct));
  ASSERT_TRUE(s) << s.error().message;
  const std::string local = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/ddms-direct-" +
                            std::to_string(getpid());
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 7 + i / 4096);
  std::filesystem::create_directories(local + "/tree/sub");
  std::ofstream(local + "/tree/big", std::ios::binary) << content;
  std::ofstream(local + "/tree/sub/small") << "small";
  auto pushed = s->pushMany({local + "/tree"}, "/data/local/tmp/");
  ASSERT_TRUE(pushed) << pushed.error().message;
  EXPECT_EQ(pushed->transferred, 2u);
  EXPECT_EQ(pushed->failed, 0u);
  EXPECT_EQ(dev->read_file("/data/local/tmp/tree/big"), content);
  EXPECT_EQ(dev->read_file("/data/local/tmp/tree/sub/small"), "small");
  auto st = s->stat("/data/local/tmp/tree/big");
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(st->size, content.size());
  auto list = s->list("/data/local/tmp/tree");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 2u);
  auto pulled = s->pullMany({"/data/local/tmp/tree"}, local + "/back");
  ASSERT_TRUE(pulled) << pulled.error().message;
  EXPECT_EQ(pulled->transferred, 2u);
  EXPECT_EQ(pulled->failed, 0u);
  std::ifstream in(local + "/back/big", std::ios::binary);
  EXPECT_TRUE(std::filesystem::exists(local + "/back/sub/small"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
  std::filesystem::remove_all(local);
}

// The device services beyond shell and sync, over the same connection:
// installs (streamed, and the session of a multiple install), framebuffer,
// logcat, a reverse the device registers (its connections back to this
// computer: ReverseServedByTheClient), and adbd's restarts (unroot, root,
// remount, tcpip, usb).
TEST_F(Direct, OtherServices) {
  auto c = client();
  const auto device = ddms::Device::serial(direct);
  const std::string dir = tempKeyDir();
  auto apk = [&](const std::string& name, const std::string& package) {
    const std::string p = dir + "/" + name;
    std::ofstream(p, std::ios::binary) << "manifest package=\"" + package + "\" versionCode=\"1\" " +
                                              std::string(200000, 'x');
    return p;
  };
  auto one = ddms::install(c, device, apk("a.apk", "com.ddms.direct"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_TRUE(one->success) << one->output;
  auto multi = ddms::installMultiple(c, device, {apk("b.apk", "com.ddms.direct.split"), apk("s.apk", "x")});
  ASSERT_TRUE(multi) << multi.error().message;
  EXPECT_TRUE(multi->success) << multi->output;
  auto gone = ddms::uninstall(c, device, "com.ddms.direct");
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(gone->success) << gone->output;

  auto image = ddms::framebuffer(c, device);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_GT(image->width, 0u);

  ddms::LogcatOptions lo;
  lo.dump = true;
  auto log = ddms::logcat(c, device, lo);
  ASSERT_TRUE(log) << log.error().message;
  auto ended = log->wait(10s);
  EXPECT_TRUE(ended) << ended.error().message;

  auto reverse = ddms::reverse(c, device, "tcp:6100", "tcp:7100");
  EXPECT_TRUE(reverse) << reverse.error().message;
  std::system(("rm -rf '" + dir + "'").c_str());

  // adbd restarting drops its connections: a device of this test's own,
  // waited for after each restart as a user would.
  const std::string cfg = tempKeyDir();
  std::ofstream(cfg + "/config.json") << R"({"adbd_restart_ms": 200})";
  OwnDevice own;
  ASSERT_TRUE(own.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--config", cfg + "/config.json"}));
  const auto ownDevice = ddms::Device::serial(own.serial());
  auto back = [&] {
    auto w = ddms::waitFor(c, ownDevice, ddms::WaitState::Device, ddms::Transport::Any, 10s);
    EXPECT_TRUE(w) << w.error().message;
  };
  auto unroot = ddms::unroot(c, ownDevice);
  ASSERT_TRUE(unroot) << unroot.error().message;
  EXPECT_TRUE(unroot->restarting) << unroot->text;
  back();
  auto root = ddms::root(c, ownDevice);
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(root->text, "restarting adbd as root\n");
  back();
  auto remount = ddms::remount(c, ownDevice);
  ASSERT_TRUE(remount) << remount.error().message;
  EXPECT_EQ(*remount, "remount succeeded\n");
  auto tcp = ddms::tcpip(c, ownDevice, 5555);
  ASSERT_TRUE(tcp) << tcp.error().message;
  EXPECT_EQ(tcp->text, "restarting in TCP mode port: 5555\n");
  back();
  auto usb = ddms::usb(c, ownDevice);
  ASSERT_TRUE(usb) << usb.error().message;
  EXPECT_EQ(usb->text, "restarting in USB mode\n");
  back();
  auto whoami = ddms::shell(c, ownDevice, "echo still");
  ASSERT_TRUE(whoami) << whoami.error().message;
  EXPECT_EQ(whoami->out, "still\n");
  std::system(("rm -rf '" + cfg + "'").c_str());
}

// Two threads, two streams, one connection: a stream that nobody reads
// (a command with 32 MiB of output) does not hold up the other.
TEST_F(Direct, TwoThreadsOnOneConnection) {
  api::Client engine;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = direct;
  api::Conn idle;
  ASSERT_TRUE(engine.deviceService(device, "exec:head -c 33554432 /dev/zero", &idle).ok());
  std::atomic<int> done{0};
  std::string failures[2];
  auto worker = [&](int n) {
    for (int i = 0; i < 20; ++i) {
      api::ShellResult r;
      api::ShellOptions o;
      const std::string word = "w" + std::to_string(n) + "-" + std::to_string(i);
      api::Status st = api::runShell(engine, device, "echo " + word, o, {}, &r);
      if (!st.ok() || r.out != word + "\n")
        failures[n - 1] += word + ": " + (st.ok() ? "output '" + r.out + "'" : st.message) + "; ";
    }
    ++done;
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(failures[0] + failures[1], "");
  EXPECT_EQ(done, 2);
  // The idle stream still has all of its output, in order.
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    size_t got = 0;
    api::Status st = idle.readSome(buf, sizeof buf, 10000, &got);
    ASSERT_TRUE(st.ok()) << st.message;
    if (got == 0) break;
    for (size_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], 0);
    total += got;
  }
  EXPECT_EQ(total, 33554432u);
  // All of it over one connection.
  std::ifstream log(dev->log);
  int connections = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find("\"event\":\"cnxn\"") != std::string::npos && line.find("host::features=") != std::string::npos &&
        line.find("sendrecv_v2_dry_run_send") != std::string::npos)
      ++connections;
  EXPECT_GE(connections, 1);
}

// A key the device does not know: refused (the user has not tapped), with
// the words a user needs; the same key then accepted by a device told to.
TEST_F(Direct, UnknownKeyRefusedThenAcceptedWhenTheDeviceIsTold) {
  const std::string keys = tempKeyDir();
  {
    // The new key is made first: its making is no part of the wait below.
    api::transport::HostKeys made;
    ASSERT_TRUE(api::transport::HostKeys::load(keys, &made).ok());
  }
  api::Client engine;
  engine.replyTimeoutMs = 700;  // the wait for the user
  engine.directKeyDir = keys;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = direct;
  std::string said;
  EXPECT_EQ(engine.deviceState(device, &said), DDMS_E_DEVICE_UNAUTHORIZED);
  EXPECT_NE(said.find("waiting for the device to accept this computer's key"), std::string::npos) << said;

  OwnDevice tapped;
  ASSERT_TRUE(tapped.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--accept-new-keys", "--keys", keys + "/none"}));
  device.serial = tapped.serial();
  EXPECT_EQ(engine.deviceState(device, &said), DDMS_OK) << said;
  EXPECT_EQ(said, "device");
  api::ShellResult r;
  ASSERT_TRUE(api::runShell(engine, device, "echo accepted", api::ShellOptions(), {}, &r).ok());
  EXPECT_EQ(r.out, "accepted\n");
  std::system(("rm -rf '" + keys + "'").c_str());
}

// What outlives its call (a sync session, a command without an end
// marker) uses the client's connection and the client's key: a device that
// knows only a key kept elsewhere than HOME sees one connection for a
// shell, an exec and a sync session.
TEST_F(Direct, SessionsAndCommandsKeepTheClientsConnectionAndKey) {
  const std::string keys = tempKeyDir();
  {
    api::transport::HostKeys made;
    ASSERT_TRUE(api::transport::HostKeys::load(keys, &made).ok());
  }
  OwnDevice own;
  ASSERT_TRUE(own.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--keys", keys + "/adbkey.pub"}));
  api::Client engine;
  engine.replyTimeoutMs = 3000;
  engine.directKeyDir = keys;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = own.serial();
  api::ShellResult r;
  ASSERT_TRUE(api::runShell(engine, device, "echo v2", api::ShellOptions(), {}, &r).ok());
  EXPECT_EQ(r.out, "v2\n");
  api::ShellOptions exec;
  exec.mode = api::ShellMode::Exec;
  ASSERT_TRUE(api::runShell(engine, device, "echo exec", exec, {}, &r).ok());
  EXPECT_EQ(r.out, "exec\n");
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<api::SyncSession> sync;
    api::Status st = api::SyncSession::open(engine, device, &sync);
    ASSERT_TRUE(st.ok()) << st.message;
    ddms::SyncStat stat;
    st = sync->stat("/data", true, &stat);
    ASSERT_TRUE(st.ok()) << st.message;
  }
  std::ifstream log(own.dir() + "/log.jsonl");
  int connections = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find("\"event\":\"cnxn\"") != std::string::npos) ++connections;
  EXPECT_EQ(connections, 1);
  std::system(("rm -rf '" + keys + "'").c_str());
}

// Speaks the handshake by hand: a signature with one bit wrong gets a new
// token, never the CNXN; the right one then gets it.
TEST_F(Direct, CorruptSignatureRefused) {
  api::transport::HostKeys keys;
  ASSERT_TRUE(api::transport::HostKeys::load("", &keys).ok());
  api::Conn conn;
  api::Endpoint to;
  to.port = uint16_t(dev->port);
  ASSERT_TRUE(api::connectTcp(to, 5000, "the device", DDMS_E_DEVICE_NOT_FOUND, &conn).ok());
  auto send = [&](uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& p) {
    unsigned char h[adb::kHeaderSize];
    adb::putHeader(cmd, a0, a1, p.data(), p.size(), true, h);
    ASSERT_TRUE(conn.writeAll(h, sizeof h, 5000).ok());
    ASSERT_TRUE(conn.writeAll(p.data(), p.size(), 5000).ok());
  };
  adb::Reader reader;
  auto next = [&]() {
    char c;
    for (;;) {
      adb::Reader::Event ev;
      if (!conn.readExact(&c, 1, 5000).ok()) return adb::Message();
      reader.feed(&c, 1, &ev);
      if (ev == adb::Reader::kMessage) return reader.message();
      if (ev == adb::Reader::kBad) return adb::Message();
    }
  };
  send(adb::kCnxn, adb::kVersion, adb::kMaxPayload, "host::");
  adb::Message m = next();
  ASSERT_EQ(m.header.command, adb::kAuth);
  ASSERT_EQ(m.header.arg0, adb::kAuthToken);
  std::string sig;
  ASSERT_TRUE(keys.sign(0, m.payload, &sig).ok());
  sig[sig.size() / 2] ^= 0x10;
  send(adb::kAuth, adb::kAuthSignature, 0, sig);
  m = next();
  ASSERT_EQ(m.header.command, adb::kAuth) << adb::commandName(m.header.command);
  EXPECT_EQ(m.header.arg0, adb::kAuthToken);
  ASSERT_TRUE(keys.sign(0, m.payload, &sig).ok());
  send(adb::kAuth, adb::kAuthSignature, 0, sig);
  m = next();
  EXPECT_EQ(m.header.command, adb::kCnxn);
}

// A device that announces a small maximum: every message keeps to it both
// ways, and a file of many of them arrives whole.
TEST_F(Direct, TheDevicesMaximumPayload) {
  OwnDevice small;
  ASSERT_TRUE(small.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--max-payload", "4096"}));
  api::Client engine;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = small.serial();
  std::shared_ptr<api::transport::DirectTransport> t;
  ASSERT_TRUE(engine.direct(device, &t).ok());
  EXPECT_EQ(t->maxPayload(), 4096u);
  auto c = client();
  auto s = ddms::Sync::open(c, ddms::Device::serial(small.serial()));
  ASSERT_TRUE(s) << s.error().message;
  std::string data(1024 * 1024 + 3, 'q');
  for (size_t i = 0; i < data.size(); i += 777) data[i] = char(i);
  ASSERT_TRUE(s->pushMemory(data, "/data/local/tmp/m"));
  auto back = s->pullToMemory("/data/local/tmp/m");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, data);
}

// With delayed_ack (the harness's device) and without it (a device whose
// banner lacks it): a push and a pull are exact at sizes around the
// device's maximum payload and both sides' windows, and two sync sessions
// at once share the connection.
TEST_F(Direct, DelayedAckAndWithout) {
  OwnDevice old;
  ASSERT_TRUE(old.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--features", "shell_v2,stat_v2,ls_v2,cmd"}));
  const struct {
    std::string serial;
    bool delayed;
  } devices[] = {{direct, true}, {old.serial(), false}};
  const size_t mib = adb::kMaxPayload, window = api::transport::DirectTransport::kReceiveWindow;
  for (const auto& d : devices) {
    SCOPED_TRACE(d.serial);
    api::Client engine;
    api::Selector sel;
    sel.kind = api::SelectKind::Serial;
    sel.serial = d.serial;
    std::shared_ptr<api::transport::DirectTransport> t;
    ASSERT_TRUE(engine.direct(sel, &t).ok());
    const auto& f = t->features();
    EXPECT_EQ(std::find(f.begin(), f.end(), "delayed_ack") != f.end(), d.delayed);
    auto c = client();
    auto s = ddms::Sync::open(c, ddms::Device::serial(d.serial));
    ASSERT_TRUE(s) << s.error().message;
    for (size_t size : {mib - 1, mib, mib + 1, window + 1, 4 * mib + 1}) {
      SCOPED_TRACE(size);
      std::string data(size, '\0');
      for (size_t i = 0; i < size; ++i) data[i] = char(i * 13 + i / 65536);
      ASSERT_TRUE(s->pushMemory(data, "/data/local/tmp/w"));
      auto back = s->pullToMemory("/data/local/tmp/w");
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_TRUE(*back == data);
    }
    // Two sessions of the one connection, each on a thread of its own (the
    // client is one thread's: the sessions are opened here).
    std::vector<ddms::Sync> sessions;
    for (int n = 0; n < 2; ++n) {
      auto own = ddms::Sync::open(c, ddms::Device::serial(d.serial));
      ASSERT_TRUE(own) << own.error().message;
      sessions.push_back(std::move(*own));
    }
    std::atomic<int> good{0};
    auto session = [&](int n) {
      ddms::Sync* own = &sessions[size_t(n - 1)];
      std::string data(3 * mib + 5 + size_t(n), char('a' + n));
      const std::string path = "/data/local/tmp/two" + std::to_string(n);
      for (int round = 0; round < 2; ++round) {
        if (!own->pushMemory(data, path)) return;
        auto back = own->pullToMemory(path);
        if (!back || *back != data) return;
      }
      ++good;
    };
    std::thread a(session, 1), b(session, 2);
    a.join();
    b.join();
    EXPECT_EQ(good, 2);
  }
}

// The emulated device keeps delayed_ack's rules, seen on the wire: without
// the feature an OPEN asking for it is closed; with it the OKAY carries the
// device's window, and a host crediting more than the device sent loses
// the connection.
TEST_F(Direct, TheDeviceKeepsDelayedAcksRules) {
  const std::string bin = ddms::e2e::env_or("DDMS_EMULATED_DEVICE");
  for (bool has : {false, true}) {
    SCOPED_TRACE(has);
    OwnDevice d;
    ASSERT_TRUE(d.start(bin, {"--features", has ? "shell_v2,delayed_ack" : "shell_v2"}));
    api::Endpoint to;
    to.port = uint16_t(d.port());
    api::Conn conn;
    ASSERT_TRUE(api::connectTcp(to, 2000, "the device", DDMS_E_DEVICE_NOT_FOUND, &conn).ok());
    auto send = [&](uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& payload) {
      unsigned char h[adb::kHeaderSize];
      adb::putHeader(cmd, a0, a1, payload.data(), payload.size(), false, h);
      ASSERT_TRUE(conn.writeAll(h, sizeof h, 2000).ok());
      if (!payload.empty()) {
        ASSERT_TRUE(conn.writeAll(payload.data(), payload.size(), 2000).ok());
      }
    };
    adb::Reader reader;
    auto next = [&](adb::Message* m) {
      char c;
      size_t got = 0;
      adb::Reader::Event ev = adb::Reader::kNeedMore;
      while (ev == adb::Reader::kNeedMore && conn.readSome(&c, 1, 3000, &got).ok() && got == 1) reader.feed(&c, 1, &ev);
      if (ev != adb::Reader::kMessage) return false;
      *m = reader.message();
      return true;
    };
    adb::Message m;
    send(adb::kCnxn, adb::kVersion, adb::kMaxPayload, "host::features=delayed_ack");
    ASSERT_TRUE(next(&m));
    ASSERT_EQ(m.header.command, adb::kCnxn);
    send(adb::kOpen, 5, 4096, std::string("exec:cat /dev/zero", 19));  // open until this side closes
    ASSERT_TRUE(next(&m));
    if (!has) {
      EXPECT_EQ(m.header.command, adb::kClse);
      EXPECT_EQ(m.header.arg1, 5u);
      continue;
    }
    ASSERT_EQ(m.header.command, adb::kOkay);
    uint32_t window = 0;
    ASSERT_TRUE(adb::parseCredit(m.payload, &window));
    EXPECT_GT(window, 0u);
    ASSERT_TRUE(next(&m));
    ASSERT_EQ(m.header.command, adb::kWrte);
    send(adb::kOkay, 5, m.header.arg0, adb::creditPayload(uint32_t(m.payload.size()) + 1));
    while (next(&m)) {  // until the device closes the connection
    }
    std::ifstream log(d.dir() + "/log.jsonl");
    EXPECT_NE(std::string(std::istreambuf_iterator<char>(log), {}).find("bad okay"), std::string::npos);
  }
}

// A reboot waited for with no server: the device goes away and comes back.
TEST_F(Direct, RebootAndWaitWithoutAServer) {
  const std::string dir = tempKeyDir();
  std::ofstream(dir + "/config.json") << R"({"reboot_drop_ms": 400})";
  OwnDevice d;
  ASSERT_TRUE(d.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth", "--config", dir + "/config.json"}));
  auto c = client();
  auto r = ddms::reboot(c, ddms::Device::serial(d.serial()), "", 10s);
  EXPECT_TRUE(r) << r.error().message;
  auto again = ddms::shell(c, ddms::Device::serial(d.serial()), "echo back");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(again->out, "back\n");
  std::ifstream log(d.dir() + "/log.jsonl");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"reboot\""), std::string::npos);
  EXPECT_NE(text.find("\"refused\""), std::string::npos);  // it was away for a while
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The device dies while a stream flows: the reader learns it at once, with
// the connection's code, and the next call connects again.
TEST_F(Direct, DeviceDropsMidTransfer) {
  OwnDevice victim;
  ASSERT_TRUE(victim.start(ddms::e2e::env_or("DDMS_EMULATED_DEVICE"), {"--auth"}));
  api::Client engine;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = victim.serial();
  api::Conn conn;
  ASSERT_TRUE(engine.deviceService(device, "exec:cat /dev/zero", &conn).ok());
  char buf[65536];
  size_t got = 0;
  ASSERT_TRUE(conn.readSome(buf, sizeof buf, 10000, &got).ok());
  EXPECT_GT(got, 0u);
  victim.kill();
  const auto start = std::chrono::steady_clock::now();
  api::Status st;
  do st = conn.readSome(buf, sizeof buf, 10000, &got);
  while (st.ok() && got > 0);
  EXPECT_EQ(st.code, DDMS_E_CONNECTION_LOST) << st.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  api::ShellResult r;
  EXPECT_NE(api::runShell(engine, device, "true", api::ShellOptions(), {}, &r).code, DDMS_OK);
}

// The host socket behind a reverse: echoes each connection until its peer
// ends it; a connection that starts with "bye" gets "bye" and is closed
// from this side first. Counts the connections that ended.
class EchoHost {
 public:
  EchoHost() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoHost() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  // Waits (up to 10 s) until `n` connections have ended.
  bool endedReaches(int n) const {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ended_.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return ended_.load() >= n;
  }

 private:
  void run() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      std::vector<char> b(65536);
      bool first = true;
      for (;;) {
        const ssize_t n = read(fd, b.data(), b.size());
        if (n <= 0) break;
        if (first && n >= 3 && std::memcmp(b.data(), "bye", 3) == 0) {
          ::send(fd, "bye", 3, MSG_NOSIGNAL);
          break;
        }
        first = false;
        if (::send(fd, b.data(), size_t(n), MSG_NOSIGNAL) != n) break;  // blocking: all of it
      }
      close(fd);
      ++ended_;
    }
  }
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// A connection on the device's side: the emulated device stands for its
// port tcp:P with the loopback port P.
int connectDeviceSide(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval limit{20, 0};  // no read waits forever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Up to n bytes, until the end or a read's time-out.
std::string readUpTo(int fd, size_t n) {
  std::string got;
  std::vector<char> b(65536);
  while (got.size() < n) {
    const ssize_t k = read(fd, b.data(), std::min(b.size(), n - got.size()));
    if (k <= 0) break;
    got.append(b.data(), size_t(k));
  }
  return got;
}

// Straight to a device, this client serves its reverses: a connection made
// on the device's side reaches the host socket through reverseServe, 4 MiB
// each way at once (well past one WRTE and the device's window), and
// either end closing closes the other. Through a server: nothing to serve.
TEST_F(Direct, ReverseServedByTheClient) {
  auto c = client();
  const auto device = ddms::Device::serial(direct);
  EchoHost host;
  auto port = ddms::reverse(c, device, "tcp:0", "tcp:" + std::to_string(host.port()));
  ASSERT_TRUE(port) << port.error().message;
  ASSERT_GT(*port, 0);
  auto viaServer = ddms::Client::open("127.0.0.1", env.adb_port).value();
  EXPECT_EQ(ddms::reverseServe(viaServer, ddms::Device::serial(dev->serial), 1s).error().code,
            DDMS_E_NOT_SUPPORTED);

  std::atomic<bool> stop{false};
  std::atomic<int32_t> served{DDMS_OK};
  std::thread server([&] {
    auto r = ddms::reverseServe(c, device, ddms::kForever, [&] { return !stop.load(); });
    served = r ? DDMS_OK : r.error().code;
  });

  int fd = connectDeviceSide(*port);
  ASSERT_GE(fd, 0);
  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = char((i * 7 + i / 65536) & 0xff);
  std::thread writer([&] {
    for (size_t at = 0; at < sent.size();) {
      const ssize_t k = ::send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at += size_t(k);
    }
  });
  const std::string back = readUpTo(fd, sent.size());
  writer.join();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent) << "the echo differs";
  close(fd);  // the device's side ends first: the host socket is closed
  EXPECT_TRUE(host.endedReaches(1));

  fd = connectDeviceSide(*port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::send(fd, "bye", 3, MSG_NOSIGNAL), 3);
  EXPECT_EQ(readUpTo(fd, 3), "bye");
  char after;
  EXPECT_EQ(read(fd, &after, 1), 0);  // the end (not the read's time-out), from the host socket's side
  close(fd);
  EXPECT_TRUE(host.endedReaches(2));

  stop = true;
  server.join();
  EXPECT_EQ(served.load(), DDMS_E_CANCELLED);
}

}  // namespace

#endif  // _WIN32
