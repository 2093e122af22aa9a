#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolm::base {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, ValidationFollowsTheWellFormedTable) {
  const std::string valid[] = {
      "",
      "ascii \x7F",
      "\xC2\x80",              // U+0080
      "\xDF\xBF",              // U+07FF
      "\xE0\xA0\x80",          // U+0800
      "\xED\x9F\xBF",          // U+D7FF
      "\xEE\x80\x80",          // U+E000
      "\xEF\xBF\xBF",          // U+FFFF
      "\xF0\x90\x80\x80",      // U+10000
      "\xF4\x8F\xBF\xBF",      // U+10FFFF
      std::string("a\0b", 3),  // NUL is a character
  };
  for (const auto& text : valid) EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);

  const std::string invalid[] = {
      "\x80",              // lone continuation
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong 3-byte
      "\xF0\x8F\xBF\xBF",  // overlong 4-byte
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // lead byte beyond the range
      "\xFF",
      "\xE2\x82",        // cut short at the end
      "\xC2x",           // cut short before ASCII
      "ok\xF0\x9F\x98",  // cut short four-byte sequence
  };
  for (const auto& text : invalid)
    EXPECT_FALSE(is_valid_utf8(text)) << testing::PrintToString(text);
}

TEST(Utf8, ToValidReplacesEachMaximalSubpart) {
  const std::string r = kReplacement;
  const std::pair<std::string, std::string> cases[] = {
      {"plain Привет", "plain Привет"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + "x"},  // one truncated sequence, one mark
      {"\xF0\x9F\x98", r},
      {"\xC0\x80", r + r},          // C0 never starts a sequence
      {"\xED\xA0\x80", r + r + r},  // surrogate: every byte on its own
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80\x80", r + r},
      {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + r},  // "€" kept, the cut tail replaced
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(to_valid_utf8(input), expected) << testing::PrintToString(input);
    EXPECT_EQ(make_valid_utf8(input), expected) << testing::PrintToString(input);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(input)));
    // Valid runs around the faults are kept whole.
    EXPECT_EQ(to_valid_utf8("[" + input + "]" + input), "[" + expected + "]" + expected);
  }
}

TEST(Utf8, CountsAndTakesCodePoints) {
  const std::string text = "aЖ€😀b";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points(text), 5u);
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {1, "a"}, {2, "aЖ"}, {3, "aЖ€"}, {4, "aЖ€😀"}, {5, text}, {99, text},
  };
  for (const auto& [count, expected] : cases) {
    EXPECT_EQ(take_code_points(text, count), expected) << count;
  }
}

TEST(Utf8, TrimUnicodeRemovesEveryWhiteSpaceCharacter) {
  const std::string spaces[] = {
      "\t",           "\n",           "\v",           "\f", "\r", " ",
      "\xC2\x85",                                      // U+0085
      "\xC2\xA0",                                      // U+00A0
      "\xE1\x9A\x80",                                  // U+1680
      "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",  // U+2000, U+2005, U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9",                  // U+2028, U+2029
      "\xE2\x80\xAF",                                  // U+202F
      "\xE2\x81\x9F",                                  // U+205F
      "\xE3\x80\x80",                                  // U+3000
  };
  for (const auto& space : spaces) {
    EXPECT_EQ(trim_unicode(space + "a " + space + "b" + space + space), "a " + space + "b")
        << testing::PrintToString(space);
  }
  const std::string kept[] = {
      "\xE2\x80\x8B",  // U+200B zero width space is not White_Space
      "\xEF\xBB\xBF",  // U+FEFF byte-order mark
      "\xE1\xA0\x8E",  // U+180E, no longer White_Space
      "\x1C",          // ASCII separators are not White_Space
  };
  for (const auto& other : kept) {
    EXPECT_EQ(trim_unicode(" " + other + "x" + other + " "), other + "x" + other)
        << testing::PrintToString(other);
  }
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode(" \xE3\x80\x80\t"), "");
  EXPECT_EQ(trim_unicode("\xFF "), "\xFF");  // invalid bytes are not white space
}

TEST(Utf8, TrimAsciiLeavesUnicodeSpaces) {
  EXPECT_EQ(trim_ascii(" \t\r\n\fx y\n"), "x y");
  EXPECT_EQ(trim_ascii("\xC2\xA0x\xC2\xA0"), "\xC2\xA0x\xC2\xA0");
  EXPECT_EQ(trim_ascii("   "), "");
}

}  // namespace
}  // namespace tolm::base
