// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/RecordDictionary.h"

#include <gtest/gtest.h>

#include "ostrel/platform/DirectoryConstants.h"

namespace ostrel::platform {
namespace {

// A record as a node returns it: names with IDs, a photo as data, one entry that lost its value
// (text that was no UTF-8), an attribute without values and one whose value list is malformed.
Dictionary sampleRecord() {
  Dictionary record;
  Array names;
  // Two names that differ only in case, with IDs 7 and 9, let the tests see both the order of the
  // entries and that neither is folded into the other.
  names.push_back(Value(Dictionary{{"attributeValue", Value("ann")}, {"attributeValueID", Value(7u)}}));
  names.push_back(Value(Dictionary{{"attributeValue", Value("Ann")}, {"attributeValueID", Value(9u)}}));
  record.set(std::string(kDSNAttrRecordName), Value(std::move(names)));
  Array photo;
  photo.push_back(Value(Dictionary{{"attributeValue", Value(Data{0xFF, 0xD8})}, {"attributeValueID", Value(3u)}}));
  record.set(std::string(kDSNAttrJPEGPhoto), Value(std::move(photo)));
  Array members;
  // The entry without a value must stay first: it is what shows that a reader of the first value
  // stops here and does not move on to "bob".
  members.push_back(Value(Dictionary()));
  members.push_back(Value(Dictionary{{"attributeValue", Value("bob")}, {"attributeValueID", Value(1u)}}));
  // The byte 0x62 is the letter b, yet it is stored as data, so a reader of texts has to go by the
  // kind of the value and not by whether its bytes would read as text.
  members.push_back(Value(Dictionary{{"attributeValue", Value(Data{0x62})}, {"attributeValueID", Value(2u)}}));
  record.set(std::string(kDSNAttrGroupMembership), Value(std::move(members)));
  record.set(std::string(kDSNAttrGroupMembers), Value(Array()));
  record.set(std::string(kDS1AttrRealName), Value("not a list"));
  return record;
}

TEST(RecordDictionaryTest, FirstValuesAnswerOnlyForTheirKind) {
  const Dictionary record = sampleRecord();
  EXPECT_EQ(firstText(record, kDSNAttrRecordName), "ann");
  EXPECT_EQ(firstData(record, kDSNAttrRecordName), nullptr);
  // Ends the test on a null pointer, since the next line dereferences the same answer.
  ASSERT_NE(firstData(record, kDSNAttrJPEGPhoto), nullptr);
  EXPECT_EQ(*firstData(record, kDSNAttrJPEGPhoto), (Data{0xFF, 0xD8}));
  EXPECT_EQ(firstText(record, kDSNAttrJPEGPhoto), std::nullopt);
  // The first entry is the one read, even when it holds nothing; the next is not taken instead.
  EXPECT_EQ(firstValue(record, kDSNAttrGroupMembership), nullptr);
  // Three ways to have no value: an empty list, a plain string where a list belongs, and an
  // attribute the record never had. The readers of values answer alike for all of them.
  for (const std::string_view absent : {kDSNAttrGroupMembers, kDS1AttrRealName, kDS1AttrUniqueID}) {
    SCOPED_TRACE(absent);
    EXPECT_EQ(firstValue(record, absent), nullptr);
    EXPECT_EQ(firstText(record, absent), std::nullopt);
    EXPECT_EQ(firstData(record, absent), nullptr);
    EXPECT_TRUE(allTexts(record, absent).empty());
  }
  // Here the first two do differ: an empty list is still a list, while a string yields no list at
  // all.
  EXPECT_NE(valueEntries(record, kDSNAttrGroupMembers), nullptr);
  EXPECT_EQ(valueEntries(record, kDS1AttrRealName), nullptr);
}

TEST(RecordDictionaryTest, AllTextsKeepOrderAndSkipWhatIsNoText) {
  const Dictionary record = sampleRecord();
  EXPECT_EQ(allTexts(record, kDSNAttrRecordName), (std::vector<std::string>{"ann", "Ann"}));
  // Of the three entries the empty one and the data one are passed over without ending the walk,
  // so "bob" in the middle is still found.
  EXPECT_EQ(allTexts(record, kDSNAttrGroupMembership), (std::vector<std::string>{"bob"}));
  EXPECT_TRUE(allTexts(record, kDSNAttrJPEGPhoto).empty());
}

TEST(RecordDictionaryTest, EntriesAreBuiltAndReadWithTheirIDs) {
  const Value entry(makeValueEntry(Value("ann"), 42));
  ASSERT_NE(entry.dictionaryValue(), nullptr);
  EXPECT_EQ(entry.dictionaryValue()->size(), 2u);
  EXPECT_EQ(*entry.dictionaryValue()->find("attributeValue"), Value("ann"));
  EXPECT_EQ(valueIDOfEntry(entry), 42u);
  ASSERT_NE(textOfEntry(entry), nullptr);
  EXPECT_EQ(*textOfEntry(entry), "ann");

  // The ID is the text "7" and not a number; it is not converted, so the entry counts as having no
  // ID.
  const Value noID(Dictionary{{"attributeValue", Value("x")}, {"attributeValueID", Value("7")}});
  EXPECT_EQ(valueIDOfEntry(noID), std::nullopt);
  EXPECT_EQ(valueIDOfEntry(Value("not an entry")), std::nullopt);
  EXPECT_EQ(valueOfEntry(Value("not an entry")), nullptr);
  EXPECT_EQ(textOfEntry(Value(makeValueEntry(Value(Data{1}), 1))), nullptr);
}

}  // namespace
}  // namespace ostrel::platform
