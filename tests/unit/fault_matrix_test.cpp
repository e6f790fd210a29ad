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

// ---- the table: one test per service, and one for every silent peer ----

using Factory = fault::Service (*)();
const Factory kServices[] = {
    listingOnTheCallersSocket, listingOnTheObjectsSocket, flatListing, switchToTheDevice,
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

// Silence costs whole receive time-outs (5500 ms each): every service's
// silent cases run at once, each on a thread of its own.
TEST_F(FaultMatrix, SilentPeersOfEveryService) {
  std::vector<fault::Service> services;
  for (Factory make : kServices) services.push_back(make());
  runAndReport(services, fault::Which::Silent, "silent peers, every service");
}

}  // namespace
