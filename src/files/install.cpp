// Package installation from the host: stage the package on the device with
// push (retrying elsewhere when the device refuses and says why), run the
// package manager on it, read its output, remove the staged file.
//
// Sockets: the call never closes a socket that the caller passed in, and
// closes every socket it made itself exactly once, also when an exception
// passes through it. So the caller closes all of its own sockets afterwards
// and no socket is ever closed twice.
#include "files/install.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/service.h"
#include "files/package.h"
#include "platform/platform.h"

namespace ddms {

StagingPlan stagingPlan(bool sixSocketForm, int kind) {
  static const char kInternalTmp[] = "/data/local/tmp/zt_%d.apk";
  static const char kInternal[] = "/data/local/zt_%d.apk";
  static const char kSdcard[] = "/sdcard/tmp/zt_%d.apk";
  if (sixSocketForm && kind == 2) return {{kSdcard, kInternal, kInternalTmp}, "rm -r /sdcard/tmp"};
  return {{kInternalTmp, kInternal, kSdcard}, "rm -r /data/local/tmp"};
}

size_t outputTextLength(const char* output, int capacity) {
  if (output == nullptr || capacity <= 0) return 0;
  const void* nul = std::memchr(output, '\0', static_cast<size_t>(capacity));
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - output) : static_cast<size_t>(capacity);
}

bool callsForCleanup(const char* text, size_t length) {
  if (text == nullptr) return false;
  const char* end = text + length;
  for (const char* word : {"Permission denied", "No space left on device"}) {
    const char* w = word + std::strlen(word);
    if (std::search(text, end, word, w) != end) return true;
  }
  return false;
}

int writeCopyFailure(char* output, int capacity, const char* stagingPath) {
  if (output == nullptr || capacity <= 0) return 0;
  char text[kStagingPathCapacity + 32];
  int n = boundedFormat(text, sizeof text, "failed to copy[ %s ] !", stagingPath ? stagingPath : "");
  if (n < 0) n = 0;
  if (n > capacity) n = capacity;
  std::memcpy(output, text, static_cast<size_t>(n));
  if (n < capacity) output[n] = '\0';
  return n;
}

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

// The state of one installation call.
struct Installation {
  Cddms& client;
  const char* serial;
  const wchar_t* localPath;
  char* output;
  int* outputLength;
  int capacity;  // the output length on entry, C
  int32_t time;  // one number for every staging path of the call
  char stagingPath[kStagingPathCapacity];

  size_t outputText() const { return outputTextLength(output, capacity); }

  // One copy of the package to the staging path made from `format`, on
  // `callers` (or for a retry a socket of its own), with the output length
  // reset to C.
  long stage(SOCKET callers, Spare spare, const char* format, bool clearOutput) {
    *outputLength = capacity;
    if (clearOutput && output != nullptr && capacity > 0) std::memset(output, 0, static_cast<size_t>(capacity));
    boundedFormat(stagingPath, sizeof stagingPath, format, time);
    const platform::WideText devicePath(stagingPath);
    if (devicePath.get() == nullptr) return E_INVALIDARG;
    StepSocket socket(client, callers, spare);
    return client.push(socket.get(), serial, localPath, devicePath.get(), output, outputLength);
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
      if (output != nullptr && *outputLength > 0) *outputLength = writeCopyFailure(output, capacity, stagingPath);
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
  return Installation{client,
                      serial,
                      localPath,
                      output,
                      outputLength,
                      *outputLength,
                      static_cast<int32_t>(static_cast<uint32_t>(platform::unixTime())),
                      {}};
}

}  // namespace

}  // namespace ddms

using namespace ddms;

long Cddms::install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, const char* serial,
                    const wchar_t* localPath, char* output, int* outputLength, unsigned char flag, int kind,
                    int budget) {
  if (shellSocket == INVALID_SOCKET || shellSocket == pushSocket || outputLength == nullptr) return E_INVALIDARG;
  Installation call = begin(*this, serial, localPath, output, outputLength);
  const StagingPlan plan = stagingPlan(false, kind);

  long r = call.stage(pushSocket, Spare::None, plan.paths[0], false);
  // Without a failure text (server unreachable, say) another place would
  // fare no better.
  if (r < 0 && call.outputText() > 0) {
    if (callsForCleanup(output, call.outputText())) call.cleanUp(INVALID_SOCKET, plan.cleanup);
    r = call.stage(INVALID_SOCKET, Spare::Make, plan.paths[1], false);
    if (r < 0 && call.outputText() > 0) r = call.stage(INVALID_SOCKET, Spare::Make, plan.paths[2], false);
  }
  return call.finish(r, shellSocket, removalSocket, flag, kind, budget);
}

long Cddms::install(SOCKET pushSocket, SOCKET shellSocket, SOCKET removalSocket, SOCKET cleanupSocket,
                    SOCKET secondPushSocket, SOCKET thirdPushSocket, const char* serial, const wchar_t* localPath,
                    char* output, int* outputLength, unsigned char flag, int kind, int budget) {
  if (shellSocket == INVALID_SOCKET || shellSocket == pushSocket || outputLength == nullptr) return E_INVALIDARG;
  Installation call = begin(*this, serial, localPath, output, outputLength);
  const StagingPlan plan = stagingPlan(true, kind);

  // This form judges staging by the device's failure text alone: only the
  // last copy's result counts, and only when a third copy was made.
  call.stage(pushSocket, Spare::None, plan.paths[0], false);
  long r = S_OK;
  if (callsForCleanup(output, call.outputText())) call.cleanUp(cleanupSocket, plan.cleanup);
  if (call.outputText() > 0) {
    call.stage(secondPushSocket, Spare::Make, plan.paths[1], true);
    if (call.outputText() > 0) r = call.stage(thirdPushSocket, Spare::Make, plan.paths[2], true);
  }
  return call.finish(r, shellSocket, removalSocket, flag, kind, budget);
}
