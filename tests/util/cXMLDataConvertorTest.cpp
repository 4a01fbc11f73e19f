// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/cXMLDataConvertor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrel/core/LogCapture.h"

namespace ostrel {
namespace {

using ::testing::StartsWith;

// The expected values follow from counting characters. In "<v>a&b<c</v>" the piece between the two
// '>' is "a&b<c</v"; dropping the length of the name plus two, for "</", leaves "a&b<c". The
// closing name is not compared, so </b> ends <a> just as well.
TEST(PseudoXMLTest, ReadsInnerElementsByCountingPieces) {
  struct Case {
    const char* name;
    std::string text;
    // Null is for text without the nested structure; an empty dictionary means that the structure
    // was there but its inner element gave no entry.
    std::optional<Dictionary> expected;
  };
  // The multi-byte cases fail if bytes are counted. For the name é the closing mark is three
  // characters but four bytes, so "xé</a" must give "xé", where cutting four bytes would split the
  // é. The piece "é<" has three bytes but two characters, too few for a closing mark of three.
  const Case cases[] = {
      {"one inner element", "<home_dir><url>afp://server/Users/ann</url></home_dir>",
       Dictionary{{"url", "afp://server/Users/ann"}}},
      {"two inner elements, any outer name", "<x><url>u</url><path>/Users/ann</path></x>",
       Dictionary{{"url", "u"}, {"path", "/Users/ann"}}},
      {"repeated name replaces", "<o><a>1</a><a>2</a></o>", Dictionary{{"a", "2"}}},
      {"ampersand and stray < stay in the value", "<o><v>a&b<c</v></o>", Dictionary{{"v", "a&b<c"}}},
      {"empty value", "<o><v></v></o>", Dictionary{{"v", ""}}},
      {"closing marks are counted, not compared", "<o><a>1</b></o>", Dictionary{{"a", "1"}}},
      {"value shorter than its closing mark gives no entry", "<o><long>x</o></o>", Dictionary{}},
      {"closing mark of a multi-byte name counted in characters", "<o><\u00e9>x\u00e9</a></o>",
       Dictionary{{"\u00e9", "x\u00e9"}}},
      {"multi-byte closing mark counted in characters", "<o><a>x</\u00e9></o>", Dictionary{{"a", "x"}}},
      {"multi-byte first character of a name piece", "<o>\u2039\u00e9>x\u00e9</a></o>",
       Dictionary{{"\u00e9", "x\u00e9"}}},
      {"too short in characters, long enough in bytes", "<o><a>\u00e9<></o>", Dictionary{}},
      {"outer element without inner element", "<home_dir></home_dir>", std::nullopt},
      {"single element without an outer one", "<url>u</url>", std::nullopt},
      {"missing final >", "<home_dir><url>u</url></home_dir", std::nullopt},
      {"no > at all", "plain text", std::nullopt},
      {"empty text", "", std::nullopt},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MutableDictionaryFromPseudoXMLString(c.text), c.expected);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST(PseudoXMLTest, ElementsAreWrittenUnescapedAndReadBack) {
  EXPECT_EQ(PseudoXMLStringForKeyAndValue("url", "a&b<c"), "<url>a&b<c</url>");
  // The writer makes inner elements only, so the caller adds the outer one; without it the reader
  // would return null.
  const std::string text = "<home_dir>" + PseudoXMLStringForKeyAndValue("url", "smb://h/s") +
                           PseudoXMLStringForKeyAndValue("path", "/ann") + "</home_dir>";
  EXPECT_EQ(MutableDictionaryFromPseudoXMLString(text), (Dictionary{{"url", "smb://h/s"}, {"path", "/ann"}}));
}

TEST(XMLStringTest, RoundTripsADictionary) {
  // The date is a whole number of seconds because dates in an XML property list carry no fraction,
  // and a finer time would not come back equal.
  const Dictionary original{{"name", "Ann"},
                            {"uid", 501},
                            {"flags", Array{true, false}},
                            {"nested", Dictionary{{"when", Date{std::chrono::seconds{1'700'000'000}}}}},
                            {"bytes", Data{0, 1, 255}}};
  const auto text = XMLString(original);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("<plist version=\"1.0\">"), std::string::npos);
  EXPECT_EQ(dictionaryFromXMLString(text), original);
}

TEST(XMLStringTest, FailuresGiveNullWithTheirLogLines) {
  // The lines are matched to the calls by position, so the order of the three calls matters. A
  // null value has no property-list form, a lone 0xE9 at the end is not valid UTF-8, and the last
  // text has a key without a value.
  LogCapture log;
  EXPECT_EQ(XMLString(Dictionary{{"bad", Value()}}), std::nullopt);
  EXPECT_EQ(dictionaryFromXMLString(std::string("caf\xe9")), std::nullopt);
  EXPECT_EQ(dictionaryFromXMLString(std::string("<plist><dict><key>a</key></dict></plist>")), std::nullopt);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Only the start is compared, because the source line number that follows changes with any edit
  // of the converter.
  EXPECT_THAT(lines[0], StartsWith("### Error:VxPropertyListCreateXMLData returned nil. File:cXMLDataConvertor Line:"));
  EXPECT_THAT(lines[1],
              StartsWith("### Error:VxStringCreateExternalRepresentation returned nil. File:cXMLDataConvertor Line:"));
  EXPECT_THAT(lines[2], StartsWith("### Error:"));
  EXPECT_NE(lines[2].find(" File:cXMLDataConvertor Line:"), std::string::npos);
}

TEST(XMLStringTest, NullTextAndNonDictionariesGiveNullSilently) {
  LogCapture log;
  EXPECT_EQ(dictionaryFromXMLString(std::nullopt), std::nullopt);
  const auto arrayText = XMLString(Dictionary{{"a", Array{1, 2}}});
  ASSERT_TRUE(arrayText);
  // This text is a well-formed property list, so nothing is logged, unlike for the malformed text
  // above; it gives null because its root is an array.
  EXPECT_EQ(dictionaryFromXMLString(std::string(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array><integer>1</integer>"
                "</array></plist>")),
            std::nullopt);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace ostrel
