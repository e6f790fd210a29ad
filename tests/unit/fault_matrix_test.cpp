// The fault matrix: every reply that a service reads, cut after each byte,
// delivered one byte per receive, stopped dead, and replaced by garbage of
// its length. One table-driven test per service; each prints how many
// cases it tried.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/result.h"
#include "core/service.h"
#include "core/wire.h"
#include "fault_matrix.h"
#include "flat/flat.h"
#include "sync_script.h"
#include "unit_fixture.h"

using fault::Fault;
using fault::Kind;
using fault::same;
using fault::sameBytes;

namespace {

const std::string kSerial = "emu-1";
const std::string kList = "emulator-5554\tdevice\n0123456789\toffline\n";  // 40 bytes
constexpr int kCapacity = 256;
constexpr int kBufferSize = 300;  // the bytes past kCapacity must stay untouched

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    fdsBefore = ddms_test::openFds();
    testing::internal::CaptureStderr();  // the listing's lines, from many threads
  }
  void TearDown() override {
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ddms_test::openFds(), fdsBefore) << "a descriptor was left open";
  }
  void runAndReport(const std::vector<fault::Service>& services, fault::Which which, const std::string& name) {
    const fault::Tally t = fault::runMatrix(services, which);
    std::printf("fault matrix %s: %d cases tried, %d passed\n", name.c_str(), t.tried, t.passed);
    RecordProperty("cases", t.tried);
    EXPECT_EQ(t.passed, t.tried);
    size_t shown = 0;
    for (const auto& m : t.failures)
      if (shown++ < 25) ADD_FAILURE() << m;
  }
  int fdsBefore = 0;
};

// ---- the device listing ----

// The listing's three replies: status, length digits, list.
std::vector<fault::Connection> listingConversation(int lengthReceives, int listReceives) {
  return {{
      {"000chost:devices", "OKAY"},
      {"", "0028", lengthReceives, {"-001", "ffff", "0x1f", "  1f", "0000", "0010", "+028"}},
      {"", kList, listReceives},
  }};
}

struct ListingOutcome {
  int result;
  long lastError;    // ignored when checkCode is false (the flat call's object is gone)
  bool checkCode;
  std::string buffer;
};

// What the listing must return for the fault in legs (conn, first..first+2).
std::string checkListing(const Fault& f, size_t conn, const ListingOutcome& o) {
  const std::string untouched(kBufferSize, '#');
  std::string why;
  int wantResult = -1;
  long wantCode = ddms::kTransportFailure;
  std::string wantBuffer = untouched;  // nothing stored before the list is read
  bool bufferKnown = true;
  {
    if (f.kind == Kind::Intact) {
      wantResult = 40;
      wantBuffer = kList + untouched.substr(40);
    } else if (f.at(conn, 0)) {
      if (f.kind == Kind::Garbage) wantCode = E_ACCESSDENIED;
    } else if (f.at(conn, 1)) {
      if (f.kind == Kind::Garbage) {
        const long v = std::strtol(f.replaced.c_str(), nullptr, 16);
        const long want = v < kCapacity ? v : kCapacity;
        if (v <= 0) {
          wantCode = E_INVALIDARG;
        } else if (want <= 40) {
          wantResult = static_cast<int>(want);
          wantBuffer = kList.substr(0, static_cast<size_t>(want)) + untouched.substr(static_cast<size_t>(want));
        } else {
          bufferKnown = false;  // the list went in, the rest never came
        }
      }
    } else if (f.at(conn, 2)) {
      if (f.kind == Kind::Garbage) {
        wantResult = 40;
        wantBuffer = f.replaced + untouched.substr(40);
      } else {
        bufferKnown = false;
      }
    }
  }
  why += same("result", o.result, wantResult);
  if (o.checkCode && wantResult < 0) why += same("last error", o.lastError, wantCode);
  if (bufferKnown) why += sameBytes("buffer", o.buffer, wantBuffer);
  // Never a byte past the list it was asked for.
  if (o.buffer.compare(40, std::string::npos, untouched, 40, std::string::npos) != 0)
    why += "bytes stored past the list; ";
  return why;
}

fault::Service listingOnTheCallersSocket() {
  fault::Service svc;
  svc.name = "getDevicesOnSocket";
  svc.conversation = listingConversation(3, 3);
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    char buffer[kBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    SOCKET s = client.getTempSocket();
    const int r = client.getDevicesOnSocket(s, buffer, kCapacity);
    client.closeTempSocket(s);
    return checkListing(f, 0, {r, client.getLastError(), true, std::string(buffer, sizeof buffer)});
  };
  return svc;
}

fault::Service listingOnTheObjectsSocket() {
  fault::Service svc;
  svc.name = "getDevices";
  // open()'s own connection, then the listing on the socket that replaces
  // it: two receives for the length, one for the list.
  svc.conversation = {{}, listingConversation(2, 1)[0]};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    char buffer[kBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    if (client.open(5500) == INVALID_SOCKET) return std::string("open failed");
    const int r = client.getDevices(buffer, kCapacity);
    std::string why = checkListing(f, 1, {r, client.getLastError(), true, std::string(buffer, sizeof buffer)});
    // A failure leaves the object without a socket; success keeps it.
    const bool holds = CddmsTestPeer::ownSocket(client) != INVALID_SOCKET;
    if (holds != (r >= 0)) why += r >= 0 ? "socket lost after success; " : "socket kept after failure; ";
    client.close();
    return why;
  };
  return svc;
}

thread_local uint16_t tFlatPort = 0;

fault::Service flatListing() {
  ddms::gPrepareFlatClient = [](Cddms& c) { CddmsTestPeer::pointAt(c, tFlatPort); };
  fault::Service svc;
  svc.name = "DDMS_GetDevices";
  svc.conversation = listingConversation(3, 3);
  svc.run = [](Cddms&, uint16_t port, const Fault& f) {
    tFlatPort = port;
    char buffer[kBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    SOCKET s = DDMS_Open();
    const int r = DDMS_GetDevices(s, 5500, buffer, kCapacity);
    DDMS_Close(s);
    return checkListing(f, 0, {r, 0, false, std::string(buffer, sizeof buffer)});
  };
  return svc;
}

// ---- the preamble: connect, time-outs, switch to the device ----

fault::Service switchToTheDevice() {
  fault::Service svc;
  svc.name = "setDevice";
  svc.conversation = {{{ddms_test::transportRequest(kSerial), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = ddms::openService(client, s, kSerial.c_str(), 5500);
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.kind == Kind::Garbage) want = E_ACCESSDENIED;
    else if (f.kind != Kind::Intact) want = ddms::kTransportFailure;
    return same("result", r, want) + same("last error", client.getLastError(), S_OK);
  };
  return svc;
}


// ---- host services: forwarding, host commands, waiting ----

std::string frame(const std::string& text) { return ddms_test::lengthPrefixed(text); }

// A service whose whole verdict is one status: S_OK for "OKAY", `refused`
// for any other four bytes, a transport failure for fewer than four.
std::string checkStatusOnly(const Fault& f, long r, long refused) {
  long want = S_OK;
  if (f.kind == Kind::Garbage) want = refused;
  else if (f.kind != Kind::Intact) want = ddms::kTransportFailure;
  return same("result", r, want);
}

fault::Service forwarding() {
  fault::Service svc;
  svc.name = "tcpForward";
  svc.conversation = {{{frame("host-serial:emu-1:forward:tcp:6100;tcp:7100"), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.tcpForward(s, kSerial.c_str(), 6100, 7100, 5500);
    client.closeTempSocket(s);
    return checkStatusOnly(f, r, E_INVALIDARG);
  };
  return svc;
}

fault::Service hostCommand() {
  fault::Service svc;
  svc.name = "killserver";
  svc.conversation = {{{frame("host:kill"), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.killserver(s, "host:kill");
    client.closeTempSocket(s);
    return checkStatusOnly(f, r, E_ACCESSDENIED);
  };
  return svc;
}

// A failed poll is followed by a fresh one: the second listing is whole,
// so every wait ends with the device found, on the first poll or the next.
fault::Service waitForTheDevice() {
  const std::string list = kSerial + "\tdevice\n";
  fault::Service svc;
  svc.name = "waitforDevice";
  svc.conversation = {{{"000chost:devices", "OKAY"}, {"", frame(list).substr(0, 4)}, {"", list}}};
  svc.after = [list](const Fault&) {
    return std::vector<ddms_test::Script>{
        ddms_test::Script().expect("000chost:devices").reply("OKAY" + frame(list)).close()};
  };
  svc.run = [](Cddms& client, uint16_t, const Fault&) {
    // The wait takes the socket over and closes it, and every later one.
    return same("result", client.waitforDevice(client.getTempSocket(), kSerial.c_str(), 0), S_OK);
  };
  return svc;
}

// ---- shell sessions ----

const std::string kCommand = "echo hi";
const std::string kOutput = "hello from the device\n";  // 22 bytes

fault::Leg transportLeg(bool underTest = true) {
  fault::Leg leg{ddms_test::transportRequest(kSerial), "OKAY"};
  leg.underTest = underTest;
  return leg;
}

// What a collecting member must leave: a refused or cut preamble leaves
// buffer and count as they were; once the output loop runs, the call
// succeeds with whatever arrived (wrapping for the flow member).
struct Collecting {
  int transport;  // index of the transport leg, or -1
  int status;     // index of the shell status leg
  int output;     // index of the output leg
  int capacity;
  bool wrap;
};

std::string checkCollecting(const Fault& f, const Collecting& c, long r, int count, const std::string& buffer) {
  const std::string untouched(kBufferSize, '#');
  long want = S_OK;
  std::string arrived = kOutput;
  if (f.kind != Kind::Intact) {
    if (c.transport >= 0 && f.at(0, static_cast<size_t>(c.transport)))
      want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    if (f.at(0, static_cast<size_t>(c.status))) want = f.kind == Kind::Garbage ? E_INVALIDARG : ddms::kTransportFailure;
    if (f.at(0, static_cast<size_t>(c.output))) {
      if (f.kind == Kind::Close || f.kind == Kind::Silent) arrived = kOutput.substr(0, f.offset);
      if (f.kind == Kind::Garbage) arrived = f.replaced;
    }
  }
  if (want != S_OK) return same("result", r, want) + same("count", count, c.capacity) + sameBytes("buffer", buffer, untouched);
  std::string wantBuffer = untouched;
  int wantCount = static_cast<int>(arrived.size());
  if (c.wrap && wantCount >= c.capacity) {
    wantCount %= c.capacity;
    wantBuffer.replace(0, static_cast<size_t>(c.capacity), std::string(static_cast<size_t>(c.capacity), '\0'));
    wantBuffer.replace(0, static_cast<size_t>(wantCount), arrived.substr(arrived.size() - static_cast<size_t>(wantCount)));
  } else {
    if (wantCount > c.capacity) wantCount = c.capacity;
    wantBuffer.replace(0, static_cast<size_t>(wantCount), arrived.substr(0, static_cast<size_t>(wantCount)));
  }
  return same("result", r, S_OK) + same("count", count, wantCount) + sameBytes("buffer", buffer, wantBuffer);
}

// The members that connect, switch and collect; `silentOutput` is the
// failure limit of the member's output loop.
fault::Service collectingShell(const std::string& name, int silentOutput, bool wrap, int capacity,
                               long (*call)(Cddms&, SOCKET, char*, int*), const std::string& command = kCommand) {
  fault::Service svc;
  svc.name = name;
  fault::Leg output{"", wrap ? kOutput + kOutput + kOutput : kOutput, silentOutput};
  svc.conversation = {{transportLeg(), {frame("shell:" + command), "OKAY"}, output}};
  svc.run = [call, capacity, wrap](Cddms& client, uint16_t, const Fault& f) {
    char buffer[kBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    int count = capacity;
    SOCKET s = client.getTempSocket();
    const long r = call(client, s, buffer, &count);
    client.closeTempSocket(s);
    std::string why = checkCollecting(f, {0, 1, 2, capacity, wrap}, r, count, std::string(buffer, sizeof buffer));
    return why;
  };
  if (wrap) {
    // The flow member's output is three times kOutput (66 bytes) into 64.
    svc.run = [call, capacity](Cddms& client, uint16_t, const Fault& f) {
      char buffer[kBufferSize];
      std::memset(buffer, '#', sizeof buffer);
      int count = capacity;
      SOCKET s = client.getTempSocket();
      const long r = call(client, s, buffer, &count);
      client.closeTempSocket(s);
      Fault g = f;
      // Checked against the tripled output: the oracle reads kOutput, so
      // compare through a copy of the fault with the bytes that arrived.
      const std::string all = kOutput + kOutput + kOutput;
      if (g.at(0, 2) && (g.kind == Kind::Close || g.kind == Kind::Silent)) {
        g.kind = Kind::Garbage;
        g.replaced = all.substr(0, f.offset);
      } else if (g.kind == Kind::Intact || (g.at(0, 2) && g.kind == Kind::OneByte)) {
        g = Fault{Kind::Garbage, 0, 2, 0, all};
      }
      return checkCollecting(g, {0, 1, 2, capacity, true}, r, count, std::string(buffer, sizeof buffer));
    };
  }
  return svc;
}

fault::Service shellBufferForm() {
  return collectingShell("shellExcute", 5, false, 64, [](Cddms& c, SOCKET s, char* b, int* n) {
    return c.shellExcute(s, kSerial.c_str(), b, n, kCommand.c_str(), 5500);
  });
}

fault::Service shellInTime() {
  return collectingShell("shellExcuteInTime", 2, false, 64, [](Cddms& c, SOCKET s, char* b, int* n) {
    return c.shellExcuteInTime(s, kSerial.c_str(), b, n, kCommand.c_str(), 5500, 5500);
  });
}

fault::Service shellInTimeFlow() {
  return collectingShell("shellExcuteInTimeFlow", 1, true, 64, [](Cddms& c, SOCKET s, char* b, int* n) {
    return c.shellExcuteInTimeFlow(s, kSerial.c_str(), b, n, kCommand.c_str(), 5500, 0);
  });
}

// On a connection the caller prepared (connected, time-outs, switched).
fault::Service shellNoConnect() {
  fault::Service svc;
  svc.name = "shellExcuteNoConnect";
  svc.conversation = {{transportLeg(false), {frame("shell:" + kCommand), "OKAY"}, {"", kOutput, 5}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    char buffer[kBufferSize];
    std::memset(buffer, '#', sizeof buffer);
    int count = 64;
    SOCKET s = client.getTempSocket();
    std::string why;
    if (ddms::openService(client, s, kSerial.c_str(), 5500) != S_OK) why = "preparing the connection failed; ";
    const long r = client.shellExcuteNoConnect(s, nullptr, buffer, &count, kCommand.c_str(), 0);
    client.closeTempSocket(s);
    return why + checkCollecting(f, {-1, 1, 2, 64, false}, r, count, std::string(buffer, sizeof buffer));
  };
  return svc;
}

// The stream form stops at the status; the output stays on the socket.
fault::Service shellStreamForm() {
  fault::Service svc;
  svc.name = "shellExcute (stream)";
  svc.conversation = {{transportLeg(), {frame("shell:" + kCommand), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.shellExcute(s, kSerial.c_str(), kCommand.c_str(), 5500, 5500, 5500);
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.at(0, 0)) want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    if (f.at(0, 1)) want = f.kind == Kind::Garbage ? E_INVALIDARG : ddms::kTransportFailure;
    return same("result", r, want);
  };
  return svc;
}

// The private member records a transport failure in the object.
fault::Service shellNoStatusRecord() {
  fault::Service svc;
  svc.name = "_shellExcute";
  svc.conversation = {{transportLeg(false), {frame("shell:" + kCommand), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    std::string why;
    if (ddms::openService(client, s, kSerial.c_str(), 5500) != S_OK) why = "preparing the connection failed; ";
    const long r = CddmsTestPeer::shellNoStatusCheck(client, s, kSerial.c_str(), kCommand.c_str());
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.kind == Kind::Garbage) want = E_INVALIDARG;
    else if (f.kind != Kind::Intact) want = ddms::kTransportFailure;
    return why + same("result", r, want) +
           same("last error", client.getLastError(), want == ddms::kTransportFailure ? want : S_OK);
  };
  return svc;
}

// ---- reboot, backup, restore ----

// reboot reads no status: only the device switch can fail it.
fault::Service rebootPlain() {
  fault::Service svc;
  svc.name = "reboot";
  svc.conversation = {{transportLeg(), {frame("reboot:"), ""}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.reboot(s, kSerial.c_str(), 5500);
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.kind != Kind::Intact) want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    return same("result", r, want);
  };
  return svc;
}

// The waiting member reads and discards what follows: whatever the peer
// does then, the call succeeds once the budget's three receives are spent.
fault::Service rebootWaiting() {
  fault::Service svc;
  svc.name = "rebootToInTime";
  svc.conversation = {{transportLeg(), {frame("reboot:bootloader"), "OKAY", 3}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.rebootToInTime(s, kSerial.c_str(), "bootloader", 5500, 16500);
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.at(0, 0)) want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    return same("result", r, want);
  };
  return svc;
}

fault::Service backupService() {
  fault::Service svc;
  svc.name = "backup";
  svc.conversation = {{transportLeg(), {frame("backup:-apk:-nosystem:p1:p2"), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    const char* names[] = {"p1", "p2"};
    SOCKET s = client.getTempSocket();
    const long r = client.backup(s, kSerial.c_str(), 1, 0, 2, 2, names);
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.kind != Kind::Intact) want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    return same("result", r, want);
  };
  return svc;
}

fault::Service restoreService() {
  fault::Service svc;
  svc.name = "restore";
  svc.conversation = {{transportLeg(), {frame("restore:"), "OKAY"}}};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    SOCKET s = client.getTempSocket();
    const long r = client.restore(s, kSerial.c_str());
    client.closeTempSocket(s);
    long want = S_OK;
    if (f.kind != Kind::Intact) want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
    return same("result", r, want);
  };
  return svc;
}


// ---- files: push, package-manager commands, installation ----

const std::string kContent = ddms_test::binaryContent(100);
const std::string kDevicePath = "/data/local/tmp/f.bin";
const std::string kRefusal = "Permission denied";  // 17 bytes

const ddms_test::LocalFile& localFile() {
  static ddms_test::LocalFile file(kContent);
  return file;
}

fault::Connection pushConnection(const std::vector<fault::Leg>& replies) {
  fault::Connection conn{transportLeg(), {frame("sync:"), "OKAY"}};
  for (size_t i = 0; i < replies.size(); ++i) {
    fault::Leg leg = replies[i];
    if (i == 0) {
      // The records, then the DONE record with its time.
      leg.expect = ddms_test::sendRecord(kDevicePath) + ddms_test::dataRecords(kContent) + "DONE";
      leg.skipBytes = 4;
    }
    conn.push_back(leg);
  }
  return conn;
}

struct PushOutcome {
  long result;
  int messageLength;
  std::string message;
};

PushOutcome callPush(Cddms& client, const std::wstring& devicePath, int capacity) {
  PushOutcome o{0, capacity, std::string(kBufferSize, '#')};
  SOCKET s = client.getTempSocket();
  o.result = client.push(s, kSerial.c_str(), localFile().wide(), devicePath.c_str(), &o.message[0], &o.messageLength);
  client.closeTempSocket(s);
  return o;
}

// The preamble's legs 0 (transport) and 1 ("sync:") of a push.
bool pushPreambleFault(const Fault& f, long* want) {
  if (f.at(0, 0)) *want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
  else if (f.at(0, 1)) *want = f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure;
  else return false;
  return true;
}

// The verdict of the 8 reply bytes that arrived (`got` of `bytes`).
PushOutcome replyVerdict(const std::string& bytes, size_t got, int capacity, const std::string& text) {
  const std::string untouched(kBufferSize, '#');
  if (got < 4) return {ddms::kTransportFailure, capacity, untouched};
  if (bytes.compare(0, 4, "OKAY") == 0) return {S_OK, capacity, untouched};
  if (bytes.compare(0, 4, "FAIL") == 0 && got == 8) {
    const int32_t m = static_cast<int32_t>(ddms_test::readLe32(bytes, 4));
    if (m <= 0 || capacity <= 0) return {E_FAIL, 0, untouched};  // no text: a length of 0
    const size_t n = std::min<size_t>({static_cast<size_t>(m), static_cast<size_t>(capacity), text.size()});
    std::string message = untouched;
    message.replace(0, n, text.substr(0, n));
    return {E_FAIL, static_cast<int>(n), message};
  }
  return {E_FAIL, 0, untouched};
}

std::string comparePush(const PushOutcome& o, const PushOutcome& want) {
  return same("result", o.result, want.result) + same("message length", o.messageLength, want.messageLength) +
         sameBytes("message", o.message, want.message);
}

fault::Service pushStored() {
  fault::Service svc;
  svc.name = "push (stored)";
  svc.conversation = {pushConnection({{"", std::string("OKAY") + std::string(4, '\0')}})};
  svc.conversation[0].back().garbage = {"FAIL" + ddms_test::le32(0), "OKAY" + ddms_test::le32(0xFFFFFFFFu)};
  svc.run = [](Cddms& client, uint16_t, const Fault& f) {
    const PushOutcome o = callPush(client, ddms_test::widen(kDevicePath), 64);
    PushOutcome want{S_OK, 64, std::string(kBufferSize, '#')};
    long code;
    const std::string reply = "OKAY" + std::string(4, '\0');
    if (pushPreambleFault(f, &code)) want.result = code;
    else if (f.at(0, 2)) {
      switch (f.kind) {
        case Kind::Close:
        case Kind::Silent: want = replyVerdict(reply, f.offset, 64, ""); break;
        case Kind::OneByte: want = replyVerdict(reply, 3, 64, ""); break;  // three receives
        case Kind::Garbage: want = replyVerdict(f.replaced, 8, 64, ""); break;
        case Kind::Intact: break;
      }
    }
    return comparePush(o, want);
  };
  return svc;
}

// A refused file: "FAIL", the text's length, the text in one receive.
fault::Service pushRefused() {
  fault::Service svc;
  svc.name = "push (refused)";
  const std::string head = "FAIL" + ddms_test::le32(static_cast<uint32_t>(kRefusal.size()));
  svc.conversation = {pushConnection({{"", head}, {"", kRefusal, 1}})};
  svc.conversation[0][2].garbage = {"FAIL" + ddms_test::le32(0xFFFFFFFFu), "FAIL" + ddms_test::le32(0),
                                    "FAIL" + ddms_test::le32(0x7FFFFFFF), "FAIL" + ddms_test::le32(5),
                                    "FAIL" + ddms_test::le32(0x80000000u)};
  svc.run = [head](Cddms& client, uint16_t, const Fault& f) {
    const int capacity = 64;
    const PushOutcome o = callPush(client, ddms_test::widen(kDevicePath), capacity);
    PushOutcome want = replyVerdict(head, 8, capacity, kRefusal);
    long code;
    if (pushPreambleFault(f, &code)) {
      want = {code, capacity, std::string(kBufferSize, '#')};
    } else if (f.at(0, 2)) {
      switch (f.kind) {
        case Kind::Close:
        case Kind::Silent: want = replyVerdict(head, f.offset, capacity, ""); break;
        case Kind::OneByte: want = replyVerdict(head, 3, capacity, ""); break;
        case Kind::Garbage: want = replyVerdict(f.replaced, 8, capacity, kRefusal); break;
        case Kind::Intact: break;
      }
    } else if (f.at(0, 3)) {
      // One receive for the text: what it delivers, 0 at the end of the
      // stream, -1 when it times out.
      std::string text = kRefusal;
      if (f.kind == Kind::Close || f.kind == Kind::Silent) text = kRefusal.substr(0, f.offset);
      if (f.kind == Kind::OneByte) text = kRefusal.substr(0, 1);
      if (f.kind == Kind::Garbage) text = f.replaced;
      want = replyVerdict(head, 8, capacity, text);
      if (text.empty()) want.messageLength = f.kind == Kind::Silent ? -1 : 0;
    }
    return comparePush(o, want);
  };
  return svc;
}

fault::Service installFromTheDevice() {
  return collectingShell("installFromDevice", 2, false, 64, [](Cddms& c, SOCKET s, char* b, int* n) {
    return c.installFromDevice(s, kSerial.c_str(), "/data/local/tmp/a.apk", b, n, 0, 1, 5500);
  }, "pm install -r -f \"/data/local/tmp/a.apk\"");
}

fault::Service uninstallPackage() {
  return collectingShell("uninstall", 2, false, 64, [](Cddms& c, SOCKET s, char* b, int* n) {
    return c.uninstall(s, kSerial.c_str(), "com.example.app", b, n, 1, 5500);
  }, "pm uninstall -k com.example.app");
}

// The installation from the host: the first copy on the caller's push
// socket, the package manager on the shell socket, the removal on the
// removal socket. The staging path carries the call's time, so the
// requests that name it are read by length.
// The length of every staging path this century: time, process id, call.
const std::string kStaged = "/data/local/tmp/zt_1234567890_0000abcd_00000001.apk";
const std::string kInstallOutput = "Success\n";

fault::Service installFromTheHost() {
  fault::Service svc;
  svc.name = "install";
  fault::Connection staging{transportLeg(), {frame("sync:"), "OKAY"}};
  fault::Leg reply{"", "OKAY" + std::string(4, '\0')};
  reply.skipBytes = 8 + kStaged.size() + 4 + ddms_test::dataRecordsSize(kContent.size()) + 8;
  staging.push_back(reply);
  fault::Leg pm{"", "OKAY"};
  pm.skipBytes = frame("shell:pm install -r  \"" + kStaged + "\"").size();
  fault::Leg removal{"", "OKAY"};
  removal.skipBytes = frame("shell:rm " + kStaged).size();
  svc.conversation = {staging,
                      {transportLeg(), pm, {"", kInstallOutput, 2}},
                      {transportLeg(), removal, {"", "", 5}}};
  // What the call must leave: result, output length and output text.
  struct Want {
    long result;
    int length;
    std::string text;  // "" = the copy failure text, checked by its shape
  };
  auto expected = [](const Fault& f) -> Want {
    const int c = 128;
    if (f.kind == Kind::Intact || f.conn == 2) return {S_OK, 8, kInstallOutput};
    if (f.conn == 0) {
      long code;
      PushOutcome push{S_OK, c, ""};
      if (pushPreambleFault(f, &code)) push.result = code;
      else if (f.kind == Kind::Close || f.kind == Kind::Silent) push = replyVerdict("OKAY", f.offset, c, "");
      else if (f.kind == Kind::OneByte) push = replyVerdict("OKAY", 3, c, "");
      else if (f.kind == Kind::Garbage) push = replyVerdict(f.replaced, 8, c, "");
      if (push.result >= 0) return {S_OK, 8, kInstallOutput};
      // No failure text (the output was empty): no retry, and the copy
      // failure text.
      return {push.result, -1, ""};
    }
    // conn 1: the package manager's shell.
    if (f.leg == 0) return {f.kind == Kind::Garbage ? E_ACCESSDENIED : ddms::kTransportFailure, 17, "pm install failed"};
    if (f.leg == 1) return {f.kind == Kind::Garbage ? E_INVALIDARG : ddms::kTransportFailure, 17, "pm install failed"};
    std::string out = kInstallOutput;
    if (f.kind == Kind::Close || f.kind == Kind::Silent) out = kInstallOutput.substr(0, f.offset);
    if (f.kind == Kind::Garbage) out = f.replaced;
    return {S_OK, static_cast<int>(out.size()), out};
  };
  svc.continuesAfter = [expected](const Fault& f) {
    const Want w = expected(f);
    return f.conn == 0 ? w.result >= 0 : (f.conn == 1 && f.leg == 2);
  };
  svc.run = [expected](Cddms& client, uint16_t, const Fault& f) {
    char output[kBufferSize];
    std::memset(output, 0, sizeof output);  // no failure text before the call
    int length = 128;
    SOCKET push = client.getTempSocket(), shell = client.getTempSocket(), removal = client.getTempSocket();
    const long r = client.install(push, shell, removal, kSerial.c_str(), localFile().wide(), output, &length, 0, 0, 5500);
    client.closeTempSocket(push);
    client.closeTempSocket(shell);
    client.closeTempSocket(removal);
    const Want w = expected(f);
    std::string why = same("result", r, w.result);
    if (w.length >= 0) {
      why += same("output length", length, w.length) + sameBytes("output", std::string(output, static_cast<size_t>(length > 0 ? length : 0)), w.text);
    } else {
      const std::string got(output, static_cast<size_t>(length > 0 ? length : 0));
      if (got.rfind("failed to copy[ /data/local/tmp/zt_", 0) != 0 || got.size() < 8 ||
          got.compare(got.size() - 8, 8, ".apk ] !") != 0)
        why += "output \"" + ddms_test::escape(got) + "\", want the copy failure text; ";
    }
    // Past the output length the buffer holds what it held: zeros.
    for (size_t i = static_cast<size_t>(length > 0 ? length : 0); i < sizeof output; ++i)
      if (output[i] != '\0' && !(w.length < 0 && i == static_cast<size_t>(length))) {
        why += "bytes stored past the output; ";
        break;
      }
    return why;
  };
  return svc;
}

// ---- the table: one test per service, and one for every silent peer ----

using Factory = fault::Service (*)();
const Factory kServices[] = {
    listingOnTheCallersSocket, listingOnTheObjectsSocket, flatListing, switchToTheDevice, forwarding,
    hostCommand, waitForTheDevice, shellBufferForm, shellInTime, shellInTimeFlow, shellNoConnect,
    shellStreamForm, shellNoStatusRecord, rebootPlain, rebootWaiting, backupService, restoreService,
    pushStored, pushRefused, installFromTheDevice, uninstallPackage, installFromTheHost,
};

#define DDMS_FAULT_TEST(Name, factory)                                          \
  TEST_F(FaultMatrix, Name) {                                                   \
    fault::Service svc = factory();                                             \
    runAndReport({svc}, fault::Which::Quick, svc.name);                         \
  }

DDMS_FAULT_TEST(ListingOnTheCallersSocket, listingOnTheCallersSocket)
DDMS_FAULT_TEST(ListingOnTheObjectsSocket, listingOnTheObjectsSocket)
DDMS_FAULT_TEST(FlatListing, flatListing)
DDMS_FAULT_TEST(SwitchToTheDevice, switchToTheDevice)
DDMS_FAULT_TEST(Forwarding, forwarding)
DDMS_FAULT_TEST(HostCommand, hostCommand)
DDMS_FAULT_TEST(WaitForTheDevice, waitForTheDevice)
DDMS_FAULT_TEST(ShellBufferForm, shellBufferForm)
DDMS_FAULT_TEST(ShellInTime, shellInTime)
DDMS_FAULT_TEST(ShellInTimeFlow, shellInTimeFlow)
DDMS_FAULT_TEST(ShellNoConnect, shellNoConnect)
DDMS_FAULT_TEST(ShellStreamForm, shellStreamForm)
DDMS_FAULT_TEST(ShellNoStatusRecord, shellNoStatusRecord)
DDMS_FAULT_TEST(Reboot, rebootPlain)
DDMS_FAULT_TEST(RebootWaiting, rebootWaiting)
DDMS_FAULT_TEST(Backup, backupService)
DDMS_FAULT_TEST(Restore, restoreService)
DDMS_FAULT_TEST(PushStored, pushStored)
DDMS_FAULT_TEST(PushRefused, pushRefused)
DDMS_FAULT_TEST(InstallFromTheDevice, installFromTheDevice)
DDMS_FAULT_TEST(Uninstall, uninstallPackage)
DDMS_FAULT_TEST(InstallFromTheHost, installFromTheHost)

// Silence costs whole receive time-outs (5500 ms each): every service's
// silent cases run at once, each on a thread of its own.
TEST_F(FaultMatrix, SilentPeersOfEveryService) {
  std::vector<fault::Service> services;
  for (Factory make : kServices) services.push_back(make());
  runAndReport(services, fault::Which::Silent, "silent peers, every service");
}

}  // namespace
