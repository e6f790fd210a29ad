// The direct transport against a scripted adbd in the test process: each
// fault closes the connection with a clear code and reason, and no call
// waits past its time-out.
#include <gtest/gtest.h>

// POSIX only: this file uses POSIX sockets in the scripted device.
#ifndef _WIN32

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "api/conn/client.h"
#include "api/shell/shell.h"
#include "api/transport/direct.h"
#include "api/transport/keys.h"
#include "wire/adb_message.h"
#include "wire/shell_packets.h"

namespace {

namespace adb = ddms::api::adb;
namespace api = ddms::api;
using api::transport::DirectOptions;
using api::transport::DirectStream;
using api::transport::DirectTransport;

// One scripted device: listens on an ephemeral loopback port, takes one
// connection and runs the script on it.
class ScriptedDevice {
 public:
  explicit ScriptedDevice(std::function<void(ScriptedDevice&)> script) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] {
      fd_ = accept(listener_, nullptr, nullptr);
      if (fd_ >= 0) script(*this);
      // Holds the connection until the test is done with it.
      char c;
      while (fd_ >= 0 && read(fd_, &c, 1) > 0) {
      }
    });
  }
  ~ScriptedDevice() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (fd_ >= 0) close(fd_);
    close(listener_);
  }
  uint16_t port() const { return port_; }

  adb::Message next() {
    adb::Reader r;
    char c;
    while (read(fd_, &c, 1) == 1) {
      adb::Reader::Event ev;
      r.feed(&c, 1, &ev);
      if (ev == adb::Reader::kMessage) return r.message();
      if (ev != adb::Reader::kNeedMore) break;
    }
    return adb::Message();
  }
  static std::string frame(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& payload, bool checksum = true,
                           uint32_t magicFlip = 0) {
    unsigned char h[adb::kHeaderSize];
    adb::putHeader(cmd, a0, a1, payload.data(), payload.size(), checksum, h);
    h[20] ^= static_cast<unsigned char>(magicFlip);
    return std::string(reinterpret_cast<char*>(h), sizeof h) + payload;
  }
  void send(uint32_t cmd, uint32_t a0, uint32_t a1, const std::string& payload, bool checksum = true,
            uint32_t magicFlip = 0) {
    raw(frame(cmd, a0, a1, payload, checksum, magicFlip));
  }
  // Messages written at once, so that they arrive together. The library
  // closes the connection on a fault, and the script may still be writing:
  // never a SIGPIPE for the test process.
  void raw(const std::string& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
  }
  // The host's CNXN, then ours.
  void online(uint32_t version = adb::kVersion, uint32_t max = adb::kMaxPayload,
              const std::string& features = "shell_v2") {
    next();
    send(adb::kCnxn, version, max, "device::ro.product.name=p;features=" + features,
         version < adb::kVersionSkipChecksum);
  }
  // Answers the next OPEN with OKAY from remote id 77; returns its local id.
  uint32_t acceptOpen() {
    adb::Message m = next();
    send(adb::kOkay, 77, m.header.arg0, "", true);
    return m.header.arg0;
  }

 private:
  int listener_ = -1;
  std::atomic<int> fd_{-1};  // set by the device's thread, shut down by the test's
  uint16_t port_ = 0;
  std::thread thread_;
};

api::Status connect(const ScriptedDevice& d, std::shared_ptr<DirectTransport>* t, int authMs = 2000) {
  api::Endpoint to;
  to.port = d.port();
  DirectOptions o;
  o.authTimeoutMs = authMs;
  return DirectTransport::connect(to, o, t);
}

struct Fault {
  const char* name;
  std::function<void(ScriptedDevice&, uint32_t local)> after;  // once a stream is open
  uint32_t version, max;
  int32_t code;
  const char* words;
};

TEST(DirectFaults, EachClosesTheConnectionWithItsReason) {
  if (!api::transport::cryptoAvailable()) {
    // A build without it says so before any traffic.
    std::shared_ptr<DirectTransport> t;
    api::Endpoint to;
    to.port = 1;
    api::Status st = DirectTransport::connect(to, DirectOptions(), &t);
    EXPECT_EQ(st.code, DDMS_E_NOT_SUPPORTED);
    EXPECT_NE(st.message.find("no direct transport"), std::string::npos) << st.message;
    return;
  }
  const Fault faults[] = {
      {"wrong magic", [](ScriptedDevice& d, uint32_t l) { d.send(adb::kWrte, 77, l, "x", true, 1); },
       adb::kVersion, adb::kMaxPayload, DDMS_E_PROTOCOL, "wrong magic"},
      {"wrong checksum, version 1",
       [](ScriptedDevice& d, uint32_t l) { d.send(adb::kWrte, 77, l, "abd", false); },  // version 1 needs one
       adb::kVersionMin, adb::kMaxPayload, DDMS_E_PROTOCOL, "checksum"},
      {"payload over the maximum", [](ScriptedDevice& d, uint32_t l) { d.send(adb::kWrte, 77, l, std::string(4097, 'x')); },
       adb::kVersion, 4096, DDMS_E_PROTOCOL, "over the maximum"},
      {"WRTE for an unknown stream", [](ScriptedDevice& d, uint32_t) { d.send(adb::kWrte, 77, 99, "x"); },
       adb::kVersion, adb::kMaxPayload, DDMS_E_PROTOCOL, "WRTE for stream 99"},
      {"OKAY for a stream it closed",
       [](ScriptedDevice& d, uint32_t l) {
         d.send(adb::kClse, 77, l, "");
         d.send(adb::kOkay, 77, l, "");
       },
       adb::kVersion, adb::kMaxPayload, DDMS_E_PROTOCOL, "OKAY for stream"},
      {"a second CNXN", [](ScriptedDevice& d, uint32_t) { d.send(adb::kCnxn, adb::kVersion, 4096, "device::"); },
       adb::kVersion, adb::kMaxPayload, DDMS_E_PROTOCOL, "CNXN"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ScriptedDevice d([&](ScriptedDevice& s) {
      s.online(f.version, f.max);
      const uint32_t local = s.acceptOpen();
      f.after(s, local);
    });
    std::shared_ptr<DirectTransport> t;
    ASSERT_TRUE(connect(d, &t).ok());
    std::shared_ptr<DirectStream> s;
    ASSERT_TRUE(t->open("shell:x", 2000, &s).ok());
    char buf[64];
    size_t got = 0;
    api::Status st;
    const auto start = std::chrono::steady_clock::now();
    do st = s->readSome(buf, sizeof buf, 3000, &got);
    while (st.ok() && got > 0);
    // A stream the device closed reads its end; the fault shows on the next call.
    if (st.ok()) {
      std::shared_ptr<DirectStream> again;
      st = t->open("shell:y", 2000, &again);
    }
    EXPECT_EQ(st.code, f.code) << st.message;
    EXPECT_NE(st.message.find(f.words), std::string::npos) << st.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(t->broken());
  }
}

TEST(DirectFaults, SilenceEndsInTime) {
  if (!api::transport::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  {
    // No CNXN back: the handshake's time-out.
    ScriptedDevice d([](ScriptedDevice& s) { s.next(); });
    std::shared_ptr<DirectTransport> t;
    const auto start = std::chrono::steady_clock::now();
    api::Status st = connect(d, &t, 300);
    EXPECT_EQ(st.code, DDMS_E_TIMEOUT) << st.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  }
  {
    // An OPEN never answered, then a stream that sends nothing.
    ScriptedDevice d([](ScriptedDevice& s) {
      s.online();
      s.next();  // the first OPEN, left unanswered
      s.acceptOpen();
    });
    std::shared_ptr<DirectTransport> t;
    ASSERT_TRUE(connect(d, &t).ok());
    std::shared_ptr<DirectStream> s;
    EXPECT_EQ(t->open("shell:x", 200, &s).code, DDMS_E_TIMEOUT);
    ASSERT_TRUE(t->open("shell:y", 2000, &s).ok());
    char buf[8];
    size_t got = 0;
    EXPECT_EQ(s->readSome(buf, sizeof buf, 200, &got).code, DDMS_E_TIMEOUT);
    EXPECT_EQ(s->readSome(buf, sizeof buf, 0, &got).code, DDMS_E_TIMEOUT);
    EXPECT_FALSE(t->broken());  // silence is no fault of the connection
  }
  {
    // A CLSE in place of OKAY: the service is refused, the connection stays.
    ScriptedDevice d([](ScriptedDevice& s) {
      s.online();
      adb::Message m = s.next();
      s.send(adb::kClse, 0, m.header.arg0, "");
    });
    std::shared_ptr<DirectTransport> t;
    ASSERT_TRUE(connect(d, &t).ok());
    std::shared_ptr<DirectStream> s;
    EXPECT_EQ(t->open("nosuch:", 2000, &s).code, DDMS_E_REFUSED);
    EXPECT_FALSE(t->broken());
  }
}

// delayed_ack's flow control broken by the device: the connection closes
// with the reason as soon as a waiting call reads it.
TEST(DirectFaults, DelayedAckWindowBroken) {
  if (!api::transport::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  const std::string window = adb::creditPayload(64 * 1024);
  struct Case {
    const char* name;
    std::string okayToOpen;
    std::function<void(ScriptedDevice&, uint32_t local)> after;
    const char* words;
  } cases[] = {
      {"OKAY to OPEN without a window", "", [](ScriptedDevice&, uint32_t) {}, "without the window"},
      {"OKAY crediting more than was sent", window,
       [](ScriptedDevice& d, uint32_t l) {
         d.next();  // the host's 10-byte WRTE
         d.send(adb::kOkay, 77, l, adb::creditPayload(11));
       },
       "crediting 11 bytes"},
      {"OKAY without its credit", window,
       [](ScriptedDevice& d, uint32_t l) {
         d.next();
         d.send(adb::kOkay, 77, l, "");
       },
       "4 bytes"},
      {"WRTE beyond the host's window", window,
       [](ScriptedDevice& d, uint32_t l) {
         // Past what the host queues unacknowledged, then past its window.
         const std::string mib(adb::kMaxPayload, 'w');
         for (uint32_t sent = 0; sent <= DirectTransport::kReceiveWindow + 4 * adb::kMaxPayload; sent += adb::kMaxPayload)
           d.send(adb::kWrte, 77, l, mib, false);
       },
       "beyond the"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDevice d([&](ScriptedDevice& s) {
      s.online(adb::kVersion, adb::kMaxPayload, "shell_v2,delayed_ack");
      adb::Message open = s.next();
      EXPECT_EQ(open.header.arg1, DirectTransport::kReceiveWindow);  // the host's window offered
      s.send(adb::kOkay, 77, open.header.arg0, c.okayToOpen);
      c.after(s, open.header.arg0);
    });
    std::shared_ptr<DirectTransport> t;
    ASSERT_TRUE(connect(d, &t).ok());
    const auto start = std::chrono::steady_clock::now();
    std::shared_ptr<DirectStream> s;
    api::Status st = t->open("shell:x", 2000, &s);
    if (st.ok()) st = s->writeAll("0123456789", 10, 2000);
    // The stream is left unread: another call's wait meets the fault.
    if (st.ok()) st = t->open("shell:y", 3000, &s);
    EXPECT_EQ(st.code, DDMS_E_PROTOCOL) << st.message;
    EXPECT_NE(st.message.find(c.words), std::string::npos) << st.message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(t->broken());
  }
}

}  // namespace

// A command that ends before it reads its input: the device closes the
// stream behind the output and the exit code, and the run still has them.
TEST(DirectFaults, ACommandThatEndsBeforeItsInputKeepsItsResult) {
  if (!api::transport::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  ScriptedDevice d([](ScriptedDevice& s) {
    s.online();
    const uint32_t local = s.acceptOpen();
    s.next();  // the first stdin packet, left without an OKAY
    auto packet = [](ddms::api::shellv2::PacketId id, const std::string& data) {
      std::string p(ddms::api::shellv2::kHeaderSize, '\0');
      ddms::api::shellv2::putHeader(id, static_cast<uint32_t>(data.size()), reinterpret_cast<unsigned char*>(&p[0]));
      return p + data;
    };
    const std::string out = packet(ddms::api::shellv2::kStdout, "hi\n") + packet(ddms::api::shellv2::kExit, "\3");
    s.raw(ScriptedDevice::frame(adb::kWrte, 77, local, out) + ScriptedDevice::frame(adb::kClse, 77, local, ""));
  });
  api::Client engine;
  api::Selector device;
  device.kind = api::SelectKind::Serial;
  device.serial = "direct:127.0.0.1:" + std::to_string(d.port());
  api::ShellResult r;
  api::Status st = api::runShell(engine, device, "head -c 1", api::ShellOptions(), std::string(100000, 'x'), &r);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(r.out, "hi\n");
  EXPECT_EQ(r.exitCode, 3);
}

// The device's OPENs towards this host, answered by a call that waits on
// another stream (no serving call runs): only a host socket this client
// reversed to is connected and gets an OKAY; any other, and a reversed one
// that nobody listens on, a CLSE. The connection stays usable.
TEST(DirectFaults, DeviceOpensServedOnlyForReversedHostSockets) {
  if (!api::transport::cryptoAvailable()) GTEST_SKIP() << "built without the direct transport";
  // A host socket that listens (its connections wait in the backlog) and
  // one that does not (a port taken and closed again).
  auto listener = [](uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  };
  uint16_t open = 0, shut = 0;
  const int openFd = listener(&open);
  close(listener(&shut));
  const std::string served = "tcp:" + std::to_string(open), deaf = "tcp:" + std::to_string(shut);
  struct Case {
    std::string target;  // the OPEN's text
    uint32_t answer;     // what the host sends back
  } cases[] = {
      {served, adb::kOkay},
      {"tcp:" + std::to_string(open + 1), adb::kClse},  // never reversed
      {served + "0", adb::kClse},                       // a longer text is another socket
      {"localabstract:ddms-x", adb::kClse},
      {deaf, adb::kClse},                               // reversed, nobody listens
  };
  std::mutex mu;  // the socket orders the threads, but the race checker does not see it
  std::vector<adb::Message> answers;
  ScriptedDevice d([&](ScriptedDevice& s) {
    s.online();
    const uint32_t local = s.acceptOpen();
    uint32_t id = 500;
    for (const Case& c : cases) s.send(adb::kOpen, ++id, 0, c.target + std::string(1, '\0'));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
      adb::Message m = s.next();
      std::lock_guard<std::mutex> lock(mu);
      answers.push_back(std::move(m));
    }
    s.send(adb::kWrte, 77, local, "done");
  });
  std::shared_ptr<DirectTransport> t;
  ASSERT_TRUE(connect(d, &t).ok());
  t->noteReverse("tcp:6100", served);
  t->noteReverse("tcp:6101", deaf);
  std::shared_ptr<DirectStream> s;
  ASSERT_TRUE(t->open("shell:x", 2000, &s).ok());
  char buffer[16];
  size_t got = 0;
  api::Status st = s->readSome(buffer, sizeof buffer, 5000, &got);
  ASSERT_TRUE(st.ok()) << st.message;
  EXPECT_EQ(std::string(buffer, got), "done");
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(answers.size(), sizeof cases / sizeof cases[0]);
  // Refusals go out at once, acceptances after their connect: by the device's id.
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    const auto it = std::find_if(answers.begin(), answers.end(),
                                 [&](const adb::Message& m) { return m.header.arg1 == 501 + i; });
    ASSERT_NE(it, answers.end());
    EXPECT_EQ(it->header.command, cases[i].answer);
    if (cases[i].answer == adb::kClse) EXPECT_EQ(it->header.arg0, 0u);
    else EXPECT_NE(it->header.arg0, 0u);
  }
  EXPECT_FALSE(t->broken());

  // With delayed_ack both ways, the device's OPEN offers its window (arg1)
  // and the OKAY answers with this side's, as for the streams this side
  // opens; accepted while reverseServe pumps.
  std::atomic<bool> noted{false}, answered{false};
  std::mutex okayMu;
  adb::Message okay;
  ScriptedDevice delayed([&](ScriptedDevice& s) {
    s.online(adb::kVersion, adb::kMaxPayload, "shell_v2,delayed_ack");
    while (!noted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.send(adb::kOpen, 601, 65536, served + std::string(1, '\0'));
    adb::Message m = s.next();
    std::lock_guard<std::mutex> lock(okayMu);
    okay = std::move(m);
    answered = true;
  });
  std::shared_ptr<DirectTransport> td;
  ASSERT_TRUE(connect(delayed, &td).ok());
  td->noteReverse("tcp:6100", served);
  noted = true;
  st = td->serveReverses(5000, [&] { return answered.load(); });
  EXPECT_EQ(st.code, DDMS_E_CANCELLED) << st.message;
  std::lock_guard<std::mutex> lockOkay(okayMu);
  EXPECT_EQ(okay.header.command, adb::kOkay);
  EXPECT_EQ(okay.header.arg1, 601u);
  EXPECT_EQ(okay.payload, adb::creditPayload(DirectTransport::kReceiveWindow));
  close(openFd);
}

#endif  // _WIN32
