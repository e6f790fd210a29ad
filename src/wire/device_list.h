// The device list text, entry by entry. A pure function over bytes: no
// socket, so it can be tested by feeding and fuzzed.
//
//   line   serial TAB state (LF | CR LF | end of text)
//
// The server writes one line per device. Its states are words such as
// "device", "offline", "unauthorized", "no permissions" (with a blank), and
// serials are whatever names the devices were attached by, host names
// included ("mydevice-lab:5555"), so neither may be searched for words.
#pragma once

#include <cstddef>

namespace ddms {

// The codes of the four states the interface names; every other state text
// gives kOtherState.
enum : int { kStateDevice = 0, kStateOffline = 1, kStateRecovery = 2, kStateBootloader = 3, kOtherState = 4 };

struct ListEntry {
  size_t serialAt, serialLength;  // the text before the line's last TAB
  size_t stateAt, stateLength;    // the text after it, up to the line end
  size_t end;                     // where the line ends: its LF or CR, or the end of the text
  int state;
};

// The first entry at or after `from` in text[0, length), a NUL ending the
// text early. Line ends before it are skipped. A line without a TAB is an
// entry only when it ends with one of the four state words (the serial is
// then what comes before the word, a separating blank included); other such
// lines are passed over. false when no entry follows. Reads nothing at or
// past `length`.
bool nextListEntry(const char* text, size_t length, size_t from, ListEntry* entry);

}  // namespace ddms
