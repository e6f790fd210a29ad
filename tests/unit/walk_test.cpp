// Walking the device list text, and waiting until a device is online.

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "unit_fixture.h"

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

using namespace ddms_test;
using namespace std::string_literals;

namespace {

struct Entry {
  std::string serial;
  int state;
  int position;
};

bool operator==(const Entry& a, const Entry& b) {
  return a.serial == b.serial && a.state == b.state && a.position == b.position;
}

std::ostream& operator<<(std::ostream& out, const Entry& e) {
  return out << "(" << escape(e.serial) << ", " << e.state << ", " << e.position << ")";
}

// Walks `text` from position 0 to the end. The text lives in a heap block
// of exactly its length, with no terminator, and the serial buffer has
// exactly length bytes: the sanitizer build catches any byte read or
// written past either.
std::vector<Entry> walk(const std::string& text, int* finalPosition) {
  const int length = static_cast<int>(text.size());
  std::unique_ptr<char[]> bytes(new char[text.size()]);
  std::memcpy(bytes.get(), text.data(), text.size());
  std::unique_ptr<char[]> serial(new char[text.size() + (text.empty() ? 1 : 0)]);
  std::vector<Entry> entries;
  int position = 0;
  for (int guard = 0; guard < 100; ++guard) {
    const int state = Cddms::getNextDevice(bytes.get(), &position, length, serial.get());
    if (state < 0) break;
    entries.push_back({serial.get(), state, position});
  }
  *finalPosition = position;
  return entries;
}

}  // namespace

TEST(GetNextDevice, Walks) {
  struct {
    std::string text;
    std::vector<Entry> entries;
    int finalPosition;
  } cases[] = {
      {"A\tdevice\nB\toffline\n", {{"A", 0, 8}, {"B", 1, 18}}, -1},
      {"0123456789ABCDEF\tdevice\r\nemu-2\trecovery\r\n", {{"0123456789ABCDEF", 0, 23}, {"emu-2", 2, 39}}, -1},
      {"X\tbootloader\n", {{"X", 3, 12}}, -1},
      {"\n\r\n\r", {}, -1},
      {"device\n", {{"", 0, 6}}, -1},
      {"A device\n", {{"A ", 0, 8}}, -1},
      {"A\t\tdevice\n", {{"A\t", 0, 9}}, -1},
      // The text ends right after a state: the walk stops at the length, with
      // the position left at the end.
      {"B\tdevice", {{"B", 0, 8}}, 8},
      // One entry per line: any other state is an entry of its own (4), and
      // the next line keeps its serial.
      {"ABC\tunauthorized\nDEF\tdevice\n", {{"ABC", 4, 16}, {"DEF", 0, 27}}, -1},
      {"A\tsideload\n", {{"A", 4, 10}}, -1},
      {"usb:1-1\tno permissions; see [http://x/]\r\nB\thost\n", {{"usb:1-1", 4, 39}, {"B", 4, 47}}, -1},
      {"A\tdevice \n", {{"A", 4, 9}}, -1},  // a state is the whole text up to the line end
      // Serials are host names too: a state word inside one is text.
      {"mydevice-lab:44793\tdevice\n", {{"mydevice-lab:44793", 0, 25}}, -1},
      {"offline.recovery:5555\tbootloader\n", {{"offline.recovery:5555", 3, 32}}, -1},
      // A line without a TAB or a state word at its end is no entry.
      {"garbage\nA\tdevice\n", {{"A", 0, 16}}, -1},
      // The length cuts the last state; a NUL ends the text early.
      {"A\tdevice\nB\tdevic", {{"A", 0, 8}, {"B", 4, 16}}, 16},
      {"A\tdevice\nB\tdev\0ice\n"s, {{"A", 0, 8}, {"B", 4, 14}}, -1},
  };
  for (auto& c : cases) {
    int finalPosition = 0;
    EXPECT_EQ(walk(c.text, &finalPosition), c.entries) << escape(c.text);
    EXPECT_EQ(finalPosition, c.finalPosition) << escape(c.text);
  }
}

#ifndef _WIN32
TEST(GetNextDevice, LengthNearTheLimitOfInt) {
  // A text whose last bytes lie just below INT_MAX: the position and the
  // length are near the end of int, so no index or sum may pass it. Only the
  // last page of the 2 GiB reservation is readable, so a read past the
  // text's NUL faults.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t reserved = static_cast<size_t>(INT_MAX) + 1;
  void* base = mmap(nullptr, reserved + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(base, MAP_FAILED);
  char* text = static_cast<char*>(base);
  ASSERT_EQ(mprotect(text + reserved - page, page, PROT_READ | PROT_WRITE), 0);
  const std::string tail = "\nA\toff";  // "off" could begin "offline" but runs into the end
  const int length = INT_MAX;
  const int start = length - static_cast<int>(tail.size());
  std::memcpy(text + start, tail.data(), tail.size());
  text[length] = '\0';
  char serial[16];
  int position = start;
  EXPECT_EQ(Cddms::getNextDevice(text, &position, length, serial), 4);
  EXPECT_STREQ(serial, "A");
  EXPECT_EQ(position, length);
  EXPECT_EQ(Cddms::getNextDevice(text, &position, length, serial), -1);
  EXPECT_EQ(position, length);
  munmap(base, reserved + page);
}
#endif

TEST(GetNextDevice, BadArgumentsTouchNothing) {
  const char text[] = "A\tdevice\n";
  char serial[16];
  std::memset(serial, '#', sizeof serial);
  struct {
    const char* text;
    bool position;
    int start;
    int length;
    bool serial;
  } cases[] = {
      {nullptr, true, 0, 9, true}, {text, false, 0, 9, true}, {text, true, 0, 9, false},
      {text, true, -1, 9, true},   {text, true, 9, 9, true},  {text, true, 0, 0, true},
  };
  for (auto& c : cases) {
    int position = c.start;
    EXPECT_EQ(Cddms::getNextDevice(c.text, c.position ? &position : nullptr, c.length, c.serial ? serial : nullptr),
              -1);
    EXPECT_EQ(position, c.start);
    EXPECT_EQ(serial[0], '#');
  }
  // No word after the position: the end of the walk, output untouched.
  int position = 0;
  EXPECT_EQ(Cddms::getNextDevice("\n\n", &position, 2, serial), -1);
  EXPECT_EQ(position, -1);
  EXPECT_EQ(serial[0], '#');
}

class WaitTest : public ScriptedTest {
 protected:
  static Script listing(const std::string& list) {
    return Script().expect("000chost:devices").reply("OKAY" + lengthPrefixed(list)).close();
  }
  static bool isOpen(SOCKET s) { return ddms_test::net::isOpenSocket(s); }
};

TEST_F(WaitTest, OnlineDeviceEndsTheWaitAndTheSocketIsClosed) {
  const std::string serial(56, 's');
  const int before = openFds();
  server.add(listing("other\tdevice\n" + serial + "\tdevice\n"));
  EXPECT_EQ(client.waitforDevice(handedOver(), serial.c_str(), 0), S_OK);
  expectServerDone();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(openFds(), before);
}

TEST_F(WaitTest, BadArgumentsLeaveTheSocketToTheCaller) {
  SOCKET s = fresh();
  EXPECT_EQ(client.waitforDevice(s, std::string(57, 's').c_str(), 0), E_INVALIDARG);
  EXPECT_EQ(client.waitforDevice(s, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(client.waitforDevice(INVALID_SOCKET, "S", 0), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(isOpen(s));
}

TEST_F(WaitTest, PollsUntilTheDeviceIsOnline) {
  const int before = openFds();
  server.add(listing("S\toffline\n"));
  // A poll that fails after the matching bytes arrived must not count.
  server.add(Script().expect("000chost:devices").reply("OKAY0020S\tdevice\n").close());
  server.add(Script().expect("000chost:devices").reply("FAIL0004nope").close());
  server.add(listing("S\tdevice\n"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(client.waitforDevice(handedOver(), "S", 0), S_OK);
  const std::string printed = testing::internal::GetCapturedStderr();
  expectServerDone();
  EXPECT_EQ(server.connections(), 4);
  EXPECT_NE(printed.find("read data failed"), std::string::npos);
  // The last failed poll's reason stays recorded.
  EXPECT_EQ(client.getLastError(), E_ACCESSDENIED);
  EXPECT_EQ(openFds(), before);
}

TEST_F(WaitTest, TheSerialIsAWholeLinesSerialAnywhereInTheList) {
  // Each list is one poll's reply; a list that does not show S online is
  // followed by one that does, so the count of polls tells which it was.
  const std::string filler(20000, 'x');
  struct {
    std::string list;
    bool online;
  } cases[] = {
      {"S\tdevice\n", true},
      {"S\tdevice\r\n", true},
      {"A\toffline\nS\tdevice\n", true},
      {"xS\tdevice\n", false},  // another serial that ends with it
      {"S\tdevicex\nx\tdevice\n", false},
      {"S\tunauthorized\n", false},
      {"S device\n", false},
      // Beyond the first 8 KiB: the whole list is read.
      {filler + "\nS\tdevice\n", true},
  };
  for (auto& c : cases) {
    const int connections = server.connections();
    server.add(listing(c.list));
    if (!c.online) server.add(listing("S\tdevice\n"));
    EXPECT_EQ(client.waitforDevice(handedOver(), "S", 0), S_OK) << escape(c.list.substr(0, 40));
    expectServerDone();
    EXPECT_EQ(server.connections() - connections, c.online ? 1 : 2) << escape(c.list.substr(0, 40));
  }
}

TEST_F(WaitTest, GivesUpAfterTwoHundredPolls) {
  // About 20 s: 200 pauses of 99 ms are the behaviour under test.
  const int before = openFds();
  for (int i = 0; i < 200; ++i) server.add(listing("S\toffline\n"));
  EXPECT_EQ(client.waitforDevice(handedOver(), "S", 0), E_ABORT);
  expectServerDone();
  EXPECT_EQ(server.connections(), 200);
  EXPECT_EQ(openFds(), before);
}
