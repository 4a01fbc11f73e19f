// SPDX-License-Identifier: LGPL-2.1-or-later
// The record-file reader against the general property-list reader: the same files accepted with
// the same record, the same files refused with the same error text, and the files the store
// writes taken by the direct pass.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;
using native::RecordFileReader;
using native::StoredRecord;

constexpr const char* kUsers = "dsRecTypeStandard:Users";

// The view carries its own length, so a NUL inside the text is copied along when the caller passes
// a string of known size. A plain literal would end at its first NUL.
Data bytesOf(std::string_view text) {
  return Data(text.begin(), text.end());
}

// Flattens a record into text so that two records compare with one string comparison and a failure
// can print both. IDs and the order of attributes and values are part of the text, so a swap
// counts as a difference. Bytes go out as decimal numbers, which keeps unprintable ones readable:
// the value "bo" with ID 1 becomes "1=[98,111,]".
std::string describe(const StoredRecord& record) {
  std::string out = record.recordType + " next " + std::to_string(record.nextValueID) + "\n";
  for (const auto& attribute : record.attributes) {
    // Written before the values, so an attribute without values still leaves its line and cannot
    // vanish unnoticed.
    out += attribute.type + ":";
    for (const auto& value : attribute.values) {
      out += " " + std::to_string(value.id) + "=[";
      for (const std::uint8_t byte : value.bytes) out += std::to_string(byte) + ",";
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// The reader's views, read back into a record.
StoredRecord fromViews(const RecordFileReader& reader) {
  StoredRecord record;
  record.recordType = std::string(reader.recordType());
  record.nextValueID = reader.nextValueID();
  for (const auto& attribute : reader.attributes()) {
    auto& stored = record.attributes.emplace_back();
    stored.type = std::string(attribute.type);
    // The value is appended with the ID the reader reported. Going through addValue, which takes
    // no ID, would lose it and hide a misread one.
    for (const auto& value : attribute.values) stored.values.push_back({bytesOf(value.bytes), value.id});
  }
  return record;
}

// Reads `text` with a reader and with the general reader alone and expects the same outcome.
// `*direct` (when given) tells whether the direct pass took the file.
::testing::AssertionResult readsAlike(RecordFileReader& reader, std::string_view text, bool* direct = nullptr) {
  // A marker in place of an empty string: a refusal that gives no reason shows up as "(unset)" in
  // the failure text and differs from a real reason.
  std::string error = "(unset)";
  std::string generalError = "(unset)";
  const bool accepted = reader.parse(text, &error);
  const auto general = native::parseRecordFileGenerally(text, &generalError);
  // Acceptance is settled first. Past this point both sides agree, so the accepted branch may
  // dereference `general`.
  if (accepted != general.has_value()) {
    return ::testing::AssertionFailure() << "the reader " << (accepted ? "accepts" : "refuses (" + error + ")")
                                         << ", the general reader "
                                         << (general ? "accepts" : "refuses (" + generalError + ")");
  }
  // Written once the two readers agree on acceptance; on a disagreement the caller's variable
  // keeps its value. A refused file reports false.
  if (direct) *direct = accepted && reader.readDirectly();
  if (!accepted) {
    if (error != generalError) return ::testing::AssertionFailure() << error << " != " << generalError;
    if (!reader.attributes().empty()) return ::testing::AssertionFailure() << "a refused file left attributes";
    return ::testing::AssertionSuccess();
  }
  // The general reader's record is the yardstick, and both ways of getting a record out of the
  // reader, the converted copy and the views, have to match it.
  const std::string expected = describe(*general);
  if (describe(reader.toStoredRecord()) != expected || describe(fromViews(reader)) != expected) {
    return ::testing::AssertionFailure() << "read\n" << describe(fromViews(reader)) << "expected\n" << expected;
  }
  // Compared separately because describe prints the attributes but does not call name().
  if (reader.name() != general->name()) return ::testing::AssertionFailure() << "name " << reader.name();
  return ::testing::AssertionSuccess();
}

// A user whose values exercise every way text is written: references, non-ASCII text, bytes that
// must go as <data>, empty values and an attribute without values.
StoredRecord sampleUser() {
  // Later tests edit the written form of this record by literal text, such as "<string>501" or
  // "<string></string>". Changing a value here can leave those edits without a match, which
  // `edited` reports as a failure.
  StoredRecord record;
  record.recordType = kUsers;
  record.addValue(record.attribute(kDSNAttrRecordName), bytesOf("ada"));
  record.addValue(record.attribute(kDSNAttrRecordName), bytesOf("ada.lovelace"));
  record.addValue(record.attribute(kDS1AttrUniqueID), bytesOf("501"));
  // The reference is used up before the next attribute() call, which may add an entry to the
  // record.
  auto& realName = record.attribute("dsAttrTypeStandard:RealName");
  record.addValue(realName, bytesOf("Ada & <Lovelace> \"Countess\" 'A'"));
  // Characters of two, three and four UTF-8 bytes. The last three bytes are U+FFFD, the
  // replacement character, which is valid text in its own right and has to come back as it is.
  record.addValue(realName, bytesOf("Ünïcødé ✓ 😀 \xEF\xBF\xBD"));
  // XML turns a literal CR LF or lone CR into LF on reading, so these carriage returns survive
  // only if the file holds them in another form.
  record.addValue(record.attribute("dsAttrTypeStandard:Comment"), bytesOf("line one\r\nline two\ttabbed\r"));
  // Six bytes make exactly eight base64 characters without padding, "/9j/4AAQ", the text the
  // base64 cases below look for.
  record.addValue(record.attribute("dsAttrTypeStandard:JPEGPhoto"), Data{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10});
  // The explicit length 5 keeps what follows the NUL; without it the string would be just "a".
  record.addValue(record.attribute("dsAttrTypeNative:binary"), bytesOf(std::string("a\0b\x01\x7F", 5)));
  // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so this value is not UTF-8.
  record.addValue(record.attribute("dsAttrTypeNative:binary"), bytesOf("\xC3\x28 not UTF-8"));
  // U+FFFE: correctly encoded UTF-8, yet a character XML does not allow. Checking the encoding
  // alone would not catch it.
  record.addValue(record.attribute("dsAttrTypeNative:binary"), bytesOf("\xEF\xBF\xBE"));
  record.addValue(record.attribute("dsAttrTypeNative:empty"), Data{});
  // Nothing but spaces, which would come back empty if the reader trimmed text.
  record.addValue(record.attribute("dsAttrTypeNative:spaces"), bytesOf("   "));
  // Called for its side effect: it creates the attribute and leaves it without values.
  record.attribute("dsAttrTypeNative:novalues");
  record.addValue(record.attribute("dsAttrTypeStandard:Long"), Data(5000, 'x'));
  return record;
}

std::string fileOf(const StoredRecord& record) {
  std::string error;
  const auto text = native::serializeRecordFile(record, &error);
  // An EXPECT, since the ASSERT macros return without a value and so do not compile in a function
  // that returns a string. After a failure the caller goes on with an empty text.
  EXPECT_TRUE(text) << error;
  return text.value_or("");
}

// `text` with its first `from` replaced by `to`; fails the test when `from` is not there.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // Without this check a pattern that no longer matches would leave the file unedited, and the
  // case would test nothing.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string replacedEverywhere(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. With "\n" replaced by "\r\n", a newline at 10
  // moves to 11 and the search goes on at 12; resuming at 10 would find the same newline for ever.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(DirectoryRecordReaderTest, FilesTheStoreWritesAreReadDirectlyAndExactly) {
  StoredRecord nameOnly;
  nameOnly.recordType = "dsRecTypeNative:Things";
  nameOnly.addValue(nameOnly.attribute(kDSNAttrRecordName), bytesOf("thing"));
  StoredRecord noAttributes;
  noAttributes.recordType = kUsers;
  noAttributes.nextValueID = 0xFFFFFFFFu;
  StoredRecord highIDs = nameOnly;
  // An ID has to stay below nextValueID, so with the largest 32-bit number as nextValueID this is
  // the highest one a value can have.
  highIDs.attributes[0].values[0].id = 0xFFFFFFFEu;
  highIDs.nextValueID = 0xFFFFFFFFu;
  const std::vector<std::pair<const char*, StoredRecord>> cases = {
      {"sample user", sampleUser()},
      {"name only", nameOnly},
      {"no attributes", noAttributes},
      {"largest IDs", highIDs},
  };
  // One reader serves all the cases, so anything left over from the previous file would show in
  // the next.
  RecordFileReader reader;
  for (const auto& [label, record] : cases) {
    SCOPED_TRACE(label);
    bool direct = false;
    EXPECT_TRUE(readsAlike(reader, fileOf(record), &direct));
    // Falling back to the general reader would give the same record, so without this check a store
    // file that the direct pass no longer takes would go unnoticed.
    EXPECT_TRUE(direct);
    // readsAlike compares the readers with each other; this compares with the record that was
    // written, and so catches a mistake both readers share or one made in writing.
    EXPECT_EQ(describe(reader.toStoredRecord()), describe(record));
  }
  // A photo comes back as its bytes, not as text.
  ASSERT_TRUE(reader.parse(fileOf(sampleUser()), nullptr));
  // The text given to parse was a temporary and is gone by now, so the views must rest on memory
  // the reader itself holds.
  const auto* photo = reader.find("dsAttrTypeStandard:JPEGPhoto");
  ASSERT_NE(photo, nullptr);
  ASSERT_EQ(photo->values.size(), 1u);
  EXPECT_EQ(photo->values[0].bytes, std::string_view("\xFF\xD8\xFF\xE0\x00\x10", 6));
  // The record has two names, "ada" and "ada.lovelace"; the first one counts.
  EXPECT_EQ(reader.name(), "ada");
  EXPECT_EQ(reader.find("dsAttrTypeStandard:Missing"), nullptr);
}

TEST(DirectoryRecordReaderTest, OtherWellFormedFilesReadAsTheGeneralReaderReadsThem) {
  const std::string file = fileOf(sampleUser());
  // From the first <dict> up to the last </plist>, which is the outermost dictionary with
  // everything in it.
  const std::string body = file.substr(file.find("<dict>"), file.rfind("</plist>") - file.find("<dict>"));
  const std::string typeEntry = "\t<key>recordType</key>\n\t<string>dsRecTypeStandard:Users</string>\n";
  // Each case is a spelling the store does not use but a property list may. Several still say 501:
  // "&#53;&#x30;1" is decimal 53 for "5", hexadecimal 30 for "0", then a plain "1". In the
  // duplicate-key case the UniqueID array appears twice, with 9 first and 501 second, and both
  // readers must settle on the same one.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"CR LF line ends", replacedEverywhere(file, "\n", "\r\n")},
      {"byte order mark", "\xEF\xBB\xBF" + file},
      {"no declaration or DOCTYPE", "<plist version=\"1.0\">" + body + "</plist>"},
      {"bare dictionary", body},
      {"spaces in tags", replacedEverywhere(file, "<key>", "<key >")},
      {"comment between elements", edited(file, "\t<key>attributes", "<!-- note -->\t<key>attributes")},
      {"comment inside a value", edited(file, "<string>501", "<string>5<!-- x -->01")},
      {"CDATA value", edited(file, "<string>501</string>", "<string><![CDATA[5<0>1]]></string>")},
      {"empty-element string", edited(file, "<string></string>", "<string/>")},
      {"literal carriage return", edited(file, "<string>501", "<string>5\r01")},
      {"literal >", edited(file, "<string>501", "<string>5>01")},
      {"character references", edited(file, "<string>501", "<string>&#53;&#x30;1")},
      {"reference in a key", edited(file, "<key>dsAttrTypeStandard:UniqueID</key>\n\t\t<array>\n\t\t\t<string>",
                                    "<key>dsAttrTypeStandard:Unique&#73;D</key>\n\t\t<array>\n\t\t\t<string>")},
      {"quote entities", edited(file, "<string>501", "<string>&quot;&apos;501")},
      {"extra top-level key",
       edited(file, "\t<key>attributes", "\t<key>comment</key>\n\t<integer>1</integer>\n\t<key>attributes")},
      {"integer with spaces", edited(file, "<integer>1</integer>", "<integer> 1 </integer>")},
      {"hexadecimal integer", edited(file, "<integer>1</integer>", "<integer>0x1</integer>")},
      {"signed integer", edited(file, "<integer>1</integer>", "<integer>+1</integer>")},
      {"leading zeros", edited(file, "<integer>1</integer>", "<integer>00000000001</integer>")},
      {"base64 with spaces", edited(file, "<data>/9j/4AAQ</data>", "<data> /9j/\n4AAQ </data>")},
      {"unpadded base64", edited(file, "<data>/9j/4AAQ</data>", "<data>/9j/4AA</data>")},
      {"later duplicate key",
       edited(file, "\t\t<key>dsAttrTypeStandard:UniqueID</key>\n\t\t<array>\n\t\t\t<string>501",
              "\t\t<key>dsAttrTypeStandard:UniqueID</key>\n\t\t<array>\n\t\t\t<string>9</string>\n"
              "\t\t</array>\n\t\t<key>dsAttrTypeStandard:UniqueID</key>\n\t\t<array>\n\t\t\t"
              "<string>501")},
      {"top-level keys in another order", edited(edited(file, typeEntry, ""), "<dict>\n", "<dict>\n" + typeEntry)},
  };
  RecordFileReader reader;
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    // The direct flag is not asked for: either path may take these files as long as the outcome is
    // the same.
    EXPECT_TRUE(readsAlike(reader, text));
    // readsAlike is also content when both readers refuse, so acceptance is checked on its own.
    EXPECT_TRUE(native::parseRecordFileGenerally(text, nullptr)) << "the case should be a readable file";
  }
}

TEST(DirectoryRecordReaderTest, MalformedFilesAreRefusedWithTheGeneralReadersReason) {
  const std::string file = fileOf(sampleUser());
  // Taken from the record, so the edits still match when sampleUser gains or loses values.
  const std::string next = "<integer>" + std::to_string(sampleUser().nextValueID) + "</integer>";
  // Some literals are split because a hexadecimal escape would swallow the digits after it, and
  // "\0" followed by "01" would become the single octal escape "\001". The NUL case needs its
  // length: 8 for "<string>", 1 for "5", 1 for the NUL and 2 for "01" make 12. The ID 4294967297
  // is 2^32 + 1, which would pass as a valid 1 if it were cut to 32 bits. The base64 "/9j/4"
  // leaves six bits over, too few for a byte.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty file", ""},
      {"truncated", file.substr(0, file.size() / 2)},
      {"text after the root", file + "x"},
      {"invalid UTF-8 in a value", edited(file, "<string>501",
                                          "<string>5\xC3\x28"
                                          "01")},
      {"overlong UTF-8", edited(file, "<string>501",
                                "<string>5\xC0\xAF"
                                "01")},
      {"encoded surrogate", edited(file, "<string>501",
                                   "<string>5\xED\xA0\x80"
                                   "01")},
      {"control character", edited(file, "<string>501",
                                   "<string>5\x01"
                                   "01")},
      {"NUL", edited(file, "<string>501",
                     std::string("<string>5\0"
                                 "01",
                                 12))},
      {"U+FFFF", edited(file, "<string>501",
                        "<string>5\xEF\xBF\xBF"
                        "01")},
      {"unknown entity", edited(file, "<string>501", "<string>&nbsp;501")},
      {"bare ampersand", edited(file, "<string>501", "<string>5 & 01")},
      {"reference to no character", edited(file, "<string>501", "<string>&#1;501")},
      {"malformed reference", edited(file, "<string>501", "<string>&#x;501")},
      {"value ID zero", edited(file, "<integer>1</integer>", "<integer>0</integer>")},
      {"value ID equal to nextValueID", edited(file, "<integer>1</integer>", next)},
      {"value ID above nextValueID", edited(file, "<integer>1</integer>", "<integer>99</integer>")},
      {"value ID above 32 bits", edited(file, "<integer>1</integer>", "<integer>4294967297</integer>")},
      {"negative value ID", edited(file, "<integer>1</integer>", "<integer>-1</integer>")},
      {"duplicate value ID", edited(file, "<integer>2</integer>", "<integer>1</integer>")},
      {"ID as a string", edited(file, "<integer>1</integer>", "<string>1</string>")},
      {"value as an integer", edited(file, "<string>501</string>", "<integer>501</integer>")},
      {"fewer IDs than values", edited(file, "\t\t\t<integer>2</integer>\n", "")},
      {"IDs of another attribute", edited(file, "<key>dsAttrTypeStandard:UniqueID</key>\n\t\t<array>\n\t\t\t<integer>",
                                          "<key>dsAttrTypeStandard:UniqueIX</key>\n\t\t<array>\n\t\t\t<integer>")},
      {"invalid attribute type", replacedEverywhere(file, "dsAttrTypeNative:empty", "badPrefix:empty")},
      {"attribute type with a tab", replacedEverywhere(file, "dsAttrTypeNative:empty", "dsAttrTypeNative:em&#9;pty")},
      {"nextValueID zero", edited(file, next, "<integer>0</integer>")},
      {"nextValueID above 32 bits", edited(file, next, "<integer>4294967296</integer>")},
      {"no recordType", edited(file, "<key>recordType</key>", "<key>recordKind</key>")},
      {"empty recordType", edited(file, "<string>dsRecTypeStandard:Users</string>", "<string></string>")},
      {"invalid base64", edited(file, "<data>/9j/4AAQ</data>", "<data>/9j/4A*Q</data>")},
      {"base64 with one sextet over", edited(file, "<data>/9j/4AAQ</data>", "<data>/9j/4</data>")},
      {"key without a value",
       edited(file, "\t<key>recordType</key>\n\t<string>dsRecTypeStandard:Users</string>", "\t<key>recordType</key>")},
      {"mismatched end tag", edited(file, "</string>", "</strong>")},
      {"unknown element", edited(file, "<string>501</string>", "<text>501</text>")},
      {"encoding other than UTF-8", edited(file, "encoding=\"UTF-8\"", "encoding=\"latin1\"")},
  };
  RecordFileReader reader;
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(readsAlike(reader, text));
    // Two readers that both accept would also agree, so the refusal is checked on its own.
    EXPECT_FALSE(native::parseRecordFileGenerally(text, nullptr)) << "the case should be a malformed file";
  }
}

// Every single-byte change, deletion and insertion in a small store file: wherever the direct
// pass stops being sure, the outcome must still be the general reader's.
TEST(DirectoryRecordReaderTest, EveryOneByteChangeOfAStoreFileReadsAlike) {
  // Kept small because every byte of the file costs 37 variants, each read by both readers. The
  // three values still bring in an entity, a <data> element and a carriage return.
  StoredRecord record;
  record.recordType = kUsers;
  record.addValue(record.attribute(kDSNAttrRecordName), bytesOf("a&b"));
  record.addValue(record.attribute("dsAttrTypeStandard:JPEGPhoto"), Data{0xFF, 0x00, 0x41});
  record.addValue(record.attribute(kDS1AttrUniqueID), bytesOf("7\r"));
  const std::string file = fileOf(record);
  // Markup characters, white space, NUL, DEL, bytes that are not UTF-8 on their own, and a few
  // plain characters. The literal is split so that "\xFF" does not take in the "a0" after it.
  static constexpr char kBytes[] =
      "<>&;#/\r\n \t\x00\x7F\x80\xFF"
      "a0=x";
  // The size is given because of the NUL inside: a view made from the pointer alone would end
  // after 10 of the 18 bytes. The 1 taken off is the terminator.
  const std::string_view replacements(kBytes, sizeof kBytes - 1);
  RecordFileReader reader;
  for (std::size_t at = 0; at < file.size(); ++at) {
    for (const char byte : replacements) {
      std::string changed = file;
      changed[at] = byte;
      // An ASSERT, so the first difference ends the test with its position and byte instead of
      // flooding the output.
      ASSERT_TRUE(readsAlike(reader, changed)) << "byte " << at << " set to " << int(static_cast<unsigned char>(byte));
      changed = file;
      changed.insert(at, 1, byte);
      ASSERT_TRUE(readsAlike(reader, changed))
          << "byte " << int(static_cast<unsigned char>(byte)) << " inserted at " << at;
    }
    std::string shorter = file;
    shorter.erase(at, 1);
    ASSERT_TRUE(readsAlike(reader, shorter)) << "byte " << at << " deleted";
  }
}

TEST(DirectoryRecordReaderTest, AReaderServesFileAfterFile) {
  StoredRecord large = sampleUser();
  // 600 KiB in one value, so the reader has held a large file by the time trim is called.
  large.addValue(large.attribute("dsAttrTypeStandard:Picture"), Data(600 * 1024, 0xAB));
  StoredRecord small;
  small.recordType = kUsers;
  small.addValue(small.attribute(kDSNAttrRecordName), bytesOf("bo"));
  RecordFileReader reader;
  ASSERT_TRUE(reader.parse(fileOf(large), nullptr));
  EXPECT_EQ(describe(fromViews(reader)), describe(large));
  reader.trim();
  // Trimming drops the current record as well, so whatever is needed from the views must be taken
  // before it.
  EXPECT_TRUE(reader.attributes().empty());
  ASSERT_TRUE(reader.parse(fileOf(small), nullptr));
  EXPECT_EQ(describe(fromViews(reader)), describe(small));
  // A refused file leaves nothing of the record before it.
  std::string error;
  // An unclosed root element. The small record was read just before, so leftovers of it would show
  // in the checks below.
  EXPECT_FALSE(reader.parse(std::string_view("<plist>"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(reader.attributes().empty());
  EXPECT_EQ(reader.name(), "");
  // One the direct pass leaves to the general reader is shown through the same views.
  bool direct = true;
  EXPECT_TRUE(readsAlike(reader, "\xEF\xBB\xBF" + fileOf(sampleUser()), &direct));
  // `direct` started as true, so false here shows that the byte order mark sent the file to the
  // general reader.
  EXPECT_FALSE(direct);
  // Having fallen back once, the same reader must return to the direct pass for the next store
  // file.
  ASSERT_TRUE(readsAlike(reader, fileOf(small), &direct));
  EXPECT_TRUE(direct);
}

}  // namespace
}  // namespace ostrel::test
