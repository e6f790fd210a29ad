// Text that goes into the device's shell as one word. Pure functions over
// text: no socket.
#pragma once

namespace ddms {

// True when every byte of `word` is safe in a word of the device's sh
// (letters, digits and _ @ % + = : , . / -), so it can go into a command
// as it is. An empty word counts as safe.
bool isShellSafe(const char* word);

// Writes `word` as one word of the device's sh into destination[capacity]:
// unchanged when it is safe, otherwise in single quotes with '\'' for each
// quote inside. Returns the length written (NUL not counted), or -1 when
// the text and its NUL do not fit; destination then holds an empty text
// (when capacity > 0).
int quoteShellWord(const char* word, char* destination, int capacity);

}  // namespace ddms
