// Walking the device list and waiting for a device.
#include <algorithm>
#include <cstring>

#include "core/wire.h"
#include "ddms.h"
#include "platform/platform.h"

namespace {

struct StateWord {
  const char* word;
  int length;
  int state;
};

// Searched in this order; the earliest occurrence wins (the words have
// different first letters, so two never start at one byte).
const StateWord kStateWords[] = {
    {"device", 6, 0},
    {"bootloader", 10, 3},
    {"recovery", 8, 2},
    {"offline", 7, 1},
};

// The earliest state word in text[from, end), or nullptr; *at is where it
// starts. One pass: at each byte every word is tried, so the walk of a list
// stays linear in its length (searching each word to the end of the text
// made walking a list of n entries cost n times its length). Bounded by
// `end` and by a NUL before it, so a text without a terminator is never read
// past its length; a NUL inside a match would have matched no letter.
const StateWord* findStateWord(const char* text, int from, int end, int* at) {
  for (int i = from; i < end && text[i] != '\0'; ++i) {
    for (const StateWord& w : kStateWords) {
      if (i + w.length <= end && text[i] == w.word[0] &&
          std::memcmp(text + i, w.word, static_cast<size_t>(w.length)) == 0) {
        *at = i;
        return &w;
      }
    }
  }
  return nullptr;
}

// Whether pattern occurs within the first n bytes of bytes. The listing
// stores no terminator, so the search is bounded by the count, and only this
// poll's bytes take part.
bool listsPattern(const char* bytes, int n, const char* pattern) {
  if (n <= 0) return false;
  const char* end = bytes + n;
  return std::search(bytes, end, pattern, pattern + std::strlen(pattern)) != end;
}

constexpr int kWaitPolls = 200;
constexpr int kWaitPauseMs = 99;
constexpr int kWaitReplyCapacity = 8192;

}  // namespace

int Cddms::getNextDevice(const char* text, int* position, int length, char* serial) {
  if (text == nullptr || position == nullptr || serial == nullptr) return -1;
  int pos = *position;
  if (pos < 0 || pos >= length) return -1;
  while (pos < length && (text[pos] == '\n' || text[pos] == '\r')) ++pos;
  *position = pos;

  int chosen = length;
  const StateWord* found = findStateWord(text, pos, length, &chosen);
  if (found == nullptr) {
    *position = -1;
    return -1;
  }
  int n = chosen - pos;
  std::memcpy(serial, text + pos, static_cast<size_t>(n));
  if (n > 0 && serial[n - 1] == '\t') --n;
  serial[n] = '\0';
  *position = chosen + found->length;
  return found->state;
}

long Cddms::waitforDevice(SOCKET socket, const char* serial, int) {
  if (socket == INVALID_SOCKET || serial == nullptr) return E_INVALIDARG;
  char pattern[64];
  if (ddms::boundedFormat(pattern, sizeof pattern, "%s\tdevice", serial) < 0) return E_INVALIDARG;

  // From here on the socket is ours: each failed poll leaves its socket
  // connected (or half-used), so the next poll needs a fresh one.
  long result = E_ABORT;
  SOCKET current = socket;
  char reply[kWaitReplyCapacity];
  for (int poll = 0; poll < kWaitPolls; ++poll) {
    const int n = getDevicesOnSocket(current, reply, kWaitReplyCapacity);
    if (listsPattern(reply, n, pattern)) {
      result = S_OK;
      break;
    }
    ddms::platform::sleepMs(kWaitPauseMs);
    if (current != INVALID_SOCKET) close(current);
    current = getTempSocket();
  }
  if (current != INVALID_SOCKET) close(current);
  return result;
}
