// Package installation from the host: stage the package on the device with
// push (retrying elsewhere when the device refuses and says why), run the
// package manager on it, read its output, remove the staged file.
//
// Sockets: the call never closes a socket that the caller passed in, and
// closes every socket it made itself exactly once, also when an exception
// passes through it. So the caller closes all of its own sockets afterwards
// and no socket is ever closed twice.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/service.h"
#include "platform/platform.h"
#include "wire/pm_command.h"
#include "wire/staging.h"

namespace ddms {

namespace {

constexpr int kCleanupBudget = 16500;
constexpr int kRemovalCapacity = 260;
constexpr char kShellRefused[] = "pm install failed";

// The socket for one step: the caller's when it gave a valid one (then left
// to the caller), otherwise, where the step may make one, one made here and
// closed here, once.
enum class Spare { Make, None };
class StepSocket {
 public:
  StepSocket(Cddms& client, SOCKET callers, Spare spare = Spare::Make)
      : client_(client), socket_(callers), own_(callers == INVALID_SOCKET && spare == Spare::Make) {
    if (own_) socket_ = client.getTempSocket();
  }
  ~StepSocket() {
    if (own_) client_.closeTempSocket(socket_);
  }
  StepSocket(const StepSocket&) = delete;
  StepSocket& operator=(const StepSocket&) = delete;
  SOCKET get() const { return socket_; }

 private:
  Cddms& client_;
  SOCKET socket_;
  bool own_;
};

// Numbers the calls of this process: with the time and the process id, each
// call stages under a name of its own.
std::atomic<uint32_t> gStagingCalls{0};

// What one copy of the package did: its result and the count of failure
// text the device returned for it, which push stored at the start of the
// output (0 when the copy failed without text, or succeeded).
struct Copy {
  long result;
  int text;
};

// The state of one installation call.
struct Installation {
  Cddms& client;
  const char* serial;
  const wchar_t* localPath;
  char* output;
  int* outputLength;
  int capacity;  // the output length on entry, C
  char stamp[48];  // one stamp for every staging path of the call
  char stagingPath[kStagingPathCapacity];

  // One copy of the package to the staging path made from `format`, on
  // `callers` (or for a retry a socket of its own), with the output length
  // reset to C.
  Copy stage(SOCKET callers, Spare spare, const char* format, bool clearOutput) {
    *outputLength = capacity;
    if (clearOutput && output != nullptr && capacity > 0) std::memset(output, 0, static_cast<size_t>(capacity));
    boundedFormat(stagingPath, sizeof stagingPath, format, stamp);
    const platform::WideText devicePath(stagingPath);
    if (devicePath.get() == nullptr) return {E_INVALIDARG, 0};
    StepSocket socket(client, callers, spare);
    const long r = client.push(socket.get(), serial, localPath, devicePath.get(), output, outputLength);
    // Only a refusal by the device (E_FAIL) stores text, and its length is
    // what push reported: bytes the output held before are not the device's.
    return {r, r == E_FAIL && *outputLength > 0 ? *outputLength : 0};
  }

  // The staging plan: the first copy on the caller's push socket; when the
  // device refused it and said why, the clean-up it calls for and up to two
  // further places. A copy that failed without a word from the device (the
  // server unreachable, a local file that cannot be read) ends staging: a
  // retry elsewhere would fare no better. `sockets` are the clean-up and
  // retry sockets (INVALID_SOCKET: one of the call's own); `clearOutput`
  // empties the output before each retry.
  Copy stageAll(const StagingPlan& plan, SOCKET pushSocket, const SOCKET sockets[3], bool clearOutput) {
    Copy copy = stage(pushSocket, Spare::None, plan.paths[0], false);
    if (copy.result >= 0 || copy.text == 0) return copy;
    if (callsForCleanup(output, static_cast<size_t>(copy.text))) cleanUp(sockets[0], plan.cleanup);
    copy = stage(sockets[1], Spare::Make, plan.paths[1], clearOutput);
    if (copy.result >= 0 || copy.text == 0) return copy;
    return stage(sockets[2], Spare::Make, plan.paths[2], clearOutput);
  }

  // Empties the staging folder; its result and output are not needed.
  void cleanUp(SOCKET callers, const char* command) {
    StepSocket socket(client, callers);
    char scratch[kStagingPathCapacity];
    int scratchCapacity = sizeof scratch;
    client.shellExcuteInTime(socket.get(), serial, scratch, &scratchCapacity, command, kServiceTimeOut, kCleanupBudget);
  }

  // Everything after staging: the failure text, the package manager on the
  // shell socket, its output, the removal.
  long finish(long staged, SOCKET shellSocket, SOCKET removalSocket, unsigned char flag, int kind, int budget) {
    if (staged < 0) {
      // Whatever the last copy left (its text, a count of 0 or -1), the
      // caller reads why staging failed.
      if (output != nullptr && capacity > 0) *outputLength = writeCopyFailure(output, capacity, stagingPath);
      return staged;
    }
    char command[kInstallCommandCapacity];
    int commandCapacity = kInstallCommandCapacity;
    buildInstallCommand(kind, stagingPath, &commandCapacity, command, flag);
    const long e = client.shellExcute(shellSocket, serial, command, kServiceTimeOut, kServiceTimeOut, kServiceTimeOut);
    if (e < 0) {
      if (output != nullptr && capacity > 64) {
        std::memcpy(output, kShellRefused, sizeof kShellRefused);
        *outputLength = static_cast<int>(sizeof kShellRefused - 1);
      }
      return e;
    }
    // The package manager's output goes straight into the caller's buffer;
    // a pause after each idle receive gives a slow device time to answer.
    const OutputLoop loop{0xFFF8, budget / kOutputLoopDivisor + 1, false, 50};
    *outputLength = output != nullptr ? readOutput(shellSocket, output, capacity, loop) : 0;

    if (removalSocket != INVALID_SOCKET) {
      boundedFormat(command, sizeof command, "rm %s", stagingPath);
      char scratch[kRemovalCapacity];
      int scratchCapacity = sizeof scratch;
      client.shellExcute(removalSocket, serial, scratch, &scratchCapacity, command, kServiceTimeOut);
    }
    return S_OK;
  }
};

Installation begin(Cddms& client, const char* serial, const wchar_t* localPath, char* output, int* outputLength) {
  Installation call{client, serial, localPath, output, outputLength, *outputLength, {}, {}};
  formatStagingStamp(call.stamp, sizeof call.stamp, static_cast<int32_t>(static_cast<uint32_t>(platform::unixTime())),
                     platform::processId(), gStagingCalls.fetch_add(1, std::memory_order_relaxed));
  return call;
}

}  // namespace

}  // namespace ddms

using namespace ddms;

long Cddms::install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, const char* serial,
                    const wchar_t* localPath, char* output, int* outputLength, unsigned char flag, int kind,
                    int budget) {
  if (shellSocket == INVALID_SOCKET || shellSocket == pushSocket || outputLength == nullptr) return E_INVALIDARG;
  Installation call = begin(*this, serial, localPath, output, outputLength);
  const SOCKET own[3] = {INVALID_SOCKET, INVALID_SOCKET, INVALID_SOCKET};
  const Copy copy = call.stageAll(stagingPlan(false, kind), pushSocket, own, false);
  return call.finish(copy.result, shellSocket, removalSocket, flag, kind, budget);
}

long Cddms::install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, SOCKET cleanupSocket,
                    SOCKET secondPushSocket, SOCKET thirdPushSocket, const char* serial, const wchar_t* localPath,
                    char* output, int* outputLength, unsigned char flag, int kind, int budget) {
  if (shellSocket == INVALID_SOCKET || shellSocket == pushSocket || outputLength == nullptr) return E_INVALIDARG;
  Installation call = begin(*this, serial, localPath, output, outputLength);
  const SOCKET callers[3] = {cleanupSocket, secondPushSocket, thirdPushSocket};
  const Copy copy = call.stageAll(stagingPlan(true, kind), pushSocket, callers, true);
  return call.finish(copy.result, shellSocket, removalSocket, flag, kind, budget);
}
