// The package-manager commands built from caller text: a package name or a
// device path must come out as exactly one word of the device's sh, which
// the shell turns back into the caller's text, and nothing in it may start
// a second command. Checked with a small reader of sh words; destinations
// are heap blocks of exactly their capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wire/pm_command.h"

namespace {

bool plainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_@%+=:,./-", c);
}

// Reads one sh word that uses only plain bytes, '...' and \' (the forms the
// library writes). False when the text holds anything else: an unquoted
// blank, ;, |, $, `, a stray quote...
bool readWord(const std::string& s, std::string* word) {
  word->clear();
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string::npos) return false;
      word->append(s, i + 1, end - i - 1);
      i = end + 1;
    } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\'') {
      word->push_back('\'');
      i += 2;
    } else if (plainByte(s[i])) {
      word->push_back(s[i++]);
    } else {
      return false;
    }
  }
  return true;
}

char* block(int capacity) { return static_cast<char*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2048) return 0;
  const int capacity = (data[0] | (data[1] << 8)) % 700 - 4;
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.substr(0, text.find('\0'));  // caller text ends at its NUL

  // One word, or -1 with an empty text when it does not fit.
  char* out = block(capacity);
  const int n = ddms::quoteShellWord(text.c_str(), out, capacity);
  if (n >= 0) {
    if (n >= capacity || out[n] != '\0' || std::strlen(out) != static_cast<size_t>(n)) std::abort();
    std::string word;
    if (!readWord(out, &word) || word != text) std::abort();
    if (ddms::isShellSafe(text.c_str()) != (text == out)) std::abort();
  } else if (capacity > 0 && out[0] != '\0') {
    std::abort();
  }
  std::free(out);

  // The install command: the option, a blank, then the path as one word
  // (between double quotes when it is plain, which holds no $ ` \ or ").
  const int kind = data[0] % 4;
  char* command = block(capacity);
  int commandCapacity = capacity;
  const int c = ddms::buildInstallCommand(kind, text.c_str(), &commandCapacity, command, data[1]);
  if (commandCapacity != capacity) std::abort();
  if (c >= 0) {
    const std::string option = ddms::installOption(kind);
    const std::string cmd(command, static_cast<size_t>(c));
    if (c >= capacity || cmd.compare(0, option.size() + 1, option + " ") != 0) std::abort();
    std::string rest = cmd.substr(option.size() + 1), word;
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') {
      rest = rest.substr(1, rest.size() - 2);
      if (!ddms::isShellSafe(rest.c_str()) || rest != text) std::abort();
    } else if (!readWord(rest, &word) || word != text) {
      std::abort();
    }
  } else if (capacity >= 64 && command[0] != '\0') {
    std::abort();
  }
  std::free(command);

  // formatCommand writes at most its fixed capacity.
  char* fixed = block(ddms::kCommandCapacity);
  const int f = ddms::formatCommand(fixed, "pm uninstall %s", text.c_str());
  if (f >= ddms::kCommandCapacity || (f < 0 && fixed[0] != '\0') || (f >= 0 && static_cast<size_t>(f) != 13 + text.size()))
    std::abort();
  std::free(fixed);
  return 0;
}
