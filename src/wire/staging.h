// Installation from the host: the staging plan and the texts that steer it.
// Pure functions over bytes: no socket, no file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ddms {

constexpr int kStagingPathCapacity = 260;

// Where one call stages its package, in order, and what it empties when
// the device complains of missing permission or space. Each path is a
// format with one %s: the call's stamp, the same for every attempt.
struct StagingPlan {
  const char* paths[3];
  const char* cleanup;
};
// sixSocketForm: the form that takes its own clean-up and retry sockets,
// which stages first on the SD card for kind 2.
StagingPlan stagingPlan(bool sixSocketForm, int kind);

// What makes one call's staging name its own: the time (seconds since 1970,
// low 32 bits, as %d), this process's id and the call's number in the
// process (eight hex digits each): "1700000000_00003039_00000001". Two calls
// in one second, on two threads or in two processes, never stage to one
// path. Returns the length written, or -1 when it does not fit.
int formatStagingStamp(char* destination, int capacity, int32_t seconds, uint32_t processId, uint32_t call);

// True when the first `length` bytes of text contain "Permission denied" or
// "No space left on device" (the device's words for a folder that needs
// emptying).
bool callsForCleanup(const char* text, size_t length);

// "failed to copy[ PATH ] !" into output, cut to fit capacity and never
// written past it; a NUL follows when there is room. Returns the count of
// text bytes stored (NUL not counted); 0 for a null output or capacity <= 0.
int writeCopyFailure(char* output, int capacity, const char* stagingPath);

}  // namespace ddms
