// The tool's view of a peer's text (tools/ddms/text.h): what a terminal
// gets and what --json gets, byte by byte, at the edges of UTF-8 where a
// decoder that is too lenient lets a control character or an invalid
// sequence through.
#include <gtest/gtest.h>

#include <string>

#include "../../tools/ddms/text.h"

namespace {

TEST(ToolText, ShownAndJsonForEveryKindOfByte) {
  struct Case {
    std::string in, shown, json;
    bool utf8;
  } cases[] = {
      {"plain café ✓ 😀", "plain café ✓ 😀", "\"plain café ✓ 😀\"", true},
      {"a\x1b[2Jb", "a\\x1b[2Jb", "\"a\\u001b[2Jb\"", true},
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\"\\u0007\\u0008\\t\\n\\u000b\\u000c\\r\"", true},
      {std::string("n\0l", 3), "n\\x00l", "\"n\\u0000l\"", true},
      {"del\x7f", "del\\x7f", "\"del\\u007f\"", true},
      {"csi\xc2\x9b", "csi\\u009b", "\"csi\\u009b\"", true},         // C1 as UTF-8
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0", "\"nbsp\xc2\xa0\"", true},    // the first code point past C1
      {"raw\x9b", "raw\\x9b", "\"raw\\ufffd\"", false},              // C1 as a bare byte
      {"\xc0\x9b", "\\xc0\\x9b", "\"\\ufffd\\ufffd\"", false},       // overlong ESC-like
      {"\xe0\x80\x9b", "\\xe0\\x80\\x9b", "\"\\ufffd\\ufffd\\ufffd\"", false},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},  // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", false},  // past U+10FFFF
      {"cut\xe2\x82", "cut\\xe2\\x82", "\"cut\\ufffd\\ufffd\"", false},
      {"q\"b\\", "q\"b\\", "\"q\\\"b\\\\\"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::shown(c.in), c.shown) << c.in;
    EXPECT_EQ(cli::jsonString(c.in), c.json) << c.in;
    EXPECT_EQ(cli::validUtf8(c.in), c.utf8) << c.in;
  }
  EXPECT_EQ(cli::shownLines("s1\tdevice\r\ns2\x1b\toffline\n"), "s1\tdevice\\r\ns2\\x1b\toffline\n");
  EXPECT_EQ(cli::hexBytes("raw\x9b"), "7261779b");
}

}  // namespace
