// Installation from the host: the staging plan and the texts that steer it.
// Pure functions over bytes: no socket, no file.
#pragma once

#include <cstddef>

namespace ddms {

constexpr int kStagingPathCapacity = 260;

// Where one call stages its package, in order, and what it empties when
// the device complains of missing permission or space. Each path is a
// format with one %d: the call's time, the same for every attempt.
struct StagingPlan {
  const char* paths[3];
  const char* cleanup;
};
// sixSocketForm: the form that takes its own clean-up and retry sockets,
// which stages first on the SD card for kind 2.
StagingPlan stagingPlan(bool sixSocketForm, int kind);

// The output's text: its bytes from the start up to the first NUL, looked
// at no further than capacity bytes. 0 for a null output or a capacity of 0
// or less.
size_t outputTextLength(const char* output, int capacity);

// True when the first `length` bytes of text contain "Permission denied" or
// "No space left on device" (the device's words for a folder that needs
// emptying).
bool callsForCleanup(const char* text, size_t length);

// "failed to copy[ PATH ] !" into output, cut to fit capacity and never
// written past it; a NUL follows when there is room. Returns the count of
// text bytes stored (NUL not counted); 0 for a null output or capacity <= 0.
int writeCopyFailure(char* output, int capacity, const char* stagingPath);

}  // namespace ddms
