// The one service preamble: every service opens its exchange with the
// server through these functions.
//
//   1. arguments        (the service's own checks, before any traffic)
//   2. connect          openService: connectToADB with the service's time-out
//   3. time-outs        openService: receive and send time-outs (5500 ms)
//   4. transport        openService: "host:transport:SERIAL" unless serial is null
//   5. request          exchange: frame the request text (E_INVALIDARG if it
//                       does not fit its buffer)
//   6. send             exchange: one send of the whole frame, or 0x80072746
//   7. status           exchange: four bytes within 16500 ms, or 0x80072746
//   8. verdict          exchange: "OKAY" -> S_OK, anything else -> `refused`
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/wire.h"
#include "ddms.h"

namespace ddms {

// Access to Cddms's private members from the library's own code.
struct Internal {
  static long connectToADB(Cddms& c, SOCKET s, long connectTimeOut) { return c.connectToADB(s, connectTimeOut); }
  static long setDevice(Cddms& c, SOCKET s, const char* serial) { return c.setDevice(s, serial); }
  static void onError(Cddms& c, long code, const char* message) { c.onError(code, message); }
  static int connectTimeOut(const Cddms& c) { return c.mConnectTimeOut; }
  static int readTimeOut(const Cddms& c) { return c.mReadTimeOut; }
  static int writeTimeOut(const Cddms& c) { return c.mWriteTimeOut; }
  static SOCKET& ownSocket(Cddms& c) { return c.mSocket; }
  static void setLastError(Cddms& c, long code) { c.mLastError = static_cast<int>(code); }
};

struct ServiceTimeOuts {
  int read = kServiceTimeOut;
  int write = kServiceTimeOut;
};

// Steps 2 to 4. serial == nullptr: a service addressed to the server itself
// (no transport switch). Returns S_OK or the failing step's code.
long openService(Cddms& client, SOCKET socket, const char* serial, long connectTimeOut,
                 ServiceTimeOuts timeOuts = ServiceTimeOuts());

enum class Status { Read, Skip };

// Steps 5 to 8 for a request text that the caller has already formed
// (with boundedFormat into its own text buffer).
// `frameCapacity` is the capacity of the service's framing buffer (at most
// 16384). With Status::Skip the call returns S_OK after the send.
long exchange(SOCKET socket, const char* text, int frameCapacity, long refused, Status status = Status::Read);

}  // namespace ddms
