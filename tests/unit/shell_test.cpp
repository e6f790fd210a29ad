// Shell sessions: the request, its verdict, and the output loops' ends.

#include <cstring>
#include <string>

#include "core/wire.h"
#include "unit_fixture.h"

using namespace ddms_test;

namespace {

std::string shellRequest(const std::string& command) { return lengthPrefixed("shell:" + command); }

// A device script: switch to S, expect the shell request, answer OKAY and
// send `output`, then close.
Script shellSession(const std::string& command, const std::string& output) {
  return Script().expect(transportRequest("S")).reply("OKAY").expect(shellRequest(command)).reply("OKAY" + output);
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

int timeOutMs(SOCKET s, bool receive) {
  return receive ? ddms_test::net::receiveTimeOutMs(s) : ddms_test::net::sendTimeOutMs(s);
}

}  // namespace

class ShellTest : public ScriptedTest {
 protected:
  enum Form { Buffer, InTime, Flow };
  static constexpr Form kForms[] = {Buffer, InTime, Flow};
  static const char* name(Form f) { return f == Buffer ? "shellExcute" : f == InTime ? "shellExcuteInTime" : "Flow"; }

  long collect(Form f, SOCKET s, const char* serial, char* out, int* capacity, const char* command,
               int budget = 16500) {
    switch (f) {
      case Buffer:
        return client.shellExcute(s, serial, out, capacity, command, 5500);
      case InTime:
        return client.shellExcuteInTime(s, serial, out, capacity, command, 5500, budget);
      case Flow:
        return client.shellExcuteInTimeFlow(s, serial, out, capacity, command, 5500, budget);
    }
    return E_FAIL;
  }
  // A socket connected to the scripted server with the given receive time-out.
  SOCKET connected(int readTimeOut) { return connected(fresh(), readTimeOut); }
  SOCKET connected(SOCKET s, int readTimeOut) {
    EXPECT_EQ(CddmsTestPeer::connectToADB(client, s, 5500), S_OK);
    client.setSocketReadTimeOut(s, readTimeOut);
    return s;
  }
  void fill() { std::memset(out, '#', sizeof out); }
  char out[8192];
};

constexpr ShellTest::Form ShellTest::kForms[];

TEST_F(ShellTest, CollectsOutputAsItArrivesWithoutATerminator) {
  const std::string output = pattern(100);
  for (Form f : kForms) {
    fill();
    server.add(shellSession("echo 100%s", output).close());
    int capacity = 4096;
    EXPECT_EQ(collect(f, fresh(), "S", out, &capacity, "echo 100%s"), S_OK) << name(f);
    EXPECT_EQ(capacity, 100) << name(f);
    EXPECT_EQ(std::string(out, 100), output);
    EXPECT_EQ(out[100], '#');
    expectServerDone();
  }
}

TEST_F(ShellTest, OutputBeyondAFullBufferStaysOnTheSocket) {
  const std::string output = pattern(3000);  // several receives of at most 1024
  for (Form f : {Buffer, InTime}) {
    fill();
    server.add(shellSession("cat big", output).close());
    SOCKET s = fresh();
    int capacity = 2500;
    EXPECT_EQ(collect(f, s, "S", out, &capacity, "cat big"), S_OK) << name(f);
    EXPECT_EQ(capacity, 2500);
    EXPECT_EQ(std::string(out, 2500), output.substr(0, 2500));
    EXPECT_EQ(out[2500], '#');
    EXPECT_EQ(restOfStream(s), output.substr(2500));
    expectServerDone();
  }
}

TEST_F(ShellTest, FlowKeepsOnlyTheTail) {
  struct {
    size_t total;
    int count;
    char beyond;  // bytes from the count to the capacity
  } cases[] = {{250, 50, '\0'}, {200, 0, '\0'}, {30, 30, '#'}};
  for (auto& c : cases) {
    fill();
    const std::string output = pattern(c.total);
    // In small pieces, so wrapping happens between receives as well.
    server.add(shellSession("seq", "").reply(output, 37, 1).close());
    int capacity = 100;
    EXPECT_EQ(client.shellExcuteInTimeFlow(fresh(), "S", out, &capacity, "seq", 5500, 16500), S_OK);
    EXPECT_EQ(capacity, c.count) << c.total;
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.count)), output.substr(c.total - static_cast<size_t>(c.count)));
    EXPECT_EQ(std::string(out + c.count, static_cast<size_t>(100 - c.count)),
              std::string(static_cast<size_t>(100 - c.count), c.beyond))
        << c.total;
    EXPECT_EQ(out[100], '#');
    expectServerDone();
  }
}

TEST_F(ShellTest, ArgumentChecksComeBeforeAnyTraffic) {
  int capacity = 64;
  int small = 63;
  struct {
    bool validSocket;
    const char* serial;
    char* output;
    int* capacity;
    const char* command;
  } cases[] = {
      {false, "S", out, &capacity, "ls"}, {true, nullptr, out, &capacity, "ls"}, {true, "S", nullptr, &capacity, "ls"},
      {true, "S", out, nullptr, "ls"},    {true, "S", out, &small, "ls"},        {true, "S", out, &capacity, nullptr},
      {true, "S", out, &capacity, ""},
  };
  for (Form f : kForms)
    for (auto& c : cases)
      EXPECT_EQ(collect(f, c.validSocket ? fresh() : INVALID_SOCKET, c.serial, c.output, c.capacity, c.command),
                E_INVALIDARG)
          << name(f);
  EXPECT_EQ(client.shellExcute(INVALID_SOCKET, "S", "ls", 5500, 5500, 5500), E_INVALIDARG);
  EXPECT_EQ(client.shellExcute(fresh(), nullptr, "ls", 5500, 5500, 5500), E_INVALIDARG);
  EXPECT_EQ(client.shellExcute(fresh(), "S", nullptr, 5500, 5500, 5500), E_INVALIDARG);
  EXPECT_EQ(client.shellExcute(fresh(), "S", "", 5500, 5500, 5500), E_INVALIDARG);
  // The member on a prepared connection refuses only the pointers it would
  // dereference.
  EXPECT_EQ(client.shellExcuteNoConnect(fresh(), "S", nullptr, &capacity, "ls", 0), E_INVALIDARG);
  EXPECT_EQ(client.shellExcuteNoConnect(fresh(), "S", out, nullptr, "ls", 0), E_INVALIDARG);
  EXPECT_EQ(client.shellExcuteNoConnect(fresh(), "S", out, &capacity, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(capacity, 64);
  EXPECT_EQ(small, 63);
}

TEST_F(ShellTest, SmallestCapacityIsAccepted) {
  server.add(shellSession("ls", "x").close());
  int capacity = 64;
  EXPECT_EQ(client.shellExcute(fresh(), "S", out, &capacity, "ls", 5500), S_OK);
  EXPECT_EQ(capacity, 1);
  expectServerDone();
}

TEST_F(ShellTest, LongestCommandIsSentAndALongerOneIsNot) {
  const std::string longest(501, 'c');
  server.add(shellSession(longest, "").close());
  int capacity = 64;
  EXPECT_EQ(client.shellExcute(fresh(), "S", out, &capacity, longest.c_str(), 5500), S_OK);
  expectServerDone();
  const std::string tooLong(502, 'c');
  for (Form f : kForms) {
    server.add(onDevice("S").drain(2000));
    SOCKET s = handedOver();
    fill();
    capacity = 64;
    EXPECT_EQ(collect(f, s, "S", out, &capacity, tooLong.c_str()), E_INVALIDARG) << name(f);
    client.closeTempSocket(s);
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.received().back(), transportRequest("S"));  // switched, shell request not sent
    EXPECT_EQ(capacity, 64);
  }
  server.add(onDevice("S").drain(2000));
  SOCKET s = handedOver();
  EXPECT_EQ(client.shellExcute(s, "S", tooLong.c_str(), 5500, 5500, 5500), E_INVALIDARG);
  client.closeTempSocket(s);
  EXPECT_TRUE(server.waitDone());
  EXPECT_EQ(server.received().back(), transportRequest("S"));
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ShellTest, FailuresLeaveCountAndBufferUntouched) {
  struct {
    Script script;
    int32_t result;
  } cases[] = {
      {Script().expect(transportRequest("S")).reply("FAIL0010device not found").close(), E_ACCESSDENIED},
      {onDevice("S").expect(shellRequest("ls")).reply("FAIL0006closed").close(), E_INVALIDARG},
      {onDevice("S").expect(shellRequest("ls")).reply("OK").close(), DDMS_E_TRANSPORT},
      {onDevice("S")
           .expect(shellRequest("ls"))
           .reply("OKAX"
                  "output")
           .close(),
       E_INVALIDARG},
  };
  for (Form f : kForms) {
    for (auto& c : cases) {
      fill();
      server.add(c.script);
      int capacity = 4096;
      EXPECT_EQ(collect(f, fresh(), "S", out, &capacity, "ls"), c.result) << name(f);
      EXPECT_EQ(capacity, 4096);
      EXPECT_EQ(out[0], '#');
      EXPECT_TRUE(server.waitDone());
    }
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ShellTest, NonTransientErrorEndsTheLoopWithWhatArrived) {
  for (Form f : kForms) {
    server.add(shellSession("ls", "abc").stall(100).reset());
    int capacity = 4096;
    EXPECT_EQ(collect(f, fresh(), "S", out, &capacity, "ls"), S_OK) << name(f);
    EXPECT_EQ(capacity, 3) << name(f);
    EXPECT_EQ(std::string(out, 3), "abc");
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(ShellTest, NoBudgetMeansNoReceive) {
  for (Form f : {InTime, Flow}) {
    fill();
    server.add(shellSession("ls", "abc").drain(2000));
    SOCKET s = handedOver();
    int capacity = 4096;
    EXPECT_EQ(collect(f, s, "S", out, &capacity, "ls", -5500), S_OK) << name(f);
    EXPECT_EQ(capacity, 0);
    EXPECT_EQ(out[0], '#');
    client.closeTempSocket(s);
    expectServerDone();
  }
}

TEST_F(ShellTest, FailureLimitCountsOnlyFailedReceives) {
  // On the caller's connection with a 300 ms receive time-out: four
  // time-outs before "b" are tolerated and a fifth ends the loop, so "c",
  // which a sixth receive would get, is never read.
  server.add(
      Script().expect(shellRequest("ls")).reply("OKAYa").stall(1350).reply("b").stall(500).reply("c").holdOpen(3000));
  SOCKET s = connected(300);
  int capacity = 4096;
  EXPECT_EQ(client.shellExcuteNoConnect(s, nullptr, out, &capacity, "ls", 0), S_OK);
  EXPECT_EQ(capacity, 2);
  EXPECT_EQ(std::string(out, 2), "ab");
}

TEST_F(ShellTest, BudgetBelowOneReceiveTimeOutToleratesOneSilence) {
  // Slow by nature: one receive time-out of 5500 ms has to expire.
  server.add(shellSession("ls", "a").stall(6500).reply("b").holdOpen(2000));
  int capacity = 4096;
  EXPECT_EQ(client.shellExcuteInTime(fresh(), "S", out, &capacity, "ls", 5500, 5499), S_OK);
  EXPECT_EQ(capacity, 1);
  EXPECT_EQ(out[0], 'a');
}

TEST_F(ShellTest, NoConnectTakesAnyCapacityAndSerial) {
  // Capacity 0: the command is sent and nothing is read.
  server.add(Script().expect(shellRequest("ls")).reply("OKAYabc").drain(2000));
  SOCKET s = connected(handedOver(), 5500);
  int capacity = 0;
  EXPECT_EQ(client.shellExcuteNoConnect(s, nullptr, out, &capacity, "ls", 0), S_OK);
  EXPECT_EQ(capacity, 0);
  EXPECT_EQ(ddms::readBytes(s, out, 3), 3);  // the output is still there
  client.closeTempSocket(s);
  // An empty command is sent as the bare "shell:".
  server.add(Script().expect("0006shell:").reply("OKAYxy").close());
  s = connected(5500);
  capacity = 10;
  EXPECT_EQ(client.shellExcuteNoConnect(s, "any", out, &capacity, "", -1), S_OK);
  EXPECT_EQ(std::string(out, static_cast<size_t>(capacity)), "xy");
  // No socket: the send fails.
  EXPECT_EQ(client.shellExcuteNoConnect(INVALID_SOCKET, "S", out, &capacity, "ls", 0), DDMS_E_TRANSPORT);
}

TEST_F(ShellTest, StreamFormLeavesTheOutputOnTheSocket) {
  const std::string output = pattern(5000);
  server.add(shellSession("cat", output).close());
  SOCKET s = fresh();
  EXPECT_EQ(client.shellExcute(s, "S", "cat", 5500, 1200, 0), S_OK);
  // The caller's time-outs, 0 included, go to the socket unchanged.
  EXPECT_EQ(timeOutMs(s, true), 1200);
  EXPECT_EQ(timeOutMs(s, false), 0);
  EXPECT_EQ(restOfStream(s), output);
  expectServerDone();
  server.add(onDevice("S").expect(shellRequest("cat")).reply("FAIL0000").close());
  EXPECT_EQ(client.shellExcute(fresh(), "S", "cat", 5500, 5500, 5500), E_INVALIDARG);
  expectServerDone();
}

TEST_F(ShellTest, PrivateExchangeRecordsOnlyTransportFailures) {
  EXPECT_EQ(CddmsTestPeer::shellNoStatusCheck(client, INVALID_SOCKET, "S", "ls"), E_INVALIDARG);
  EXPECT_EQ(client.getLastError(), S_OK);
  EXPECT_EQ(CddmsTestPeer::shellNoStatusCheck(client, fresh(), "S", "ls"), DDMS_E_TRANSPORT);  // not connected
  EXPECT_EQ(client.getLastError(), DDMS_E_TRANSPORT);

  Cddms other;
  CddmsTestPeer::pointAt(other, server.port());
  server.add(Script().expect(shellRequest("ls")).reply("OKAYout").close());
  SOCKET s = connected(5500);
  EXPECT_EQ(CddmsTestPeer::shellNoStatusCheck(other, s, "S", "ls"), S_OK);
  EXPECT_EQ(restOfStream(s), "out");
  server.add(Script().expect(shellRequest("ls")).reply("FAIL").close());
  EXPECT_EQ(CddmsTestPeer::shellNoStatusCheck(other, connected(5500), "S", "ls"), E_INVALIDARG);
  EXPECT_EQ(other.getLastError(), S_OK);
  expectServerDone();
}
