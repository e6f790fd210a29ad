// Reboot: the request goes out and no status is read; the waiting members
// read at most eight bytes and discard them.
#include <string>

#include "core/wire.h"
#include "unit_fixture.h"

using namespace ddms_test;

class RebootTest : public ScriptedTest {};

TEST_F(RebootTest, RequestIsSentAndNothingIsRead) {
  struct {
    const char* mode;  // nullptr: reboot
    std::string request;
  } cases[] = {
      {nullptr, "0007reboot:"},
      {"bootloader", "0011reboot:bootloader"},
      {"", "0007reboot:"},
      {"100%s", lengthPrefixed("reboot:100%s")},
  };
  for (auto& c : cases) {
    // The server refuses: the plain members never look.
    server.add(onDevice("S").expect(c.request).reply("FAIL0004nope").close());
    SOCKET s = fresh();
    EXPECT_EQ(c.mode ? client.rebootTo(s, "S", c.mode, 5500) : client.reboot(s, "S", 5500), S_OK) << c.request;
    EXPECT_EQ(restOfStream(s), "FAIL0004nope");
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(RebootTest, LongestModeIsSentAndALongerOneIsNot) {
  const std::string longest(244, 'm');
  server.add(onDevice("S").expect(lengthPrefixed("reboot:" + longest)).close());
  EXPECT_EQ(client.rebootTo(fresh(), "S", longest.c_str(), 5500), S_OK);
  expectServerDone();
  const std::string tooLong(245, 'm');
  for (bool waiting : {false, true}) {
    server.add(onDevice("S").drain(2000));
    SOCKET s = handedOver();
    EXPECT_EQ(waiting ? client.rebootToInTime(s, "S", tooLong.c_str(), 5500, 16500)
                      : client.rebootTo(s, "S", tooLong.c_str(), 5500),
              E_INVALIDARG);
    client.closeTempSocket(s);
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.received().back(), transportRequest("S"));
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(RebootTest, ArgumentsAreCheckedBeforeAnyTraffic) {
  EXPECT_EQ(client.reboot(INVALID_SOCKET, "S", 5500), E_INVALIDARG);
  EXPECT_EQ(client.reboot(fresh(), nullptr, 5500), E_INVALIDARG);
  EXPECT_EQ(client.rebootInTime(INVALID_SOCKET, "S", 5500, 0), E_INVALIDARG);
  EXPECT_EQ(client.rebootInTime(fresh(), nullptr, 5500, 0), E_INVALIDARG);
  EXPECT_EQ(client.rebootTo(INVALID_SOCKET, "S", "m", 5500), E_INVALIDARG);
  EXPECT_EQ(client.rebootTo(fresh(), nullptr, "m", 5500), E_INVALIDARG);
  EXPECT_EQ(client.rebootTo(fresh(), "S", nullptr, 5500), E_INVALIDARG);
  EXPECT_EQ(client.rebootToInTime(INVALID_SOCKET, "S", "m", 5500, 0), E_INVALIDARG);
  EXPECT_EQ(client.rebootToInTime(fresh(), nullptr, "m", 5500, 0), E_INVALIDARG);
  EXPECT_EQ(client.rebootToInTime(fresh(), "S", nullptr, 5500, 0), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(RebootTest, WaitingMembersDiscardAtMostEightBytes) {
  struct {
    const char* mode;
    int budget;
    std::string left;  // of "FAIL0004nope" after the call
  } cases[] = {
      {nullptr, 16500, "nope"},
      {"recovery", 16500, "nope"},
      {nullptr, -5555, "FAIL0004nope"},  // no receive at all
      {"recovery", -5555, "FAIL0004nope"},
  };
  for (auto& c : cases) {
    const std::string request = c.mode ? lengthPrefixed(std::string("reboot:") + c.mode) : "0007reboot:";
    server.add(onDevice("S").expect(request).reply("FAIL0004nope").close());
    SOCKET s = fresh();
    EXPECT_EQ(
        c.mode ? client.rebootToInTime(s, "S", c.mode, 5500, c.budget) : client.rebootInTime(s, "S", 5500, c.budget),
        S_OK);
    EXPECT_EQ(restOfStream(s), c.left) << request << " " << c.budget;
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(RebootTest, FailedSwitchEndsTheCallWithoutWaiting) {
  for (bool mode : {false, true}) {
    // The server stays silent after the refusal: a wait would read "tail".
    server.add(Script()
                   .expect(transportRequest("X"))
                   .reply("FAIL0009not found"
                          "tail")
                   .holdOpen(3000));
    SOCKET s = handedOver();
    EXPECT_EQ(mode ? client.rebootToInTime(s, "X", "m", 5500, 16500) : client.rebootInTime(s, "X", 5500, 16500),
              E_ACCESSDENIED);
    char b[32];
    EXPECT_EQ(ddms::readFully(17, s, b, 0), 17);  // "0009not foundtail" is all still there
    client.closeTempSocket(s);
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}
