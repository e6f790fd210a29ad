// Text that goes into the device's shell as one word. Pure functions over
// text: no socket.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The same rule into a string, except that an empty word becomes '' (so it
// stays a word of its own). The text ends at a NUL, as a C text would.
std::string quoteShellWord(std::string_view word);

// Each word quoted as above, joined by single blanks: an argument vector as
// one command line that sh splits back into the same words.
std::string quoteShellWords(const std::vector<std::string>& words);

}  // namespace ddms
