// The installation's staging plan and the texts that steer it
// (wire/staging.h).
#include "wire/staging.h"

#include <algorithm>
#include <cstring>

#include "wire/framing.h"

namespace ddms {

StagingPlan stagingPlan(bool sixSocketForm, int kind) {
  static const char kInternalTmp[] = "/data/local/tmp/zt_%s.apk";
  static const char kInternal[] = "/data/local/zt_%s.apk";
  static const char kSdcard[] = "/sdcard/tmp/zt_%s.apk";
  if (sixSocketForm && kind == 2) return {{kSdcard, kInternal, kInternalTmp}, "rm -r /sdcard/tmp"};
  return {{kInternalTmp, kInternal, kSdcard}, "rm -r /data/local/tmp"};
}

int formatStagingStamp(char* destination, int capacity, int32_t seconds, uint32_t processId, uint32_t call) {
  return boundedFormat(destination, capacity, "%d_%08x_%08x", static_cast<int>(seconds), static_cast<unsigned>(processId),
                       static_cast<unsigned>(call));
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

}  // namespace ddms
