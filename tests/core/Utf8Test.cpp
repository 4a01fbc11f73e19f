// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

// Runs tables of byte strings and UTF-16 strings through the conversions and compares the results
// with fixed expectations. Decoding is checked twice, by whole-string conversion and by this loop,
// which counts the steps of the single-character decoder. The loop ends only because each call
// moves the position forward, even on ill-formed bytes.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) (void)decodeUtf8OrReplacement(text, at);
  return count;
}

TEST(Utf8Test, EachMaximalSubpartOfAnIllFormedSequenceIsOneReplacement) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  };
  // The literals are split where a letter such as b would otherwise be read as another hex digit
  // of the escape before it. The explicit length 3 keeps the zero byte from ending the string.
  const Case cases[] = {
      {"well-formed, every length", "a\u00e9\u6771\U0001F600", u"a\u00e9\u6771\U0001F600"},
      {"a zero byte is a character", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"the Unicode standard's example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"overlong forms", "\xC0\xAF\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"an encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"lead bytes that start nothing", "\xF5\xFF\xC1", u"\uFFFD\uFFFD\uFFFD"},
      {"truncated at the end", "x\xF0\x9F\x98", u"x\uFFFD"},
      {"truncated before ASCII",
       "\xE6\x97"
       "a",
       u"\uFFFDa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf16FromUtf8(c.bytes), c.text);
    // A character is a code point or one replacement, so pairs count once.
    std::size_t points = 0;
    // A lead surrogate skips its trail, so the first case has five UTF-16 units but four points.
    for (std::size_t i = 0; i < c.text.size(); ++i, ++points) {
      if (c.text[i] >= 0xD800 && c.text[i] <= 0xDBFF) ++i;
    }
    EXPECT_EQ(characters(c.bytes), points);
  }
}

TEST(Utf8Test, UnpairedSurrogatesBecomeReplacementsInUtf8) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"a pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"a lone lead",
       std::u16string(u"a\xD83D"
                      "b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"a lead at the end", std::u16string(u"a\xD83D"), "a\xEF\xBF\xBD"},
      {"trail before lead", std::u16string(u"\xDE00\xD83D"), "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8FromUtf16(c.text), c.bytes);
  }
}

TEST(Utf8Test, WellFormedTextSurvivesTheRoundTrip) {
  // The boundaries of every sequence length, and the ends of the surrogate range.
  const std::string text = "\x7F\u0080\u07FF\u0800\uD7FF\uE000\uFFFF\U00010000\U0010FFFF";
  ASSERT_TRUE(isValidUtf8(text));
  EXPECT_EQ(utf8FromUtf16(utf16FromUtf8(text)), text);
  // Seven characters take one unit each and the last two take a surrogate pair each: 7 + 4 = 11.
  EXPECT_EQ(utf16FromUtf8(text).size(), 11u);
}

}  // namespace
}  // namespace ostrel
