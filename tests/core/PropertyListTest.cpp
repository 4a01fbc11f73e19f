// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/PropertyList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/PropertyListReader.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

using namespace std::string_literals;
using Fault = PropertyListReader::Fault;

// Turns a signed count of seconds from the Unix epoch into a Date, so the tables can give instants
// as plain numbers. at(0) is 1970-01-01T00:00:00Z and at(-1) is 1969-12-31T23:59:59Z.
Date at(std::int64_t seconds) {
  return Date(std::chrono::seconds(seconds));
}

std::string plist(const std::string& body) {
  return "<plist version=\"1.0\">" + body + "</plist>";
}

// A value nested `levels` arrays deep, built without recursion.
Value nestedArrays(std::size_t levels) {
  // The innermost empty array is already level one, which is why the loop starts at 1.
  // nestedArrays(512) wraps it 511 times.
  Value value = Array{};
  for (std::size_t i = 1; i < levels; ++i) {
    Array outer;
    // Moving hands the whole inner tree to the new array. Copying it here would walk the tree
    // built so far on each round, which a million levels could not afford. The moved-from value is
    // assigned again on the next line before anything reads it.
    outer.push_back(std::move(value));
    value = Value(std::move(outer));
  }
  return value;
}

// Opens the arrays first and closes them afterwards, so the text needs no recursion either: two
// levels give <plist><array><array></array></array></plist>. The text is a single line and starts
// with the seven characters of <plist>, which one test below cuts off with substr(7).
std::string nestedArrayText(std::size_t levels) {
  std::string text = "<plist>";
  for (std::size_t i = 0; i < levels; ++i) text += "<array>";
  for (std::size_t i = 0; i < levels; ++i) text += "</array>";
  return text + "</plist>";
}

// Sends each value through the writer, the reader and the writer again. The values sit at the
// edges of their ranges or hold characters that XML treats specially. The carriage returns in
// "line ends", for instance, survive only because the writer spells them &#13;, as a raw one would
// be read back as a line feed.
TEST(PropertyListTest, EveryKindRoundTrips) {
  Dictionary wide;
  // The keys go in by number, which is not their byte order: "key10" sorts before "key2".
  for (int i = 0; i < 40; ++i) wide.set("key" + std::to_string(i), i);
  Data bytes(256);
  // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  // The 256 bytes are 85 groups of three and one byte over, so the base64 form also ends in a
  // padded group.
  for (int i = 0; i < 256; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const struct {
    const char* name;
    // Serves both as the input to the writer and as the result expected from the reader.
    Value value;
  } cases[] = {
      {"plain string", "hello"},
      {"empty string", ""},
      {"markup characters", "a & b < c > d ]]> e"},
      {"line ends", "one\r\ntwo\rthree\n"},
      {"surrounding whitespace", "  \t spaced \n "},
      {"non-ASCII", "Gr\u00fc\u00dfe \u65e5\u672c\u8a9e \U0001F600 \uFFFD"},
      {"zero", 0},
      {"negative", -42},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"largest signed", std::numeric_limits<std::int64_t>::max()},
      {"just above signed", std::uint64_t{1} << 63},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"real", 0.1},
      {"negative real", -1.5e-300},
      {"large real", 1.7976931348623157e308},
      {"denormal", 5e-324},
      {"integral real", 3.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"negative infinity", -std::numeric_limits<double>::infinity()},
      {"true", true},
      {"false", false},
      {"epoch", at(0)},
      {"second before epoch", at(-1)},
      {"1901", at(-2208988800)},
      {"year 0", at(-62167219200)},
      {"year -1", at(-62167219200 - 366 * 86400)},
      {"9999-12-31T23:59:59Z", at(253402300799)},
      {"year 10000", at(253402300800)},
      {"earliest date", at(std::numeric_limits<std::int64_t>::min())},
      {"latest date", at(std::numeric_limits<std::int64_t>::max())},
      {"empty data", Data{}},
      {"one byte", Data{0xff}},
      {"two bytes", Data{0, 1}},
      {"all bytes", bytes},
      {"empty array", Array{}},
      {"empty dictionary", Dictionary{}},
      {"wide dictionary", wide},
      {"nested", Dictionary{{"list", Array{1, "two", Array{}, Dictionary{{"", Dictionary{}}}}},
                            {"key & <key>\r", Data{1, 2, 3}},
                            {"\u00e9", at(1700000000)}}},
  };
  // The trace puts the case name into failure messages. A failed ASSERT leaves the whole test, so
  // the cases after it do not run; it is used where the next lines dereference the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto text = serializePropertyList(c.value, &error);
    ASSERT_TRUE(text) << error;
    const auto back = parsePropertyList(*text, &error);
    ASSERT_TRUE(back) << error << "\n" << *text;
    EXPECT_EQ(*back, c.value) << *text;
    // Checked apart from equality so that the integer's signedness has to survive too. 2^63 is one
    // more than the largest signed 64-bit integer, so it can only come back as an unsigned one.
    EXPECT_EQ(back->isUnsignedInteger(), c.value.isUnsignedInteger());
    // Writing the value read back must give the same bytes as the first time, which makes the
    // output depend on the value alone. Both sides are optionals, so a refusal here fails the
    // comparison as well.
    EXPECT_EQ(serializePropertyList(*back), text);
  }
}

// Stands apart from the round-trip table because NaN compares unequal to itself, so the EXPECT_EQ
// there would fail even on a correct result.
TEST(PropertyListTest, NotANumberRoundTrips) {
  const auto text = serializePropertyList(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<real>nan</real>"), std::string::npos) << *text;
  const auto back = parsePropertyList(*text);
  // The order matters: the optional has to hold a value before realValue() may be called on it,
  // and realValue() has to yield something before the next line dereferences it.
  ASSERT_TRUE(back && back->realValue());
  EXPECT_TRUE(std::isnan(*back->realValue()));
}

// Pins the output byte for byte, so a change to indentation, key order, escaping or the header
// shows up here even if the reader would still accept the text.
TEST(PropertyListTest, WriterOutputIsExact) {
  const Value value = Dictionary{
      {"zeta", Array{true, false, Array{}}},
      {"Alpha", Dictionary{{"b", 2.5}, {"a", -7}}},
      {"\u00e9t\u00e9", Data{'h', 'i', '!', '?'}},
      {"date", at(951782400)},
      {"empty", Dictionary{}},
      {"text", "a<b & c>\rd"},
  };
  // The optional is compared with the literal directly. An empty result counts as unequal, so a
  // refused value fails here without a check of its own. Empty containers are written as one tag,
  // and the carriage return in the text as &#13;.
  EXPECT_EQ(serializePropertyList(value),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Corvel//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Alpha</key>\n"
            "\t<dict>\n"
            "\t\t<key>a</key>\n"
            "\t\t<integer>-7</integer>\n"
            "\t\t<key>b</key>\n"
            "\t\t<real>2.5</real>\n"
            "\t</dict>\n"
            "\t<key>date</key>\n"
            "\t<date>2000-02-29T00:00:00Z</date>\n"
            "\t<key>empty</key>\n"
            "\t<dict/>\n"
            "\t<key>text</key>\n"
            "\t<string>a&lt;b &amp; c&gt;&#13;d</string>\n"
            "\t<key>zeta</key>\n"
            "\t<array>\n"
            "\t\t<true/>\n"
            "\t\t<false/>\n"
            "\t\t<array/>\n"
            "\t</array>\n"
            "\t<key>\u00e9t\u00e9</key>\n"
            "\t<data>aGkhPw==</data>\n"
            "</dict>\n"
            "</plist>\n");
  // A root that is no container stands on its own line inside <plist>, without indentation.
  EXPECT_EQ(serializePropertyList(Value("x")),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Corvel//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<string>x</string>\n"
            "</plist>\n");
}

// Has xmllint judge the output independently of this library's reader, so a mistake shared by the
// writer and the reader cannot hide. The test is skipped on machines where the tool is not
// installed.
TEST(PropertyListTest, WriterOutputIsValidAgainstTheDtd) {
  // The shell's "command -v" exits with zero only if it finds the program, and its output is
  // thrown away. Without this check the later run would fail for want of the tool and look like
  // invalid output.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  // Mixes the scalar kinds with empty and nested containers in one document, so a single run of
  // the tool covers the elements the writer uses for them.
  const Value value = Dictionary{{"all", Array{"s & <t>\r", -1, std::numeric_limits<std::uint64_t>::max(), 1.5,
                                               std::numeric_limits<double>::quiet_NaN(), true, false, at(-1),
                                               Data{1, 2, 3}, Array{}, Dictionary{}}},
                                 {"nested", Dictionary{{"k", Array{Dictionary{{"x", ""}}}}}}};
  const auto text = serializePropertyList(value);
  ASSERT_TRUE(text);
  test::TempDir dir;
  const std::string file = dir.write("out.plist", *text);
  // --dtdvalid checks against the DTD in the source tree rather than the one the document names,
  // --nonet forbids network access, and --noout keeps the document from being printed. Complaints
  // go to a log in the temporary folder. The exit status is zero only if the document is
  // well-formed and valid.
  const std::string command = "xmllint --noout --nonet --dtdvalid '" OSTREL_TEST_SOURCE_DIR
                              "/resources/PropertyList-1.0.dtd' '" +
                              file + "' 2>" + dir.file("log");
  EXPECT_EQ(std::system(command.c_str()), 0) << *text;
}

// Covers spellings that the writer does not produce but that the reader has to take, and checks
// the exact value each stands for.
TEST(PropertyListTest, ReaderAcceptsTheForms) {
  // The internal subset is full of false endings: a quoted entity value with a bracket and an
  // apostrophe, a comment with ]> and a processing instruction with ]>. A reader that simply
  // looked for the first ]> would stop too early and take the rest of the subset for content.
  const std::string prolog =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\r\n"
      "<!-- leading comment -->\n"
      "<!DOCTYPE plist SYSTEM \"x.dtd\" [\n"
      "  <!ENTITY name \"<dict> ] ' \">\n"
      "  <!-- ]> -->\n"
      "  <?pi ]> ?>\n"
      "]>\n";
  // Some cases worth tracing: a raw CR LF or lone CR in a string becomes one line feed, while
  // &#13; stays a carriage return. " 007 " is decimal 7, not octal, and -0X10 is -16. Unpadded
  // "aGk" carries 18 bits, of which the first 16 are the bytes "hi". The CDATA case keeps two
  // spaces before b, one from each side of the processing instruction.
  const struct {
    const char* name;
    std::string text;
    Value expected;
  } cases[] = {
      {"prolog with BOM, comment, internal subset", prolog + plist("<string>x</string>") + "\n<!-- trailing -->\n",
       "x"},
      {"no prolog", "<plist><true/></plist>", true},
      {"bare root value", "<dict><key>a</key><false/></dict>", Dictionary{{"a", false}}},
      {"layout whitespace ignored",
       "<plist>\n\t<dict>\n\t\t<key>a</key>\n\t\t<array>\n\t\t\t<integer>1</integer>\n\t\t</array>\n\t</dict>\n</"
       "plist>",
       Dictionary{{"a", Array{1}}}},
      {"whitespace-only containers", plist("<array>\n  </array>"), Array{}},
      {"string whitespace kept", plist("<string> \t\n </string>"), " \t\n "},
      {"key whitespace kept", plist("<dict><key> </key><string/></dict>"), Dictionary{{" ", ""}}},
      {"predefined entities", plist("<string>&lt;&gt;&amp;&apos;&quot;</string>"), "<>&'\""},
      {"character references", plist("<string>&#65;&#x42;&#xe9;&#x1F600;&#9;</string>"), "AB\u00e9\U0001F600\t"},
      {"CR LF normalised, &#13; kept", plist("<string>a\r\nb\rc&#13;&#10;</string>"), "a\nb\nc\r\n"},
      {"CDATA and comments", plist("<string>a<!-- x --> <![CDATA[<&>]]> <?pi?> b</string>"), "a <&>  b"},
      {"references in a key", plist("<dict><key>&amp;</key><integer>1</integer></dict>"), Dictionary{{"&", 1}}},
      {"empty elements", plist("<array><string/><data/><dict/><array/><dict></dict><string></string></array>"),
       Array{"", Data{}, Dictionary{}, Array{}, Dictionary{}, ""}},
      {"integer forms",
       plist("<array><integer>+5</integer><integer>-0</integer><integer>0x1F</integer><integer>-0X10</integer>"
             "<integer> 007 </integer></array>"),
       Array{5, 0, 31, -16, 7}},
      {"integer limits",
       plist("<array><integer>-9223372036854775808</integer><integer>18446744073709551615</integer>"
             "<integer>0xFFFFFFFFFFFFFFFF</integer><integer>-0x8000000000000000</integer></array>"),
       Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
             std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"real forms",
       plist("<array><real>1</real><real>-1.5E-3</real><real>.5</real><real>+2e3</real><real>+infinity</real>"
             "<real>-infinity</real><real>inf</real><real>-Inf</real></array>"),
       Array{1.0, -1.5e-3, 0.5, 2e3, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}},
      {"base64 with whitespace and without padding",
       plist("<array><data>\n\taGVs\n\tbG8=\n</data><data>aGk</data><data>aA</data><data> </data></array>"),
       Array{Data{'h', 'e', 'l', 'l', 'o'}, Data{'h', 'i'}, Data{'h'}, Data{}}},
      {"dates",
       plist("<array><date>2024-02-29T23:59:59Z</date><date>1969-12-31T23:59:59Z</date>"
             "<date>-0001-01-01T00:00:00Z</date><date>+10000-01-01T00:00:00Z</date></array>"),
       Array{at(1709251199), at(-1), at(-62198755200), at(253402300800)}},
      {"unknown attributes ignored", plist("<string a='&lt;'>x</string>"), "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto value = parsePropertyList(c.text, &error);
    // Must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(value) << error;
    EXPECT_EQ(*value, c.expected);
  }
}

// A repeated key is not an error. The second "a" replaces the integer 1 with a string, so even the
// kind of the value changes, and the dictionary still lists "a" just once.
TEST(PropertyListTest, LaterDuplicateKeyWins) {
  const auto value =
      parsePropertyList(plist("<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                              "<key>a</key><string>three</string></dict>"));
  // The first half rules out a refused document, the second a root that is not a dictionary. Both
  // have to hold before the next line dereferences them.
  ASSERT_TRUE(value && value->dictionaryValue());
  const Dictionary& d = *value->dictionaryValue();
  EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*d.find("a"), Value("three"));
}

// Covers bad input from the encoding up to the content of single elements. The expected texts are
// mostly short pieces of the message, so its wording can change around them.
TEST(PropertyListTest, ReaderRefusesMalformedInput) {
  // Many cases sit just past a limit that ReaderAcceptsTheForms accepts: 18446744073709551616 is
  // 2^64, one above the largest unsigned value, and 0x10000000000000000 is the same number in hex.
  // "QUJDR" is one full base64 group and a single character, whose 6 bits cannot fill a byte. The
  // bytes F4 90 80 80 would decode to U+110000, one past the end of Unicode.
  const struct {
    const char* name;
    // A std::string rather than a C string because one case holds a NUL byte, at which a C string
    // would appear to end.
    std::string text;
    const char* reason;  // a piece of the error text
  } cases[] = {
      {"empty input", "", "no root element"},
      {"only whitespace", " \n ", "no root element"},
      {"unclosed element", "<plist>\n<array>\n", "document ends inside an element"},
      {"mismatched end tag", "<plist>\n<array>\n</dict>\n</plist>", "line 3"},
      {"malformed tag", plist("<string x>y</string>"), "attribute"},
      {"invalid UTF-8 byte", plist("<string>\n\xff</string>"), "line 2: invalid UTF-8"},
      {"overlong UTF-8", plist("<string>\xc0\xaf</string>"), "invalid UTF-8"},
      {"encoded surrogate", plist("<string>\xed\xa0\x80</string>"), "invalid UTF-8"},
      {"truncated UTF-8", plist("<string>\xe6\x97</string>"), "invalid UTF-8"},
      {"UTF-8 above U+10FFFF", plist("<string>\xf4\x90\x80\x80</string>"), "invalid UTF-8"},
      {"control character", plist("<string>\x01</string>"), "U+0001"},
      {"NUL byte", plist("<string>a"s + '\0' + "b</string>"), "U+0000"},
      {"control character in a comment", "<!-- \x1f -->" + plist("<true/>"), "U+001F"},
      {"U+FFFE", plist("<string>\xef\xbf\xbe</string>"), "U+FFFE"},
      {"reference to NUL", plist("<string>&#0;</string>"), "names no XML character"},
      {"reference to a control", plist("<string>&#x1;</string>"), "names no XML character"},
      {"reference to a surrogate", plist("<string>&#xD800;</string>"), "names no XML character"},
      {"reference to U+FFFF", plist("<string>&#xFFFF;</string>"), "names no XML character"},
      {"reference beyond Unicode", plist("<string>&#x110000;</string>"), "names no XML character"},
      {"huge reference", plist("<string>&#99999999999999999999;</string>"), "names no XML character"},
      {"malformed reference", plist("<string>&#x;</string>"), "malformed character reference"},
      {"undeclared entity", plist("<string>&foo;</string>"), "&foo;"},
      {"entity of the internal subset", "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>",
       "&e;"},
      {"lone ampersand", plist("<string>a & b</string>"), "'&'"},
      {"unterminated reference", plist("<string>&amp</string>"), "'&'"},
      {"encoding other than UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + plist("<true/>"), "ISO-8859-1"},
      {"unknown element", "<plist>\n<array>\n<foo/>\n</array>\n</plist>", "line 3: unknown element <foo>"},
      {"unknown root element", "<foo/>", "unknown element <foo>"},
      {"text in a dictionary", plist("<dict>x<key>a</key><true/></dict>"), "text in <dict>"},
      {"text between dictionary entries", plist("<dict><key>a</key>\n  x\n<true/></dict>"), "text in <dict>"},
      {"text in an array", plist("<array><true/>x</array>"), "text in <array>"},
      {"CDATA in an array", plist("<array><![CDATA[x]]></array>"), "text in <array>"},
      {"text as the value", plist("hello"), "text in <plist>"},
      {"text before the root element", "x<plist><true/></plist>", "text before the root element"},
      {"text after the root element", plist("<true/>") + "\nx", "line 2: text after the root element"},
      {"two root elements", plist("<true/>") + plist("<true/>"), "more than one root element"},
      {"late XML declaration", "<!-- x --><?xml version=\"1.0\"?>" + plist("<true/>"), "XML declaration after"},
      {"DOCTYPE after the root", plist("<true/>") + "<!DOCTYPE plist>", "DOCTYPE after the root element"},
      {"two DOCTYPEs", "<!DOCTYPE plist><!DOCTYPE plist>" + plist("<true/>"), "more than one DOCTYPE"},
      {"'<' in an attribute", "<plist version=\"<1\"><true/></plist>", "'<' in an attribute value"},
      {"two values in plist", plist("<true/><false/>"), "more than one value"},
      {"empty plist", "<plist/>", "holds no value"},
      {"key without value at the end", plist("<dict><key>a</key></dict>"), "key \"a\" has no value"},
      {"key followed by key", plist("<dict><key>a</key><key>b</key><true/></dict>"), "key \"a\" has no value"},
      {"value without key", plist("<dict><true/></dict>"), "needs a <key>"},
      {"key in an array", plist("<array><key>a</key></array>"), "<key> outside a dictionary"},
      {"key as the value", plist("<key>a</key>"), "<key> outside a dictionary"},
      {"nested plist", plist("<array><plist/></array>"), "<plist> inside a value"},
      {"element in a string", plist("<string>a<b/></string>"), "element <b> inside <string>"},
      {"element in a key", plist("<dict><key><true/></key><true/></dict>"), "inside <key>"},
      {"content in true", plist("<true>yes</true>"), "<true> is not empty"},
      {"content in false", plist("<false><true/></false>"), "inside <false>"},
      {"integer above 2^64-1", plist("<integer>18446744073709551616</integer>"), "integer"},
      {"integer below -2^63", plist("<integer>-9223372036854775809</integer>"), "integer"},
      {"hex integer too large", plist("<integer>0x10000000000000000</integer>"), "integer"},
      {"empty integer", plist("<integer/>"), "integer"},
      {"integer with junk", plist("<integer>12a</integer>"), "integer \"12a\""},
      {"fractional integer", plist("<integer>1.5</integer>"), "integer"},
      {"double sign", plist("<integer>--1</integer>"), "integer"},
      {"bare 0x", plist("<integer>0x</integer>"), "integer"},
      {"spaced sign", plist("<integer>- 1</integer>"), "integer"},
      {"empty real", plist("<real></real>"), "real"},
      {"real with junk", plist("<real>1.5x</real>"), "real"},
      {"real exponent without digits", plist("<real>1e</real>"), "real"},
      {"hexadecimal real", plist("<real>0x1p3</real>"), "real"},
      {"real out of range", plist("<real>1e400</real>"), "real"},
      {"real double sign", plist("<real>+-1</real>"), "real"},
      {"base64 single leftover", plist("<data>QUJDR</data>"), "base64"},
      {"base64 over-padded", plist("<data>QQ===</data>"), "base64"},
      {"base64 padding inside", plist("<data>QQ=B</data>"), "base64"},
      {"base64 after padding", plist("<data>QQ==QUJD</data>"), "base64"},
      {"base64 early padding", plist("<data>Q===</data>"), "base64"},
      {"base64 foreign character", plist("<data>QU*D</data>"), "base64"},
      {"February 29 of a common year", plist("<date>2023-02-29T00:00:00Z</date>"), "invalid date"},
      {"month 13", plist("<date>2023-13-01T00:00:00Z</date>"), "invalid date"},
      {"day 0", plist("<date>2023-01-00T00:00:00Z</date>"), "invalid date"},
      {"hour 24", plist("<date>2023-01-01T24:00:00Z</date>"), "invalid date"},
      {"leap second", plist("<date>2016-12-31T23:59:60Z</date>"), "invalid date"},
      {"no zone", plist("<date>2023-01-01T00:00:00</date>"), "invalid date"},
      {"other zone", plist("<date>2023-01-01T00:00:00+01:00</date>"), "invalid date"},
      {"short fields", plist("<date>2023-1-01T00:00:00Z</date>"), "invalid date"},
      {"five-digit year without sign", plist("<date>20230-01-01T00:00:00Z</date>"), "invalid date"},
      {"three-digit signed year", plist("<date>-023-01-01T00:00:00Z</date>"), "invalid date"},
      {"year beyond a Date", plist("<date>+999999999999-01-01T00:00:00Z</date>"), "invalid date"},
      {"date only", plist("<date>2023-01-01</date>"), "invalid date"},
      {"date with junk", plist("<date>2023-01-01T00:00:00Zx</date>"), "invalid date"},
      {"513 levels", nestedArrayText(513), "deeper than 512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto value = parsePropertyList(c.text, &error);
    EXPECT_FALSE(value);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // Messages have to stay on one line even where the refused text itself contains line breaks,
    // so that callers can log or prefix them as they are.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  std::string error;
  EXPECT_FALSE(parsePropertyList(std::string_view(), &error));
  EXPECT_EQ(error, "line 1: no root element");
}

// Documents that are not well-formed XML 1.0: refused whichever way the reader goes, naming the line.
TEST(PropertyListTest, ReaderRefusesWhatIsNotWellFormedXml) {
  const struct {
    const char* name;
    std::string text;
    // Counted from 1, and the same for both ways of reading.
    int line;
  } cases[] = {
      {"duplicate attribute", "\n<plist version=\"1.0\" version=\"1.0\"><true/></plist>", 2},
      {"'&' in an attribute", "<plist>\n<string a=\"&\">x</string></plist>", 2},
      {"undefined entity in an attribute", "<plist>\n\n<string a=\"&foo;\">x</string></plist>", 3},
      {"']]>' in character data", "<plist>\n<string>a]]>b</string></plist>", 2},
      {"'--' inside a comment", "<plist>\n<!-- a -- b --><true/></plist>", 2},
      {"comment ending in '--->'", "<plist><true/>\n<!-- a ---></plist>", 2},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><plist><true/></plist>", 1},
      {"empty declaration", "<?xml?><plist><true/></plist>", 1},
      {"uppercase declaration", "<?XML version=\"1.0\"?><plist><true/></plist>", 1},
      {"standalone=\"maybe\"", "<?xml version=\"1.0\" standalone=\"maybe\"?><plist><true/></plist>", 1},
      {"declaration attributes out of order", "<?xml encoding=\"UTF-8\" version=\"1.0\"?><plist><true/></plist>", 1},
      {"version other than 1.x", "<?xml version=\"2.0\"?><plist><true/></plist>", 1},
      {"CDATA before the root element", "\n<![CDATA[x]]><plist><true/></plist>", 2},
      {"CDATA after the root element", "<plist><true/></plist>\n<![CDATA[x]]>", 2},
      {"DOCTYPE without a name", "\n<!DOCTYPE><plist><true/></plist>", 2},
      {"DOCTYPE with one public literal", "\n<!DOCTYPE plist PUBLIC \"-//x//EN\"><plist><true/></plist>", 2},
      {"junk internal subset", "<!DOCTYPE plist [\n junk ]><plist><true/></plist>", 2},
      {"element name starting with a digit", "<plist>\n<1a/></plist>", 2},
      {"attribute without a value", "<plist>\n<string x>y</string></plist>", 2},
      {"unquoted attribute", "<plist version=1.0>\n<true/></plist>", 1},
      {"end tag of another element", "<plist>\n<array>\n</dict></plist>", 3},
      {"space before the element name", "<plist>\n< true/></plist>", 2},
      {"processing instruction named xml in content", "<plist>\n<?xml version=\"1.0\"?><true/></plist>", 2},
      {"whitespace before the declaration", "\n<?xml version=\"1.0\"?><plist><true/></plist>", 2},
      {"unterminated comment", "<plist><true/></plist>\n<!-- x", 2},
      {"unterminated CDATA section", "<plist><string>\n<![CDATA[x</string></plist>", 2},
      {"'<' in text", "<plist><string>\na < b</string></plist>", 2},
      {"character reference with uppercase X", "<plist><string>\n&#X41;</string></plist>", 2},
      {"second root element", "<plist><true/></plist>\n<plist/>", 2},
      {"CR LF lines counted once", "<plist>\r\n<string>\r\n\xff</string></plist>", 3},
      {"lone CR ends a line", "<plist>\r<string>\r\x01</string></plist>", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the case with the direct pass allowed and again with the parser alone. The fault and
    // its line must not depend on which of them met the problem.
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "direct pass first" : "parser only");
      // A new reader for each run, so no error or fault left from the run before can satisfy the
      // checks.
      PropertyListReader reader(direct);
      EXPECT_FALSE(reader.read(c.text));
      EXPECT_EQ(reader.fault(), Fault::NotWellFormed) << reader.error();
      EXPECT_EQ(reader.error().rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << reader.error();
      EXPECT_EQ(reader.error().find('\n'), std::string::npos) << reader.error();
    }
  }
}

// Well-formed XML that the reader refuses by its own rules: entities beyond XML's predefined ones are never
// expanded, nesting is bounded, and only property-list elements and UTF-8 are read.
TEST(PropertyListTest, ReaderRefusesWellFormedXmlByDesign) {
  const std::string subset = "<!DOCTYPE plist [<!ENTITY e \"x\"> <!ENTITY ext SYSTEM \"file:///etc/passwd\">]>\n";
  const struct {
    const char* name;
    std::string text;
    // Tells a refusal by the reader's own rules from Fault::NotWellFormed, so a caller can
    // distinguish a broken document from a sound one that is not supported.
    Fault fault;
    const char* error;  // the whole error text
  } cases[] = {
      {"declared entity in text", subset + "<plist><string>&e;</string></plist>", Fault::Entity,
       "line 2: entity &e; is not expanded (only XML's predefined entities are)"},
      {"declared entity in an attribute", subset + "<plist version=\"&e;\"><true/></plist>", Fault::Entity,
       "line 2: entity &e; is not expanded (only XML's predefined entities are)"},
      {"external entity", subset + "<plist><string>&ext;</string></plist>", Fault::Entity,
       "line 2: external entity \"file:///etc/passwd\" is not expanded (only XML's predefined entities are)"},
      {"undeclared entity beside an external subset",
       "<!DOCTYPE plist SYSTEM \"p.dtd\">\n<plist><string>&u;</string></plist>", Fault::Entity,
       "line 2: entity &u; is not expanded (only XML's predefined entities are)"},
      {"undeclared entity in an attribute beside an external subset",
       "<!DOCTYPE plist SYSTEM \"p.dtd\">\n<plist a=\"&u;\"><true/></plist>", Fault::Entity,
       "line 2: entity &u; is not expanded (only XML's predefined entities are)"},
      {"entity declared through a parameter entity",
       "<!DOCTYPE plist [<!ENTITY % p \"<!ENTITY q 'x'>\"> %p;]>\n<plist><string>&q;</string></plist>", Fault::Entity,
       "line 2: entity &q; is not expanded (only XML's predefined entities are)"},
      {"513 levels", "<plist>\n" + nestedArrayText(513).substr(7), Fault::Depth,
       "line 2: nesting deeper than 512 levels"},
      {"unknown element", "<plist>\n<array>\n<foo/>\n</array>\n</plist>", Fault::Form, "line 3: unknown element <foo>"},
      {"unknown root element", "<html/>", Fault::Form, "line 1: unknown element <html>"},
      {"encoding other than UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><true/></plist>",
       Fault::Encoding, "line 1: encoding \"ISO-8859-1\" is not supported (UTF-8 only)"},
      {"UTF-16 with a byte order mark", "\xFF\xFE<\0p\0/\0>\0"s, Fault::Encoding,
       "line 1: UTF-16 and UTF-32 are not supported (UTF-8 only)"},
      {"UTF-16 without a byte order mark", "<\0t\0r\0u\0e\0/\0>\0"s, Fault::Encoding,
       "line 1: UTF-16 and UTF-32 are not supported (UTF-8 only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "direct pass first" : "parser only");
      PropertyListReader reader(direct);
      EXPECT_FALSE(reader.read(c.text));
      EXPECT_EQ(reader.fault(), c.fault);
      // Compares the full message in both modes, so the parser has to word a refusal exactly as
      // the reader does when the direct pass goes first. For the external entity the message gives
      // the identifier from its declaration, not any content behind it.
      EXPECT_EQ(reader.error(), c.error);
    }
  }
}

// The direct pass reads the common form and gives up on the rest; either way the value is the same.
TEST(PropertyListTest, DirectPassAndParserReadTheSameValues) {
  // Holds text that needs escaping, numbers at the edges, a date before the epoch and empty
  // containers, so the writer's own form exercises much of the direct pass.
  const Value record = Dictionary{{"name", "Zo\u00eb & <friends> ]] > \U0001F600"},
                                  {"ids", Array{1, -2, std::numeric_limits<std::uint64_t>::max()}},
                                  {"when", at(-1)},
                                  {"bytes", Data{0, 1, 2, 255}},
                                  {"flags", Array{true, false, Array{}, Dictionary{}}},
                                  {"real", 2.5}};
  // Dereferenced without a check, which relies on the record holding only values that have an XML
  // form. A null added to it would make the optional empty.
  const std::string written = *serializePropertyList(record);
  // Small differences decide the outcome: a DOCTYPE with a system identifier is still read
  // directly, one with an internal subset is not. Character references and comments between
  // elements are fine, but a comment inside a string makes the direct pass give up.
  const struct {
    const char* name;
    std::string text;
    bool direct;  // whether the direct pass reads it
  } cases[] = {
      {"the writer's form", written, true},
      {"byte order mark, comments, system DOCTYPE",
       "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- a -->\n<!DOCTYPE plist SYSTEM \"x.dtd\">\n<plist>\n<!-- b -->"
       "<array><string>&#x1F600;&#65;&lt;</string></array></plist>\n<!-- c -->\n",
       true},
      {"bare root value", "<dict><key>k</key><string/></dict>", true},
      {"CR LF line ends", "<plist>\r\n<string>a\r\nb</string></plist>", false},
      {"CDATA", "<plist><string><![CDATA[<&>]]></string></plist>", false},
      {"attributes", "<plist version='1.0'><string a=\"b\">x</string></plist>", false},
      {"spaces in tags", "<plist ><true /></plist >", false},
      {"internal subset", "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><true/></plist>", false},
      {"comment in a string", "<plist><string>a<!-- x -->b</string></plist>", false},
      {"processing instruction", "<?pi x?><plist><true/></plist>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader built without an argument tries the direct pass first; false turns that pass off.
    PropertyListReader both, parserOnly(false);
    ASSERT_TRUE(both.read(c.text)) << both.error();
    ASSERT_TRUE(parserOnly.read(c.text)) << parserOnly.error();
    // Giving up is not a failure: read() has succeeded above in either case, and readDirectly()
    // only tells which way the value came. A change that made the direct pass give up on the
    // writer's form would still yield correct values, and this line is what would notice it.
    EXPECT_EQ(both.readDirectly(), c.direct);
    EXPECT_FALSE(parserOnly.readDirectly());
    EXPECT_EQ(both.takeValue(), parserOnly.takeValue());
  }
}

// Files are read in pieces: across piece boundaries the direct pass reads on, when it gives up late the parser
// reads from the start, and faults deep in a file name their line.
TEST(PropertyListTest, FilesAreReadInPieces) {
  // Builds a text long enough to span several pieces. The names mix multi-byte characters, an
  // escaped ampersand and numbers of varying length, so a piece can end in the middle of a
  // character or a reference.
  Array items;
  for (int i = 0; i < 6000; ++i) {
    // The parentheses in Data(40, 7) matter: they make 40 bytes of value 7, while braces would
    // make two bytes, 40 and 7.
    items.push_back(Dictionary{{"name", "\u6771\u4eac & co " + std::to_string(i)}, {"data", Data(40, 7)}});
  }
  const Value value(std::move(items));
  const std::string text = *serializePropertyList(value);
  // Guards the premise of the test. If the text became much shorter, it could fit into a single
  // piece and the checks below would pass without crossing a boundary.
  ASSERT_GT(text.size(), 400'000u);
  test::TempDir dir;
  // The descriptor object stays in scope until readFile() has returned, so the reader can use the
  // plain number for the whole read.
  auto readFile = [](const std::string& path, PropertyListReader& reader) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and would not
    // compile in a lambda that returns one.
    EXPECT_TRUE(fd);
    return reader.readFile(fd.get());
  };
  {
    PropertyListReader reader;
    ASSERT_TRUE(readFile(dir.write("big.plist", text), reader)) << reader.error();
    EXPECT_TRUE(reader.readDirectly());
    EXPECT_EQ(reader.takeValue(), value);
  }
  {
    // A CDATA section near the end: the direct pass gives up there, the parser reads the whole file again.
    std::string late = text;
    // The items contain no arrays, so the last </array> closes the root. The new string lands
    // behind the 6000 dictionaries as one more item.
    late.insert(late.rfind("</array>"), "<string><![CDATA[x]]></string>\n");
    PropertyListReader reader;
    ASSERT_TRUE(readFile(dir.write("late.plist", late), reader)) << reader.error();
    EXPECT_FALSE(reader.readDirectly());
    const Value read = reader.takeValue();
    ASSERT_TRUE(read.arrayValue());
    // 6000 dictionaries and the added string. A higher count would mean that items from the
    // abandoned direct pass had been kept when the parser began again.
    EXPECT_EQ(read.arrayValue()->size(), 6001u);
  }
  {
    std::string broken = text;
    broken.insert(broken.rfind("</array>"), "<string>\x01</string>\n");
    // Counts the line feeds in front of the control character. The character's own line number is
    // one more than that, as lines count from 1, and the writer ends its lines with plain line
    // feeds, so no other line end has to be considered.
    const auto lines =
        std::count(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(broken.rfind('\x01')), '\n');
    PropertyListReader reader;
    EXPECT_FALSE(readFile(dir.write("broken.plist", broken), reader));
    EXPECT_EQ(reader.error(),
              "line " + std::to_string(lines + 1) + ": control character U+0001, which XML 1.0 cannot carry");
  }
  // A device that never ends is refused at its first byte rather than read on.
  std::string error;
  EXPECT_FALSE(readPropertyListFile("/dev/zero", &error));
  // The path comes first and the reader's own message, line included, follows it. Reading to the
  // end before checking would never return here.
  EXPECT_EQ(error, "/dev/zero: line 1: control character U+0000, which XML 1.0 cannot carry");
}

// Tests both sides of the limit: 512 levels pass the reader and the writer, and 513 are refused by
// the writer. The <plist> element itself does not count as a level, or the first document would
// already be too deep.
TEST(PropertyListTest, NestingLimitIsExact) {
  std::string error;
  const auto deepest = parsePropertyList(nestedArrayText(512), &error);
  ASSERT_TRUE(deepest) << error;
  EXPECT_EQ(*deepest, nestedArrays(512));
  EXPECT_TRUE(serializePropertyList(*deepest, &error)) << error;
  // 513 levels, a dictionary among them and an empty array innermost: each counts as a level.
  Array outer;
  // An array holding a dictionary holding an empty array makes three levels, and the 510 wraps
  // below bring the total to 513. Had dictionaries or empty containers not been counted, the value
  // would pass as 512 levels.
  outer.push_back(Dictionary{{"k", Array{}}});
  Value tooDeep(std::move(outer));
  for (int i = 0; i < 510; ++i) {
    Array a;
    a.push_back(std::move(tooDeep));
    tooDeep = Value(std::move(a));
  }
  EXPECT_FALSE(serializePropertyList(tooDeep, &error));
  EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
}

// Far beyond the limit, a walk that went down to the bottom before checking could exhaust the
// stack and crash instead of returning an error, so both directions have to stop at the limit.
TEST(PropertyListTest, MillionLevelsAreRefusedBothWays) {
  std::string error;
  EXPECT_FALSE(parsePropertyList(nestedArrayText(1'000'000), &error));
  EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;

  // Both halves look for the same words, so without clearing, a message left from the reader could
  // satisfy the check on the writer.
  error.clear();
  // The million-level value is a temporary that is destroyed at the end of this statement, so its
  // teardown has to cope with the depth as well.
  EXPECT_FALSE(serializePropertyList(nestedArrays(1'000'000), &error));
  EXPECT_NE(error.find("deeper than 512"), std::string::npos) << error;
}

// The writer has to refuse what the reader would reject, or it could produce files that cannot be
// read back. Its message says where in the value the problem lies.
TEST(PropertyListTest, WriterRefusesWhatXmlCannotCarry) {
  // Positions are paths of keys and array indices counted from 0: /1/1 is the second item of the
  // root's second item. A bad key is reported at the dictionary that holds it, so "\x02" inside
  // "a" gives /a, and one in the root dictionary gives "root value".
  const struct {
    const char* name;
    // The case with a NUL needs the s suffix on its literal, as a plain one would end at the NUL
    // and leave the valid string "a".
    Value value;
    const char* reason;
  } cases[] = {
      {"null root", Value(), "root value: null"},
      {"null in an array", Array{1, Array{2, Value()}}, "value at /1/1: null"},
      {"null in a dictionary", Dictionary{{"a", Dictionary{{"b", Value()}}}}, "value at /a/b: null"},
      {"invalid UTF-8", Array{"ok", "\xff"}, "/1: the string holds invalid UTF-8"},
      {"encoded surrogate", "\xed\xa0\x80", "invalid UTF-8"},
      {"truncated sequence", "a\xc3", "invalid UTF-8"},
      {"control character", "a\x01", "U+0001"},
      {"NUL", "a\0b"s, "U+0000"},
      {"escape character", "\x1b[0m", "U+001B"},
      {"U+FFFE", "\xef\xbf\xbe", "U+FFFE"},
      {"U+FFFF", "\xef\xbf\xbf", "U+FFFF"},
      {"bad key", Dictionary{{"a", Dictionary{{"\x02", 1}}}}, "value at /a: a key holds control character U+0002"},
      {"invalid UTF-8 key", Dictionary{{"\xfe", 1}}, "root value: a key holds invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(serializePropertyList(c.value, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

// Follows the file functions through success and several kinds of failure. The error string is
// reused throughout, so a failing call has to replace its content for the checks after it to hold.
TEST(PropertyListTest, FilesRoundTripAndErrorsNameThePath) {
  test::TempDir dir;
  const std::string path = dir.file("prefs.plist");
  const Value value = Dictionary{{"name", "x"}, {"count", 3}};
  std::string error;
  ASSERT_TRUE(writePropertyListFile(path, value, 0600, &error)) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. 0600 grants nothing to group or
  // others, so a usual umask has no bits to take away and the comparison can be exact.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto back = readPropertyListFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, value);

  EXPECT_FALSE(readPropertyListFile(dir.file("missing.plist"), &error));
  EXPECT_NE(error.find(dir.file("missing.plist")), std::string::npos) << error;

  // Lines are counted in the file as written, although the parser changes its buffer in place.
  const std::string bad =
      dir.write("bad.plist", "<plist>\r\n<array>\r\n\r\n<string>a\r\n\r\n</string>\r\n<foo/></array></plist>");
  EXPECT_FALSE(readPropertyListFile(bad, &error));
  EXPECT_EQ(error, bad + ": line 7: unknown element <foo>");
  const std::string unclosed = dir.write("unclosed.plist", "<plist>\n<array>\n<string>\n\n</string>\n</plist>\n");
  EXPECT_FALSE(readPropertyListFile(unclosed, &error));
  EXPECT_EQ(error.rfind(unclosed + ": line 6: ", 0), 0u) << error;

  EXPECT_FALSE(writePropertyListFile(dir.file("null.plist"), Value(), 0644, &error));
  EXPECT_EQ(error, dir.file("null.plist") + ": root value: null has no XML form");
  // A refused value must leave no file behind under the target name, not even an empty one.
  EXPECT_NE(::access(dir.file("null.plist").c_str(), F_OK), 0);
  // The value itself can be written here, so the refusal comes from the file system: the parent
  // folders do not exist, and the writer does not create them. The message has to name the path in
  // this case too.
  EXPECT_FALSE(writePropertyListFile(dir.file("no/such/folder.plist"), value, 0644, &error));
  EXPECT_EQ(error.rfind(dir.file("no/such/folder.plist") + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace ostrel
