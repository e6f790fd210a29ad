// Installation from the host: staging attempts and their order, the
// clean-up, the failure texts, the package manager's output, the removal,
// and which sockets the call closes.
#include "wire/staging.h"

#include "test_net.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sync_script.h"
#include "wire/pm_command.h"

using namespace ddms_test;

namespace {

// Staging paths carry a ten-digit time (until 2286), the process id and the
// call's number, eight hex digits each.
constexpr size_t kTmpPathLength = 51;       // /data/local/tmp/zt_NNNNNNNNNN_PPPPPPPP_CCCCCCCC.apk
constexpr size_t kInternalPathLength = 47;  // /data/local/zt_NNNNNNNNNN_PPPPPPPP_CCCCCCCC.apk
constexpr size_t kSdcardPathLength = 47;    // /sdcard/tmp/zt_NNNNNNNNNN_PPPPPPPP_CCCCCCCC.apk

const std::string kPackage = binaryContent(70000, 7);  // two DATA records

bool isOpen(SOCKET s) { return ddms_test::net::isOpenSocket(s); }

std::string okay() { return "OKAY" + le32(0); }

class InstallTest : public ScriptedTest {
 protected:
  InstallTest() : package(kPackage) {}

  static Script stagingCopy(size_t pathLength, const std::string& reply) {
    return pushSessionOfLength("S", pathLength, kPackage.size(), reply).close();
  }
  // A shell command whose text holds the staging path: only its length is
  // known in advance.
  static Script shellOfLength(size_t commandLength, const std::string& output) {
    return onDevice("S").expectBytes(4 + 6 + commandLength).reply("OKAY" + output).close();
  }
  static Script shell(const std::string& command, const std::string& output = "") {
    return onDevice("S").expect(lengthPrefixed("shell:" + command)).reply("OKAY" + output).close();
  }
  static Script installCommand(int kind, size_t pathLength, const std::string& output) {
    return shellOfLength((kind == 1 || kind == 2 ? 19 : 17) + pathLength, output);
  }
  static Script removal(size_t pathLength) { return shellOfLength(3 + pathLength, ""); }

  // What connection i carried after the transport switch and the shell
  // request's frame: the command.
  std::string commandOf(size_t i) const {
    const std::string got = server.received().at(i);
    const size_t at = got.find("shell:");
    return at == std::string::npos ? std::string() : got.substr(at + 6);
  }
  std::string pathOf(size_t i) const { return sentPath(server.received().at(i)); }

  // The time in a staging path lies within the call, and this process's
  // id follows it.
  void expectStagedDuringTheCall(const std::string& path, const std::string& prefix) {
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    char* end = nullptr;
    const long t = std::strtol(path.c_str() + prefix.size(), &end, 10);
    EXPECT_GE(t, before);
    EXPECT_LE(t, static_cast<long>(std::time(nullptr)));
    char pid[16];
    std::snprintf(pid, sizeof pid, "_%08x_", static_cast<unsigned>(ddms::platform::processId()));
    EXPECT_EQ(std::string(end, 10), pid) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".apk");
  }

  long install3(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, int kind, int budget = 16500) {
    before = static_cast<long>(std::time(nullptr));
    return client.install(pushSocket, shellSocket, removalSocket, "S", package.wide(), out, &outLength, 0, kind,
                          budget);
  }
  long install6(SOCKET sockets[6], int kind) {
    before = static_cast<long>(std::time(nullptr));
    return client.install(sockets[0], sockets[1], sockets[2], sockets[3], sockets[4], sockets[5], "S", package.wide(),
                          out, &outLength, 0, kind, 16500);
  }
  void fillOutput(char c, int capacity) {
    std::memset(out, c, sizeof out);
    outLength = capacity;
  }

  LocalFile package;
  char out[512];
  int outLength = 0;
  long before = 0;
};

TEST_F(InstallTest, FirstCopySucceeds) {
  for (int kind : {1, 2, 0}) {
    fillOutput('\0', 256);
    server.add(stagingCopy(kTmpPathLength, okay()));
    server.add(installCommand(kind, kTmpPathLength, "Success\n"));
    server.add(removal(kTmpPathLength));
    const int fds = openFds();
    SOCKET pushSocket = fresh(), shellSocket = fresh(), removalSocket = fresh();
    EXPECT_EQ(install3(pushSocket, shellSocket, removalSocket, kind), S_OK);
    expectServerDone();
    EXPECT_EQ(outLength, 8);
    EXPECT_EQ(std::string(out, 8), "Success\n");
    const size_t first = server.received().size() - 3;
    const std::string path = pathOf(first);
    expectStagedDuringTheCall(path, "/data/local/tmp/zt_");
    EXPECT_EQ(commandOf(first + 1), std::string(ddms::installOption(kind)) + " \"" + path + "\"");
    EXPECT_EQ(commandOf(first + 2), "rm " + path);
    // No socket of the call's own is left open, none of the caller's closed.
    EXPECT_EQ(openFds(), fds + 3);
    EXPECT_TRUE(isOpen(pushSocket) && isOpen(shellSocket) && isOpen(removalSocket));
  }
}

TEST_F(InstallTest, RefusalForLackOfSpaceCleansUpAndRetriesOneLevelUp) {
  fillOutput('\0', 256);
  server.add(stagingCopy(kTmpPathLength, failReply("No space left on device")));
  server.add(shell("rm -r /data/local/tmp"));
  server.add(stagingCopy(kInternalPathLength, okay()));
  server.add(installCommand(1, kInternalPathLength, "Success\n"));
  server.add(removal(kInternalPathLength));
  const int fds = openFds();
  SOCKET pushSocket = fresh(), shellSocket = fresh(), removalSocket = fresh();
  EXPECT_EQ(install3(pushSocket, shellSocket, removalSocket, 1), S_OK);
  expectServerDone();
  EXPECT_EQ(std::string(out, static_cast<size_t>(outLength)), "Success\n");
  const std::string first = pathOf(0), second = pathOf(2);
  expectStagedDuringTheCall(first, "/data/local/tmp/zt_");
  // One number for every attempt of the call.
  EXPECT_EQ(second, "/data/local/zt_" + first.substr(19));
  EXPECT_EQ(commandOf(3), "pm install -r -f \"" + second + "\"");
  EXPECT_EQ(commandOf(4), "rm " + second);
  EXPECT_EQ(openFds(), fds + 3);  // the retry's socket closed, the caller's kept
  EXPECT_TRUE(isOpen(pushSocket));
}

TEST_F(InstallTest, RefusalsWithOtherWordsRetryWithoutCleanUp) {
  // The third place, on the SD card, takes it.
  fillOutput('\0', 256);
  server.add(stagingCopy(kTmpPathLength, failReply("Read-only file system")));
  server.add(stagingCopy(kInternalPathLength, failReply("Read-only file system")));
  server.add(stagingCopy(kSdcardPathLength, okay()));
  server.add(installCommand(0, kSdcardPathLength, "Success\n"));
  server.add(removal(kSdcardPathLength));
  EXPECT_EQ(install3(fresh(), fresh(), fresh(), 0), S_OK);
  expectServerDone();
  expectStagedDuringTheCall(pathOf(2), "/sdcard/tmp/zt_");
  EXPECT_EQ(commandOf(3), "pm install -r  \"" + pathOf(2) + "\"");
}

TEST_F(InstallTest, ThreeRefusalsGiveTheCopyFailureText) {
  for (int capacity : {256, 20}) {
    fillOutput('\0', capacity);
    out[capacity] = '#';
    server.add(stagingCopy(kTmpPathLength, failReply("Permission denied")));
    server.add(shell("rm -r /data/local/tmp"));
    server.add(stagingCopy(kInternalPathLength, failReply("Permission denied")));
    server.add(stagingCopy(kSdcardPathLength, failReply("Permission denied")));
    const int fds = openFds();
    EXPECT_EQ(install3(fresh(), fresh(), fresh(), 1), E_FAIL);
    expectServerDone();
    const size_t last = server.received().size() - 1;
    const std::string text = "failed to copy[ " + pathOf(last) + " ] !";
    expectStagedDuringTheCall(pathOf(last), "/sdcard/tmp/zt_");
    // Cut to the capacity, never written past it.
    const size_t stored = std::min(text.size(), static_cast<size_t>(capacity));
    EXPECT_EQ(outLength, static_cast<int>(stored));
    EXPECT_EQ(std::string(out, stored), text.substr(0, stored));
    EXPECT_EQ(out[capacity], '#');
    EXPECT_EQ(openFds(), fds + 3);
  }
}

TEST_F(InstallTest, CopyFailingWithoutTextStopsTheThreeSocketForm) {
  fillOutput('\0', 256);
  server.add(Script().expect(transportRequest("S")).reply("FAIL0010device not found").close());
  EXPECT_EQ(install3(fresh(), fresh(), fresh(), 1), E_ACCESSDENIED);
  expectServerDone();
  EXPECT_EQ(server.connections(), 1);
  const std::string text(out, static_cast<size_t>(outLength));
  EXPECT_EQ(text.substr(0, 35), "failed to copy[ /data/local/tmp/zt_");
  EXPECT_EQ(text.size(), 16 + kTmpPathLength + 4);
}

TEST_F(InstallTest, FirstCopyUsesTheCallersPushSocketAsGiven) {
  // No socket of the call's own stands in for an invalid one.
  fillOutput('\0', 256);
  EXPECT_EQ(install3(INVALID_SOCKET, fresh(), fresh(), 1), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(std::string(out, 35), "failed to copy[ /data/local/tmp/zt_");
}

TEST_F(InstallTest, SixSocketFormStopsAfterACopyWithoutTextToo) {
  // The same code and text as the three-socket form, and no package manager
  // run for a file that was never staged.
  fillOutput('\0', 256);
  server.add(Script().expect(transportRequest("S")).reply("FAIL0010device not found").close());
  SOCKET sockets[6] = {fresh(), fresh(), fresh(), INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
  EXPECT_EQ(install6(sockets, 0), E_ACCESSDENIED);
  expectServerDone();
  EXPECT_EQ(server.connections(), 1);
  const std::string text(out, static_cast<size_t>(outLength));
  EXPECT_EQ(text.substr(0, 35), "failed to copy[ /data/local/tmp/zt_");
  EXPECT_EQ(text.size(), 16 + kTmpPathLength + 4);
}

TEST_F(InstallTest, OnlyTheDevicesTextForThisCopySteersTheStaging) {
  // Words left in the output by an earlier call are not the device's: no
  // clean-up (which would empty the folder) and no further copy.
  const std::string stale = "rm: Permission denied; No space left on device";
  struct {
    bool sixSockets;
    bool stagedFirst;  // else the first copy fails without text
  } cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (auto& c : cases) {
    fillOutput('\0', 256);
    std::memcpy(out, stale.data(), stale.size());
    const int connections = server.connections();
    if (c.stagedFirst) {
      server.add(stagingCopy(kTmpPathLength, okay()));
      server.add(installCommand(1, kTmpPathLength, "Success\n"));
      server.add(removal(kTmpPathLength));
    } else {
      server.add(Script().expect(transportRequest("S")).reply("FAIL0010device not found").close());
    }
    SOCKET sockets[6] = {fresh(), fresh(), fresh(), INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
    const long r = c.sixSockets ? install6(sockets, 1) : install3(sockets[0], sockets[1], sockets[2], 1);
    EXPECT_EQ(r, c.stagedFirst ? S_OK : E_ACCESSDENIED) << c.sixSockets;
    expectServerDone();
    EXPECT_EQ(server.connections() - connections, c.stagedFirst ? 3 : 1) << c.sixSockets;
    const std::string text(out, static_cast<size_t>(outLength));
    EXPECT_EQ(text.substr(0, c.stagedFirst ? 8 : 35),
              c.stagedFirst ? "Success\n" : "failed to copy[ /data/local/tmp/zt_");
  }
}

TEST_F(InstallTest, SixSocketFormOrderForTheSdCard) {
  // With the caller's clean-up and retry sockets, and without them.
  for (bool callersOwn : {true, false}) {
    fillOutput('\0', 256);
    server.add(stagingCopy(kSdcardPathLength, failReply("No space left on device")));
    server.add(shell("rm -r /sdcard/tmp"));
    server.add(stagingCopy(kInternalPathLength, failReply("Permission denied")));
    server.add(stagingCopy(kTmpPathLength, okay()));
    server.add(installCommand(2, kTmpPathLength, "Success\n"));
    server.add(removal(kTmpPathLength));
    const int fds = openFds();
    SOCKET sockets[6];
    for (int i = 0; i < 6; ++i) sockets[i] = callersOwn || i < 3 ? fresh() : INVALID_SOCKET;
    const int made = callersOwn ? 6 : 3;
    EXPECT_EQ(install6(sockets, 2), S_OK);
    expectServerDone();
    const size_t first = server.received().size() - 6;
    expectStagedDuringTheCall(pathOf(first), "/sdcard/tmp/zt_");
    const std::string number = pathOf(first).substr(15);
    EXPECT_EQ(pathOf(first + 2), "/data/local/zt_" + number);
    EXPECT_EQ(pathOf(first + 3), "/data/local/tmp/zt_" + number);
    EXPECT_EQ(commandOf(first + 4), "pm install -r -s \"/data/local/tmp/zt_" + number + "\"");
    EXPECT_EQ(std::string(out, static_cast<size_t>(outLength)), "Success\n");
    EXPECT_EQ(openFds(), fds + made);
    for (int i = 0; i < 6; ++i) {
      if (sockets[i] != INVALID_SOCKET) {
        EXPECT_TRUE(isOpen(sockets[i])) << i;
      }
    }
  }
}

TEST_F(InstallTest, SixSocketFormClearsTheOutputBeforeEachRetry) {
  // Kind 1: the same order as the three-socket form. Were the first copy's
  // text still in the output after a clean second copy, it would call for
  // a third.
  fillOutput('\0', 256);
  server.add(stagingCopy(kTmpPathLength, failReply("No space left on device")));
  server.add(shell("rm -r /data/local/tmp"));
  server.add(stagingCopy(kInternalPathLength, okay()));
  server.add(installCommand(1, kInternalPathLength, "Success\n"));
  server.add(removal(kInternalPathLength));
  SOCKET sockets[6] = {fresh(), fresh(), fresh(), INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
  EXPECT_EQ(install6(sockets, 1), S_OK);
  expectServerDone();
  EXPECT_EQ(server.connections(), 5);  // no third copy after a clean second one
}

TEST_F(InstallTest, RefusedInstallCommand) {
  for (int capacity : {64, 65}) {
    fillOutput('#', capacity);
    server.add(stagingCopy(kTmpPathLength, okay()));
    server.add(onDevice("S").expectBytes(4 + 6 + 19 + kTmpPathLength).reply("FAIL").close());
    EXPECT_EQ(install3(fresh(), fresh(), fresh(), 1), E_INVALIDARG);
    expectServerDone();
    if (capacity == 64) {
      EXPECT_EQ(outLength, 64);
      EXPECT_EQ(out[0], '#');
    } else {
      EXPECT_EQ(outLength, 17);
      EXPECT_STREQ(out, "pm install failed");
    }
  }
}

TEST_F(InstallTest, OutputRead) {
  const std::string output = "Performing Streamed Install\nSuccess\n";
  struct {
    int capacity;
    int budget;
    bool removalSocket;
    int stored;
  } cases[] = {
      {256, -5499, true, static_cast<int>(output.size())},   // one idle receive allowed
      {256, -5500, true, 0},                                 // none
      {10, 16500, true, 10},                                 // fills the buffer exactly
      {0, 16500, true, 0},                                   // nothing to read into; removal still runs
      {256, 16500, false, static_cast<int>(output.size())},  // staged file left on the device
  };
  for (auto& c : cases) {
    fillOutput('#', c.capacity);
    server.add(stagingCopy(kTmpPathLength, okay()));
    server.add(installCommand(1, kTmpPathLength, output));
    if (c.removalSocket) server.add(removal(kTmpPathLength));
    const int connections = server.connections();
    EXPECT_EQ(install3(fresh(), fresh(), c.removalSocket ? fresh() : INVALID_SOCKET, 1, c.budget), S_OK);
    expectServerDone();
    EXPECT_EQ(server.connections() - connections, c.removalSocket ? 3 : 2);
    EXPECT_EQ(outLength, c.stored) << c.capacity << " " << c.budget;
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.stored)), output.substr(0, static_cast<size_t>(c.stored)));
    EXPECT_EQ(out[c.stored], '#');
  }
}

TEST_F(InstallTest, ArgumentChecksComeBeforeAnyTraffic) {
  const int fds = openFds();
  SOCKET a = fresh(), b = fresh();
  outLength = 64;
  EXPECT_EQ(client.install(a, INVALID_SOCKET, b, "S", package.wide(), out, &outLength, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.install(a, a, b, "S", package.wide(), out, &outLength, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.install(a, b, b, "S", package.wide(), out, nullptr, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.install(a, INVALID_SOCKET, b, b, b, b, "S", package.wide(), out, &outLength, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(client.install(a, a, b, b, b, b, "S", package.wide(), out, &outLength, 0, 1, 0), E_INVALIDARG);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(outLength, 64);
  EXPECT_EQ(openFds(), fds + 2);
}

TEST(InstallText, CleanupWords) {
  struct {
    std::string bytes;
    size_t length;
    bool cleanup;
  } cases[] = {
      {std::string("No space left on device\0Permission denied", 41), 23, true},
      {std::string("denied\0Permission denied", 24), 24, true},  // the device's count, NULs and all
      {"xx Permission denied.", 21, true},
      {"Permission denied", 16, false},  // no further than the length
      {"Read-only file system", 21, false},
      {"", 0, false},
  };
  for (auto& c : cases) EXPECT_EQ(ddms::callsForCleanup(c.bytes.data(), c.length), c.cleanup) << c.bytes;
  EXPECT_FALSE(ddms::callsForCleanup(nullptr, 10));
}

TEST(InstallText, EveryCallStagesUnderANameOfItsOwn) {
  char stamp[48];
  EXPECT_EQ(ddms::formatStagingStamp(stamp, sizeof stamp, 1700000000, 0x3039, 1), 28);
  EXPECT_STREQ(stamp, "1700000000_00003039_00000001");
  EXPECT_EQ(ddms::formatStagingStamp(stamp, sizeof stamp, -2147483647 - 1, 0xFFFFFFFFu, 0xFFFFFFFFu), 29);
  EXPECT_STREQ(stamp, "-2147483648_ffffffff_ffffffff");
  EXPECT_EQ(ddms::formatStagingStamp(stamp, 28, 1700000000, 0x3039, 1), -1);
}

TEST(InstallText, StagingPlans) {
  auto plan3 = ddms::stagingPlan(false, 2);
  EXPECT_STREQ(plan3.paths[0], "/data/local/tmp/zt_%s.apk");
  EXPECT_STREQ(plan3.paths[2], "/sdcard/tmp/zt_%s.apk");
  auto plan6 = ddms::stagingPlan(true, 2);
  EXPECT_STREQ(plan6.paths[0], "/sdcard/tmp/zt_%s.apk");
  EXPECT_STREQ(plan6.paths[1], "/data/local/zt_%s.apk");
  EXPECT_STREQ(plan6.paths[2], "/data/local/tmp/zt_%s.apk");
  EXPECT_STREQ(plan6.cleanup, "rm -r /sdcard/tmp");
  EXPECT_STREQ(ddms::stagingPlan(true, 1).cleanup, "rm -r /data/local/tmp");
}

}  // namespace
