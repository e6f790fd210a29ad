// Shell sessions: "shell:CMD". The members differ in who opens the
// connection, whether they collect the output, and when they stop reading;
// the request and its verdict are the same for all of them.
#include "core/result.h"
#include "core/service.h"
#include "core/wire.h"
#include "ddms.h"

namespace ddms {
namespace {

// "shell:" + 501 characters + the frame's four digits fill the 512-byte
// framing buffer; a longer command is refused before it is sent.
constexpr int kShellTextCapacity = 512;
constexpr int kShellFrameCapacity = 512;
constexpr int kMinimumCapacity = 64;
constexpr int kReadPiece = 1024;
constexpr int kFixedFailureLimit = 5;

bool collectingArgumentsOk(SOCKET socket, const char* serial, const char* output, const int* capacity,
                           const char* command) {
  return socket != INVALID_SOCKET && serial != nullptr && output != nullptr && capacity != nullptr &&
         *capacity >= kMinimumCapacity && command != nullptr && command[0] != '\0';
}

bool streamArgumentsOk(SOCKET socket, const char* serial, const char* command) {
  return socket != INVALID_SOCKET && serial != nullptr && command != nullptr && command[0] != '\0';
}

// Steps 5 to 8 on a connection that is ready for the shell request. The
// command goes in as a "%s" argument, so a percent sign in it is sent as is.
long requestShell(SOCKET socket, const char* command) {
  char text[kShellTextCapacity];
  if (boundedFormat(text, sizeof text, "shell:%s", command) < 0) return E_INVALIDARG;
  return exchange(socket, text, kShellFrameCapacity, E_INVALIDARG);
}

// The output after "OKAY": the count goes to *capacity only now, so every
// failure before it leaves the caller's count and buffer as they were.
long collect(SOCKET socket, char* output, int* capacity, int failureLimit, bool wrap) {
  const OutputLoop loop{kReadPiece, failureLimit, wrap, 0};
  *capacity = readOutput(socket, output, *capacity, loop);
  return S_OK;
}

// Budgets in milliseconds become a number of tolerated receive time-outs;
// signed division, so -5500 allows none.
int budgetLimit(int budget) { return budget / kOutputLoopDivisor + 1; }

// The three members that connect, switch and collect.
long connectAndCollect(Cddms& client, SOCKET socket, const char* serial, char* output, int* capacity,
                       const char* command, int connectTimeOut, int failureLimit, bool wrap) {
  if (!collectingArgumentsOk(socket, serial, output, capacity, command)) return E_INVALIDARG;
  long r = openService(client, socket, serial, connectTimeOut);
  if (r < 0) return r;
  r = requestShell(socket, command);
  if (r < 0) return r;
  return collect(socket, output, capacity, failureLimit, wrap);
}

}  // namespace
}  // namespace ddms

using namespace ddms;

long Cddms::shellExcute(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                        int connectTimeOut) {
  return connectAndCollect(*this, socket, serial, output, capacity, command, connectTimeOut, kFixedFailureLimit, false);
}

long Cddms::shellExcuteInTime(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                              int connectTimeOut, int budget) {
  return connectAndCollect(*this, socket, serial, output, capacity, command, connectTimeOut, budgetLimit(budget),
                           false);
}

long Cddms::shellExcuteInTimeFlow(SOCKET socket, const char* serial, char* output, int* capacity, const char* command,
                                  int connectTimeOut, int budget) {
  return connectAndCollect(*this, socket, serial, output, capacity, command, connectTimeOut, budgetLimit(budget), true);
}

// The connection is the caller's: any socket, serial, capacity and time-out
// are taken as given. Only the pointers the call would dereference are
// refused.
long Cddms::shellExcuteNoConnect(SOCKET socket, const char*, char* output, int* capacity, const char* command, int) {
  if (output == nullptr || capacity == nullptr || command == nullptr) return E_INVALIDARG;
  long r = requestShell(socket, command);
  if (r < 0) return r;
  return collect(socket, output, capacity, kFixedFailureLimit, false);
}

long Cddms::shellExcute(SOCKET socket, const char* serial, const char* command, int connectTimeOut, int readTimeOut,
                        int writeTimeOut) {
  if (!streamArgumentsOk(socket, serial, command)) return E_INVALIDARG;
  ServiceTimeOuts timeOuts;
  timeOuts.read = readTimeOut;
  timeOuts.write = writeTimeOut;
  long r = openService(*this, socket, serial, connectTimeOut, timeOuts);
  if (r < 0) return r;
  return requestShell(socket, command);
}

long Cddms::_shellExcute(SOCKET socket, const char* serial, const char* command) {
  if (!streamArgumentsOk(socket, serial, command)) return E_INVALIDARG;
  const long r = requestShell(socket, command);
  if (r == kTransportFailure) mLastError = static_cast<int>(r);
  return r;
}
