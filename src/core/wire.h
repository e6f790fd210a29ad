// Wire primitives of the legacy members. `writeBytes` and `readBytes` are
// the only functions of the library that send or receive and `isTransient`
// its one rule for a failure worth another try; the platform layer holds
// them, since the new interface's connections (api/conn/conn.h) loop over
// them too, against deadlines. The legacy members loop over them with the
// receive budgets below. The framing they carry (`formatLength`, the one
// encoding of a length, `formatRequest`, `isOkay`) is in wire/framing.h.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "ddms.h"
#include "platform/platform.h"
#include "wire/framing.h"

namespace ddms {

// The transient-error rule and the one send and one receive, shared with
// the new interface's connections: the platform layer holds them.
using platform::isTransient;
using platform::readBytes;
using platform::writeBytes;

// Budgets are turned into receive counts with these divisors.
constexpr int kReadFullyDivisor = 5555;    // readFully
constexpr int kOutputLoopDivisor = 5500;  // shell output loops, install output
constexpr int kStatusBudget = 16500;      // three receives for a status
constexpr int kServiceTimeOut = 5500;     // the services' socket time-outs

// Up to `wanted` bytes within budget / 5555 + 1 receives (each receive,
// successful or transiently failed, spends one). Stops early when the peer
// closes or on a non-transient error. -1 for INVALID_SOCKET, a null buffer
// or wanted <= 0; otherwise the bytes stored (0..wanted).
int readFully(int wanted, SOCKET socket, void* buffer, int budget);

// The output loop shared by the shell members and the installation:
// receives into output + total, each asking for min(room, maxPiece),
// until the buffer is full, the peer closes, a non-transient error, or
// `failureLimit` transiently failed receives (a receive that delivers
// bytes spends nothing). With `wrap`, a full buffer is cleared and filling
// starts again at 0, so only the tail survives. `pauseMs` is slept after
// each transient failure. Returns the byte count stored.
struct OutputLoop {
  int maxPiece;
  int failureLimit;
  bool wrap;
  int pauseMs;
};
int readOutput(SOCKET socket, char* output, int capacity, const OutputLoop& loop);

}  // namespace ddms
