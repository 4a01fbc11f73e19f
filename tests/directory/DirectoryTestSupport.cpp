// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/directory/DirectoryTestSupport.h"

namespace ostrel::test {

namespace {

// A session and the default local node, opened straight through the platform interface.
struct RawNode {
  // The service is looked up each time a RawNode is built. While a RecordingDirectory is
  // installed, the calls of these helpers pass through it and are counted, so a test that checks
  // counts must allow for its seeding.
  platform::DirectoryService& directory = *platform::services().directory;
  platform::DirectoryReference session = 0;
  platform::NodeReference node = 0;

  // Fatal assertions need a function that returns void, so a constructor has to use EXPECT. After
  // a failed open the helper carries on with a reference of 0.
  RawNode() {
    EXPECT_EQ(directory.openSession(&session), platform::kDirectoryNoError);
    EXPECT_EQ(directory.openNode(session, {"Local", "Default"}, &node), platform::kDirectoryNoError);
  }
  // The node is closed before the session it was opened in. This also runs when an ASSERT leaves a
  // helper early.
  ~RawNode() {
    (void)directory.closeNode(node);
    (void)directory.closeSession(session);
  }
};

}  // namespace

void seedRecord(const std::string& recordType, const std::string& recordName,
                const std::vector<std::pair<std::string, std::vector<Data>>>& values) {
  RawNode raw;
  ASSERT_EQ(raw.directory.createRecord(raw.node, recordType, recordName), platform::kDirectoryNoError) << recordName;
  platform::RecordReference record = 0;
  ASSERT_EQ(raw.directory.openRecord(raw.node, recordType, recordName, &record), platform::kDirectoryNoError);
  for (const auto& [attributeType, attributeValues] : values) {
    // The attribute is created without a value and the values are appended afterwards, so an empty
    // list seeds an attribute that exists but has no values.
    ASSERT_EQ(raw.directory.addAttribute(record, attributeType, std::nullopt), platform::kDirectoryNoError);
    for (const Data& value : attributeValues) {
      ASSERT_EQ(raw.directory.addAttributeValue(record, attributeType, value), platform::kDirectoryNoError);
    }
  }
  EXPECT_EQ(raw.directory.closeRecord(record), platform::kDirectoryNoError);
}

void seedPassword(const std::string& userName, const std::string& password) {
  RawNode raw;
  // Both items must fit into these 512 bytes, or the assertion below ends the helper before a
  // password is set.
  platform::DataBuffer data(512);
  ASSERT_TRUE(data.appendItem(userName) && data.appendItem(password));
  platform::ContinuationData continuation = 0;
  ASSERT_EQ(
      raw.directory.authenticate(raw.node, platform::kDSStdAuthSetPasswdAsRoot, true, data, nullptr, &continuation),
      platform::kDirectoryNoError);
}

std::optional<std::vector<std::string>> readValues(const std::string& recordType, const std::string& recordName,
                                                   const std::string& attributeType) {
  RawNode raw;
  // The query runs once and its continuation is not followed, so the answer has to fit into this 1
  // MiB buffer.
  platform::DataBuffer buffer(1 << 20);
  std::uint32_t count = 0;
  platform::ContinuationData continuation = 0;
  if (raw.directory.getRecordList(raw.node, &buffer, {recordName}, {recordType}, {attributeType}, false, &count,
                                  &continuation) != platform::kDirectoryNoError ||
      count == 0) {
    return std::nullopt;
  }
  platform::RecordEntry record;
  // Records, attributes and values are numbered from 1. Just the first matching record is read.
  if (raw.directory.getRecordEntry(raw.node, buffer, 1, &record) != platform::kDirectoryNoError) return std::nullopt;
  for (std::uint32_t index = 1; index <= record.attributeCount; ++index) {
    platform::AttributeEntry attribute;
    if (raw.directory.getAttributeEntry(raw.node, buffer, record, index, &attribute) != platform::kDirectoryNoError ||
        attribute.attributeType != attributeType) {
      continue;
    }
    // From here on the attribute exists, so the result is a list, possibly an empty one, and not
    // nullopt.
    std::vector<std::string> values;
    for (std::uint32_t valueIndex = 1; valueIndex <= attribute.valueCount; ++valueIndex) {
      platform::AttributeValueEntry value;
      if (raw.directory.getAttributeValue(raw.node, buffer, attribute, valueIndex, &value) ==
          platform::kDirectoryNoError) {
        values.emplace_back(value.bytes.begin(), value.bytes.end());
      }
    }
    return values;
  }
  return std::nullopt;
}

}  // namespace ostrel::test
