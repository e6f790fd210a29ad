// Backup and restore: the request texts, the limits, and a connection left
// open after the status.
#include <string>
#include <vector>

#include "core/wire.h"
#include "unit_fixture.h"

using namespace ddms_test;

class BackupTest : public ScriptedTest {};

TEST_F(BackupTest, RequestTexts) {
  const char* p1p2[] = {"p1", "p2"};
  const char* p1[] = {"p1"};
  const char* gap[] = {"p1", nullptr, "p3"};
  const char* all[] = {"-all", "com.example.app_2"};
  struct {
    unsigned char apk, shared;
    int systemMode, count;
    const char* const* names;
    std::string text;
  } cases[] = {
      {1, 0, 2, 2, p1p2, "backup:-apk:-nosystem:p1:p2"},
      {0, 0, 0, 1, p1, "backup:p1"},
      {0, 0, 1, 1, p1, "backup:-system:p1"},
      {0, 0, 3, 1, p1, "backup:p1"},
      {0, 0, -1, 1, p1, "backup:p1"},
      {1, 1, 1, 2, p1p2, "backup:-apk:-shared:-system:p1:p2"},
      {0, 2, 0, 1, p1p2, "backup:-shared:p1"},
      {0, 0, 0, 3, gap, "backup:p1"},
      {1, 0, 0, 2, all, "backup:-apk:-all:com.example.app_2"},
  };
  EXPECT_EQ(lengthPrefixed(cases[0].text), "001bbackup:-apk:-nosystem:p1:p2");
  for (auto& c : cases) {
    server.add(onDevice("S").expect(lengthPrefixed(c.text)).reply("OKAY").close());
    EXPECT_EQ(client.backup(fresh(), "S", c.apk, c.shared, c.systemMode, c.count, c.names), S_OK) << c.text;
    EXPECT_TRUE(server.waitDone());
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(BackupTest, ArgumentsAreCheckedBeforeAnyTraffic) {
  const char* one[] = {"p1"};
  const char* firstNull[] = {nullptr, "p2"};
  EXPECT_EQ(client.backup(INVALID_SOCKET, "S", 0, 0, 0, 1, one), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), nullptr, 0, 0, 0, 1, one), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 0, one), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, -1, one), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 129, one), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 1, nullptr), E_INVALIDARG);
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 2, firstNull), E_INVALIDARG);
  // The device runs the names through its shell, ":" turned into blanks.
  for (const char* bad : {"x;touch /data/local/tmp/p", "$(reboot)", "`id`", "a b", "app:-shared", ":", "a\nb", "'q'"}) {
    const char* names[] = {"p1", bad};
    EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 2, names), E_INVALIDARG) << bad;
  }
  EXPECT_EQ(client.restore(INVALID_SOCKET, "S"), E_INVALIDARG);
  EXPECT_EQ(client.restore(fresh(), nullptr), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(BackupTest, Limits) {
  // 128 names are accepted.
  std::vector<const char*> names(128, "n");
  std::string text = "backup:n";
  for (int i = 1; i < 128; ++i) text += ":n";
  server.add(onDevice("S").expect(lengthPrefixed(text)).reply("OKAY").close());
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 128, names.data()), S_OK);
  expectServerDone();

  // A text of 16379 characters is sent; one more character, or a name that
  // overflows the text buffer itself, is refused after the switch.
  const std::string longest(16379 - 7, 'x');
  const char* longestName[] = {longest.c_str()};
  server.add(onDevice("S").expect(lengthPrefixed("backup:" + longest)).reply("OKAY").close());
  EXPECT_EQ(client.backup(fresh(), "S", 0, 0, 0, 1, longestName), S_OK);
  expectServerDone();
  const std::string oneMore(16380 - 7, 'x');
  const std::string huge(40000, 'x');
  const char* tooLong[][2] = {{oneMore.c_str(), nullptr}, {huge.c_str(), nullptr}, {longest.c_str(), "y"}};
  for (auto& names2 : tooLong) {
    server.add(onDevice("S").drain(2000));
    SOCKET s = handedOver();
    EXPECT_EQ(client.backup(s, "S", 0, 0, 0, 2, names2), E_INVALIDARG);
    client.closeTempSocket(s);
    EXPECT_TRUE(server.waitDone());
    EXPECT_EQ(server.received().back(), transportRequest("S"));
  }
  EXPECT_EQ(server.errors(), "");
}

TEST_F(BackupTest, VerdictsAndTheConnectionAfterwards) {
  const char* one[] = {"p1"};
  struct {
    bool restore;
    std::string reply;
    int32_t result;
  } cases[] = {
      {false,
       "OKAY"
       "stream",
       S_OK},
      {true,
       "OKAY"
       "stream",
       S_OK},
      {false, "FAIL0004nope", E_ACCESSDENIED},
      {true, "FAIL0004nope", E_ACCESSDENIED},
      {false, "OK", DDMS_E_TRANSPORT},
      {true, "OK", DDMS_E_TRANSPORT},
  };
  for (auto& c : cases) {
    const std::string request = c.restore ? "0008restore:" : "0009backup:p1";
    server.add(onDevice("S").expect(request).reply(c.reply).close());
    SOCKET s = fresh();
    EXPECT_EQ(c.restore ? client.restore(s, "S") : client.backup(s, "S", 0, 0, 0, 1, one), c.result) << request;
    // Nothing after the status is read: on success it is the caller's.
    if (c.result == S_OK) {
      EXPECT_EQ(restOfStream(s), "stream");
    } else if (c.result == E_ACCESSDENIED) {
      EXPECT_EQ(restOfStream(s), "0004nope");
    }
    EXPECT_TRUE(server.waitDone());
  }
  server.add(Script().expect(transportRequest("X")).reply("FAIL0000").close());
  EXPECT_EQ(client.restore(fresh(), "X"), E_ACCESSDENIED);
  EXPECT_EQ(client.getLastError(), S_OK);
  expectServerDone();
}
