// The device list text, entry by entry (wire/device_list.h).
#include "wire/device_list.h"

#include <cstring>

namespace ddms {
namespace {

struct StateWord {
  const char* word;
  size_t length;
  int state;
};

const StateWord kStateWords[] = {
    {"device", 6, kStateDevice},
    {"offline", 7, kStateOffline},
    {"recovery", 8, kStateRecovery},
    {"bootloader", 10, kStateBootloader},
};

// The code of a whole state text.
int stateOf(const char* text, size_t length) {
  for (const StateWord& w : kStateWords)
    if (length == w.length && std::memcmp(text, w.word, length) == 0) return w.state;
  return kOtherState;
}

// The state word that ends text[0, length), or nullptr.
const StateWord* endingWord(const char* text, size_t length) {
  for (const StateWord& w : kStateWords)
    if (length >= w.length && std::memcmp(text + length - w.length, w.word, w.length) == 0) return &w;
  return nullptr;
}

bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace

bool nextListEntry(const char* text, size_t length, size_t from, ListEntry* entry) {
  size_t at = from;
  while (at < length && text[at] != '\0') {
    if (isLineEnd(text[at])) {
      ++at;
      continue;
    }
    // One pass over the line: its end and its last TAB.
    size_t end = at;
    size_t tab = length;
    for (; end < length && text[end] != '\0' && !isLineEnd(text[end]); ++end)
      if (text[end] == '\t') tab = end;
    if (tab != length) {
      *entry = {at, tab - at, tab + 1, end - tab - 1, end, stateOf(text + tab + 1, end - tab - 1)};
      return true;
    }
    if (const StateWord* w = endingWord(text + at, end - at)) {
      *entry = {at, end - at - w->length, end - w->length, w->length, end, w->state};
      return true;
    }
    at = end;
  }
  return false;
}

}  // namespace ddms

