// The check that a device's entry name is one local path component.
#include <gtest/gtest.h>

#include <string>

#include "wire/names.h"

namespace {

using ddms::wire::escapedName;
using ddms::wire::isSafeLocalName;

struct NameCase {
  std::string name;
  bool posix, windows;  // safe under each set of rules
};

TEST(LocalNames, OneComponentOrRefused) {
  const NameCase cases[] = {
      {"file.txt", true, true},
      {".hidden", true, true},
      {"...", true, false},  // Windows strips the dots: "" is no name
      {"a b", true, true},
      {"caf\xc3\xa9", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../escape_file", false, false},
      {"d2/../../..", false, false},
      {"/", false, false},
      {"/etc/passwd", false, false},
      {"a/", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\\..\\b", true, false},
      {"..\\x", true, false},
      {"c:x", true, false},
      {"file:stream", true, false},
      {"trail.", true, false},
      {".. ", true, false},
      {"trail ", true, false},
      {"CON", true, false},
      {"con", true, false},
      {"nul.txt", true, false},
      {"Aux.tar.gz", true, false},
      {"PRN ", true, false},
      {"COM1", true, false},
      {"lpt9.log", true, false},
      {"CONIN$", true, false},
      {"conout$.x", true, false},
      {"COM0", true, true},
      {"COM10", true, true},
      {"LPT", true, true},
      {"CONSOLE", true, true},
      {"xcon", true, true},
      {"con_x.txt", true, true},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(isSafeLocalName(c.name, false), c.posix) << "POSIX: '" << c.name << "'";
    EXPECT_EQ(isSafeLocalName(c.name, true), c.windows) << "Windows: '" << c.name << "'";
  }
}

// A refused name is shown; it must not act on the terminal it is shown on.
TEST(LocalNames, ShownWithControlCharactersEscaped) {
  EXPECT_EQ(escapedName("../escape_file"), "../escape_file");
  EXPECT_EQ(escapedName("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(escapedName("\x1b]0;owned\x07\\x"), "\\x1b]0;owned\\x07\\x5cx");
  EXPECT_EQ(escapedName(std::string("a\0\n\x7f", 4)), "a\\x00\\x0a\\x7f");
}

}  // namespace
