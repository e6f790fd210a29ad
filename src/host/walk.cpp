// Walking the device list and waiting for a device.
#include <cstring>

#include "ddms.h"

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

// First occurrence of word in text[from, end), or -1. Bounded by `end`
// (and by a NUL before it), so a text without a terminator is never read
// past its length.
int findWord(const char* text, int from, int end, const char* word, int length) {
  for (int i = from; i + length <= end; ++i) {
    if (text[i] == '\0') return -1;
    if (std::memcmp(text + i, word, static_cast<size_t>(length)) == 0) {
      // A NUL inside the match would have matched no letter, so the whole
      // word lies before any terminator.
      return i;
    }
  }
  return -1;
}

}  // namespace

int Cddms::getNextDevice(const char* text, int* position, int length, char* serial) {
  if (text == nullptr || position == nullptr || serial == nullptr) return -1;
  int pos = *position;
  if (pos < 0 || pos >= length) return -1;
  while (pos < length && (text[pos] == '\n' || text[pos] == '\r')) ++pos;
  *position = pos;

  int chosen = length;
  const StateWord* found = nullptr;
  for (const StateWord& w : kStateWords) {
    const int at = findWord(text, pos, length, w.word, w.length);
    if (at >= 0 && at < chosen) {
      chosen = at;
      found = &w;
    }
  }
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

long Cddms::waitforDevice(SOCKET, const char*, int) { return E_NOTIMPL; }
