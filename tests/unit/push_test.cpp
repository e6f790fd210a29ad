// File push: the sync records byte for byte, the device's reply, and the
// failures before and during the transfer.
#include <filesystem>

#include "test_net.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <string>

#include "sync_script.h"
#include "wire/sync.h"

#ifdef _WIN32
#include <comdef.h>  // _com_error
#endif

using namespace ddms_test;

namespace {

constexpr char kPath[] = "/data/local/tmp/x";

long hr(uint32_t code) { return static_cast<int32_t>(code); }

class PushTest : public ScriptedTest {
 protected:
  long push(const LocalFile& file, const wchar_t* devicePath, int* messageLength) {
    return client.push(fresh(), "S", file.wide(), devicePath, message, messageLength);
  }
  void fillMessage() { std::memset(message, '#', sizeof message); }
  // Starts a push of `file` to kPath on another thread, over a socket handed
  // over to the test (close it with closeTempSocket once the push is done).
  std::future<long> pushInBackground(const LocalFile& file, SOCKET* socket) {
    *socket = handedOver();
    return std::async(std::launch::async, [this, &file, s = *socket] {
      const std::wstring devicePath = widen(kPath);
      int messageLength = 16;
      return client.push(s, "S", file.wide(), devicePath.c_str(), message, &messageLength);
    });
  }
  // A device that stalls 300 ms after the SEND record, then takes exactly
  // `content`, DONE and its time, and answers OKAY.
  static Script stalledThenWhole(const std::string& content) {
    return onSync("S").expect(sendRecord(kPath)).stall(300).expect(dataRecords(content)).expect("DONE")
        .expectBytes(4).reply("OKAY").close();
  }
  char message[128];
};

TEST_F(PushTest, RecordsForFilesAroundThePieceSize) {
  const std::wstring devicePath = widen(kPath);
  for (size_t size : {size_t(0), size_t(1), size_t(65528), size_t(65529), size_t(3 * 65528 + 17)}) {
    const std::string content = binaryContent(size, static_cast<uint32_t>(size));
    LocalFile file(content);
    server.add(pushSession("S", kPath, content, std::string("OKAY") + le32(0)).close());
    int messageLength = 77;
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(push(file, devicePath.c_str(), &messageLength), S_OK) << size;
    const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(messageLength, 77);
    expectServerDone();
    const std::string got = server.received().back();
    // The modification time is the moment of the transfer.
    const uint32_t t = readLe32(got, got.size() - 4);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

TEST_F(PushTest, PieceLengthBytes) {
  // 65528 = F8 FF 00 00; 65529 = one full piece and one byte.
  EXPECT_EQ(dataRecords(std::string(65528, 'a')).substr(4, 4), std::string("\xF8\xFF\x00\x00", 4));
  const std::string two = dataRecords(std::string(65529, 'a'));
  EXPECT_EQ(two.substr(8 + 65528, 8), "DATA" + le32(1));
}

TEST_F(PushTest, SendRecordAndDevicePathLimit) {
  char record[512];
  int capacity = 512;
  EXPECT_EQ(ddms::buildSendHeader("/sdcard/a.txt", record, &capacity), 25);  // 13-byte path
  EXPECT_EQ(capacity, 25);
  EXPECT_EQ(std::string(record, 25), "SEND" + le32(17) + "/sdcard/a.txt,436");
  const std::string longest(500, 'p');
  capacity = 512;
  EXPECT_EQ(ddms::buildSendHeader(longest.c_str(), record, &capacity), 512);
  capacity = 512;
  EXPECT_EQ(ddms::buildSendHeader((longest + "p").c_str(), record, &capacity), -1);
  EXPECT_EQ(capacity, 512);
  capacity = 63;
  EXPECT_EQ(ddms::buildSendHeader("/a", record, &capacity), -1);
  EXPECT_EQ(ddms::buildSendHeader(nullptr, record, &capacity), -1);
  EXPECT_EQ(ddms::buildSendHeader("/a", nullptr, &capacity), -1);

  // Through push: a 500-byte path is sent, a 501-byte one is refused after
  // the sync exchange without a byte of the file.
  LocalFile file("content");
  const std::string path500 = "/" + std::string(499, 'p');
  server.add(pushSession("S", path500, "content", "OKAY").close());
  int messageLength = 10;
  EXPECT_EQ(push(file, widen(path500).c_str(), &messageLength), S_OK);
  expectServerDone();
  server.add(onSync("S").drain(2000));
  SOCKET s = handedOver();
  EXPECT_EQ(client.push(s, "S", file.wide(), widen(path500 + "p").c_str(), message, &messageLength), E_OUTOFMEMORY);
  client.closeTempSocket(s);
  expectServerDone();
  EXPECT_EQ(server.received().back(), transportRequest("S") + lengthPrefixed("sync:"));
}

TEST_F(PushTest, DevicePathGoesOutAsUtf8) {
  LocalFile file("x");
  const std::string utf8 = "/sdcard/\xD1\x82\xD0\xB5\xD1\x81\xD1\x82 \xE2\x82\xAC.txt";  // тест €
  server.add(pushSession("S", utf8, "x", "OKAY").close());
  int messageLength = 10;
  EXPECT_EQ(push(file, L"/sdcard/\u0442\u0435\u0441\u0442 \u20AC.txt", &messageLength), S_OK);
  expectServerDone();

  // Text that is not valid wide text (a lone surrogate) cannot be sent. On
  // Windows the conversion's _com_error reaches the caller; elsewhere the
  // push returns E_INVALIDARG. Either way the local file is closed.
  const wchar_t invalid[] = {L'/', L'a', static_cast<wchar_t>(0xD800), 0};
  const int before = openFds();
  server.add(onSync("S").drain(2000));
  SOCKET s = handedOver();
  long result = 0;
#ifdef _WIN32
  try {
    result = client.push(s, "S", file.wide(), invalid, message, &messageLength);
  } catch (const _com_error& e) {
    result = e.Error();
  }
  EXPECT_EQ(result, hr(0x80070459u));  // HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)
#else
  result = client.push(s, "S", file.wide(), invalid, message, &messageLength);
  EXPECT_EQ(result, E_INVALIDARG);
#endif
  client.closeTempSocket(s);
  expectServerDone();  // the server's end is closed too
  EXPECT_EQ(openFds(), before);
  EXPECT_EQ(server.received().back(), transportRequest("S") + lengthPrefixed("sync:"));
}

TEST_F(PushTest, ReplyShapes) {
  const std::string text40 = std::string("Permission denied") + std::string(23, '.');
  struct {
    const char* name;
    std::string reply;
    int capacity;
    long result;
    int messageLength;  // after the call
    std::string stored;
  } cases[] = {
      {"OKAY alone", "OKAY", 16, S_OK, 16, ""},
      {"OKAY with length", "OKAY" + le32(0), 16, S_OK, 16, ""},
      {"FAIL longer than the capacity", failReply(text40), 16, E_FAIL, 16, text40.substr(0, 16)},
      {"FAIL within the capacity", failReply("No space left on device"), 100, E_FAIL, 23, "No space left on device"},
      // No text: a length of 0, never the capacity over the buffer's old bytes.
      {"FAIL with length 0", failReply(""), 16, E_FAIL, 0, ""},
      {"FAIL with a negative length", "FAIL" + le32(0xFFFFFFF0u), 16, E_FAIL, 0, ""},
      {"FAIL and capacity 0", failReply("denied"), 0, E_FAIL, 0, ""},
      {"FAIL cut short", std::string("FAIL\x05\x00", 6), 16, E_FAIL, 0, ""},
      {"FAIL, length, then close", "FAIL" + le32(10), 16, E_FAIL, 0, ""},
      {"anything else", "WHAT" + le32(3) + "abc", 16, E_FAIL, 0, ""},
      {"fewer than four bytes", "OK", 16, DDMS_E_TRANSPORT, 16, ""},
  };
  LocalFile file("payload");
  const std::wstring devicePath = widen(kPath);
  for (auto& c : cases) {
    fillMessage();
    server.add(pushSession("S", kPath, "payload", c.reply).close());
    int messageLength = c.capacity;
    EXPECT_EQ(push(file, devicePath.c_str(), &messageLength), c.result) << c.name;
    EXPECT_EQ(messageLength, c.messageLength) << c.name;
    EXPECT_EQ(std::string(message, c.stored.size()), c.stored) << c.name;
    EXPECT_EQ(message[c.stored.size()], '#') << c.name;  // no terminator, nothing past the text
    expectServerDone();
  }
  // A null message length counts as a capacity of 0.
  for (const std::string& reply : {failReply("denied"), std::string("WHAT") + le32(0)}) {
    server.add(pushSession("S", kPath, "payload", reply).close());
    EXPECT_EQ(push(file, devicePath.c_str(), nullptr), E_FAIL);
    expectServerDone();
  }
}

TEST_F(PushTest, FailuresBeforeTheTransfer) {
  LocalFile file("payload");
  int messageLength = 16;
  const std::wstring devicePath = widen(kPath);
  EXPECT_EQ(client.push(INVALID_SOCKET, "S", file.wide(), devicePath.c_str(), message, &messageLength), E_INVALIDARG);
  EXPECT_EQ(client.push(fresh(), nullptr, file.wide(), devicePath.c_str(), message, &messageLength), E_INVALIDARG);
  EXPECT_EQ(client.push(fresh(), "S", nullptr, devicePath.c_str(), message, &messageLength), E_INVALIDARG);
  EXPECT_EQ(client.push(fresh(), "S", file.wide(), nullptr, message, &messageLength), E_INVALIDARG);
  // Local files that cannot be sent fail with the system's error, before
  // any traffic: missing, a folder, and one whose size cannot be told.
  EXPECT_EQ(
      client.push(fresh(), "S", widen(file.path() + "/below").c_str(), devicePath.c_str(), message, &messageLength),
      hr(0x80070003u));
  EXPECT_EQ(client.push(fresh(), "S", L"/tmp/ddms-no-such-file-here", devicePath.c_str(), message, &messageLength),
            hr(0x80070002u));
  EXPECT_EQ(client.push(fresh(), "S", L"/tmp", devicePath.c_str(), message, &messageLength), hr(0x80070005u));
  EXPECT_EQ(client.push(fresh(), "S", L"/dev/null", devicePath.c_str(), message, &messageLength), hr(0x80070001u));
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(messageLength, 16);
}

TEST_F(PushTest, RefusalsOfTheSessionCloseTheLocalFile) {
  LocalFile file("payload");
  const std::wstring devicePath = widen(kPath);
  struct {
    Script script;
    long result;
  } cases[] = {
      {Script().expect(transportRequest("S")).reply("FAIL0010device not found").close(), E_ACCESSDENIED},
      {Script().expect(transportRequest("S")).reply("OKAY").expect(lengthPrefixed("sync:")).reply("FAIL").close(),
       E_ACCESSDENIED},
      {Script().expect(transportRequest("S")).reply("OKAY").expect(lengthPrefixed("sync:")).reply("OK").close(),
       DDMS_E_TRANSPORT},
  };
  for (auto& c : cases) {
    const int before = openFds();
    server.add(c.script);
    SOCKET s = handedOver();
    int messageLength = 16;
    EXPECT_EQ(client.push(s, "S", file.wide(), devicePath.c_str(), message, &messageLength), c.result);
    client.closeTempSocket(s);
    expectServerDone();  // the server's end of the connection is closed too
    EXPECT_EQ(openFds(), before);
    EXPECT_EQ(messageLength, 16);
  }
  // And after a whole transfer.
  const int before = openFds();
  server.add(pushSession("S", kPath, "payload", "OKAY").close());
  SOCKET s = handedOver();
  EXPECT_EQ(client.push(s, "S", file.wide(), devicePath.c_str(), message, nullptr), S_OK);
  client.closeTempSocket(s);
  expectServerDone();
  EXPECT_EQ(openFds(), before);
}

TEST_F(PushTest, DeviceThatGoesAwayMidTransfer) {
  // Eight MiB cannot sit in the socket buffers: the sends meet the reset.
  LocalFile file(binaryContent(8u << 20));
  server.add(onSync("S").expect(sendRecord(kPath)).expectBytes(1000).reset());
  int messageLength = 16;
  const long r = push(file, widen(kPath).c_str(), &messageLength);
  EXPECT_LT(r, 0);
  EXPECT_EQ(messageLength, 16);
  expectServerDone();
}

TEST_F(PushTest, FileThatShrinksDuringTheTransfer) {
  const size_t size = 16u << 20;
  const std::string content = binaryContent(size);
  LocalFile file(content);
  // The device stalls before the data, so the push is still sending when
  // the file is cut.
#ifdef _WIN32
  // The push shares the file for reading only: a writer cannot cut it, and
  // the whole file arrives.
  server.add(stalledThenWhole(content));
#else
  server.add(onSync("S").expect(sendRecord(kPath)).stall(300).drain(3000));
#endif
  SOCKET s = INVALID_SOCKET;
  auto pushing = pushInBackground(file, &s);
  ddms_test::net::sleepMs(100);
  std::error_code ec;
  std::filesystem::resize_file(file.path(), 65528, ec);
#ifdef _WIN32
  EXPECT_TRUE(ec);
  EXPECT_EQ(pushing.get(), S_OK);
  client.closeTempSocket(s);
  expectServerDone();
  // Once the push is over the file is free again.
  std::filesystem::resize_file(file.path(), 65528, ec);
  EXPECT_FALSE(ec) << ec.message();
#else
  ASSERT_FALSE(ec);
  EXPECT_EQ(pushing.get(), E_ACCESSDENIED);
  client.closeTempSocket(s);
  expectServerDone();
  // What arrived is whole records only, and no DONE.
  const std::string got = server.received().back();
  EXPECT_EQ(got.find("DONE"), std::string::npos);
#endif
}

// Bytes appended while the push runs are not sent: the file goes at the
// size taken before the first piece, and the push succeeds.
TEST_F(PushTest, FileThatGrowsDuringTheTransferIsSentAtTheSizeTaken) {
#ifdef _WIN32
  GTEST_SKIP() << "the push shares the file for reading only: nothing can append to it";
#else
  const std::string content = binaryContent(1u << 20);
  LocalFile file(content);
  server.add(stalledThenWhole(content));
  SOCKET s = INVALID_SOCKET;
  auto pushing = pushInBackground(file, &s);
  ddms_test::net::sleepMs(100);
  std::ofstream(file.path(), std::ios::binary | std::ios::app) << std::string(100000, 'x');
  EXPECT_EQ(pushing.get(), S_OK);
  client.closeTempSocket(s);
  expectServerDone();
#endif
}

TEST_F(PushTest, UnbuiltMembersDoNothing) {
  char text[8] = "";
  int length = 8;
  wchar_t path[] = L"/x";
  EXPECT_EQ(client.getFrameBuffer(INVALID_SOCKET, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(client.pull(fresh(), text, path, path, text, &length), E_NOTIMPL);
  EXPECT_EQ(client.pushFolder(INVALID_SOCKET, nullptr, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(client.log(fresh(), text, text, 8), E_NOTIMPL);
  EXPECT_EQ(server.connections(), 0);
}

TEST(SyncReply, ParsedFromItsFirstBytes) {
  using Kind = ddms::SyncReply::Kind;
  auto parse = [](const std::string& bytes) {
    return ddms::parseSyncReply(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  };
  EXPECT_EQ(parse("OKA").kind, Kind::Short);
  EXPECT_EQ(parse("OKAY").kind, Kind::Okay);
  EXPECT_EQ(parse("FAIL").kind, Kind::Other);
  EXPECT_EQ(parse(std::string("FAIL\x01\x00\x00", 7)).kind, Kind::Other);
  EXPECT_EQ(parse("FAIL" + le32(300)).kind, Kind::Fail);
  EXPECT_EQ(parse("FAIL" + le32(300)).textLength, 300);
  EXPECT_EQ(parse("FAIL" + le32(0x80000000u)).textLength, INT32_MIN);
  EXPECT_EQ(parse("fail" + le32(3)).kind, Kind::Other);
  EXPECT_EQ(ddms::parseSyncReply(nullptr, 8).kind, Kind::Short);
}

}  // namespace
