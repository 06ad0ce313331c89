/*
 * Pins the UTF-8 text helpers to fixed inputs and outputs: Unicode White_Space for trimming and
 * splitting, ASCII-only case folding, U+FFFD repair of invalid bytes, and percent decoding that
 * keeps malformed escapes.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace pelmor::util {
namespace {

TEST(Trim, RemovesUnicodeSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  // Ideographic space, no-break space, line separator and NEL all count as space, and each is a
  // multi-byte sequence.
  EXPECT_EQ(trim("\u3000\u00a0x\u2028\u0085"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  // U+200B (zero width space) is not White_Space.
  EXPECT_EQ(trim("\u200bx"), "\u200bx");
  // An invalid byte stops the trim rather than being eaten.
  EXPECT_EQ(trim(" \xff "), "\xff");
}

TEST(SplitWords, SplitsAtEverySpaceAndDropsEmptyPieces) {
  // The two adjacent ideographic spaces yield no empty word between a and b.
  const auto words = split_words(" a\u3000\u3000b\tc ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
  EXPECT_TRUE(split_words(" \t ").empty());
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
  // The multi-byte letters come back unchanged; only ASCII bytes are folded.
  EXPECT_EQ(ascii_lower("SuDo \xC3\x84 \xEF\xBC\xB3"), "sudo \xC3\x84 \xEF\xBC\xB3");
  EXPECT_TRUE(iequals_ascii("X-Pelmor-Origin", "x-pelmor-origin"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
}

TEST(LossyUtf8, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},                 // truncated three-byte sequence
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},           // overlong form
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    // Every repaired output must itself be valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
  EXPECT_FALSE(is_valid_utf8("\xC3"));
}

TEST(PercentDecode, DecodesPairsAndKeepsLoneSigns) {
  EXPECT_EQ(percent_decode("%2e%2E/a%20b"), "../a b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // %zz has no hex digits and %4 lacks its second digit, so both stay as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%00"), std::string(1, '\0'));
}

}  // namespace
}  // namespace pelmor::util
