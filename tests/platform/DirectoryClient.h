// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A small client of the directory service for the platform tests: one session and one node, and
// queries read back into plain structures.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"

namespace ostrel::test {

// Wraps one directory session and one open node so that a test can query, authenticate and edit
// records in single calls. The constructor opens the session and then the node; the destructor
// closes them in reverse. Both list and search go through loop, which repeats the service call
// until no continuation is left and has readBuffer turn each filled buffer into plain records. The
// results are copies and outlive the buffer. A value keeps its ID beside its bytes, so a caller
// can list it and then replace it by that ID.
struct FoundValue {
  platform::AttributeValueID id;
  std::string bytes;
  bool operator==(const FoundValue&) const = default;
};

// Attributes are keyed by type. An entry with an empty vector means the attribute came back but no
// value was read from it.
struct FoundRecord {
  std::string name;
  std::string type;
  std::map<std::string, std::vector<FoundValue>> attributes;
};

// The service is borrowed through a reference and must outlive the client, whose destructor still
// calls it.
class DirectoryClient {
 public:
  explicit DirectoryClient(const std::string& nodeName = "/Local/Default",
                           platform::DirectoryService* service = platform::services().directory)
      : service_(*service) {
    EXPECT_EQ(service_.openSession(&session_), platform::kDirectoryNoError);
    std::vector<std::string> parts;
    // Starts at 1 to skip the leading slash. For "/Local/Default" (14 characters) the first slash
    // found is at 6, giving "Local"; the next search finds none and is capped at 14, giving
    // "Default"; start becomes 15 and the loop ends. A trailing slash adds an empty last part, and
    // an empty name gives no parts.
    for (std::size_t start = 1; start <= nodeName.size();) {
      const std::size_t slash = std::min(nodeName.find('/', start), nodeName.size());
      parts.push_back(nodeName.substr(start, slash - start));
      start = slash + 1;
    }
    // Kept instead of checked here, so a test can open a node that is expected to fail and look at
    // openStatus().
    openStatus_ = service_.openNode(session_, parts, &node_);
  }
  ~DirectoryClient() {
    // A zero reference means no node was opened. The node goes first because it was opened within
    // the session.
    if (node_) (void)service_.closeNode(node_);
    (void)service_.closeSession(session_);
  }

  [[nodiscard]] platform::DirectoryService& service() { return service_; }
  [[nodiscard]] platform::NodeReference node() const { return node_; }
  [[nodiscard]] platform::DirectoryStatus openStatus() const { return openStatus_; }

  // Reads every record of a filled buffer.
  std::vector<FoundRecord> readBuffer(const platform::DataBuffer& buffer, std::uint32_t count) {
    std::vector<FoundRecord> records;
    // Records, attributes and values are all numbered from 1, so each loop includes its count.
    for (std::uint32_t r = 1; r <= count; ++r) {
      platform::RecordEntry entry;
      EXPECT_EQ(service_.getRecordEntry(node_, buffer, r, &entry), platform::kDirectoryNoError);
      FoundRecord record{entry.recordName, entry.recordType, {}};
      for (std::uint32_t a = 1; a <= entry.attributeCount; ++a) {
        platform::AttributeEntry attribute;
        EXPECT_EQ(service_.getAttributeEntry(node_, buffer, entry, a, &attribute), platform::kDirectoryNoError);
        auto& values = record.attributes[attribute.attributeType];
        for (std::uint32_t v = 1; v <= attribute.valueCount; ++v) {
          platform::AttributeValueEntry value;
          // A value that cannot be read ends this attribute quietly and keeps the values before
          // it, whereas a failed record or attribute entry fails the test.
          if (service_.getAttributeValue(node_, buffer, attribute, v, &value) != platform::kDirectoryNoError) break;
          values.push_back(FoundValue{value.valueID, std::string(value.bytes.begin(), value.bytes.end())});
        }
      }
      records.push_back(std::move(record));
    }
    return records;
  }

  // Lists records with continuations and buffer doubling; `calls` counts the service calls.
  platform::DirectoryStatus list(const std::vector<std::string>& names, const std::string& type,
                                 const std::vector<std::string>& attributes, std::vector<FoundRecord>* out,
                                 std::uint32_t bufferSize = 3072, int* calls = nullptr) {
    return loop(out, bufferSize, calls,
                [&](platform::DataBuffer* buffer, std::uint32_t* count, platform::ContinuationData* continuation) {
                  return service_.getRecordList(node_, buffer, names, {type}, attributes, false, count, continuation);
                });
  }

  // Looks for one value of one attribute within one record type, starting from the default buffer
  // size and without counting calls.
  platform::DirectoryStatus search(const std::string& type, const std::string& attribute, const std::string& value,
                                   std::vector<FoundRecord>* out, const std::vector<std::string>& attributes = {}) {
    return loop(out, 3072, nullptr,
                [&](platform::DataBuffer* buffer, std::uint32_t* count, platform::ContinuationData* continuation) {
                  return service_.searchRecords(node_, buffer, {type}, attribute, platform::dataFromText(value),
                                                attributes, false, count, continuation);
                });
  }

  // Authentication with data items.
  platform::DirectoryStatus authenticate(std::string_view method, const std::vector<std::string>& items, bool checkOnly,
                                         std::string* response = nullptr) {
    platform::DataBuffer data(4096);
    // Items go in the order given, which is the order the method reads them in; one that does not
    // fit fails the test.
    for (const auto& item : items) EXPECT_TRUE(data.appendItem(item));
    platform::DataBuffer answer(3096);
    const auto status = service_.authenticate(node_, method, checkOnly, data, &answer, nullptr);
    // Filled whatever the status, so callers should look at the status first.
    if (response) response->assign(reinterpret_cast<const char*>(answer.data()), answer.length());
    return status;
  }

  // Opens a record, runs `body` with its handle, closes it.
  template <class Body>
  platform::DirectoryStatus withRecord(const std::string& type, const std::string& name, Body body) {
    platform::RecordReference record = 0;
    const auto status = service_.openRecord(node_, type, name, &record);
    // If the record cannot be opened, the body does not run and there is nothing to close.
    if (status != platform::kDirectoryNoError) return status;
    // The body's status is the one returned; the status of closing is dropped.
    const platform::DirectoryStatus result = body(record);
    (void)service_.closeRecord(record);
    return result;
  }

 private:
  template <class Call>
  platform::DirectoryStatus loop(std::vector<FoundRecord>* out, std::uint32_t bufferSize, int* calls, Call call) {
    // Earlier results are dropped at the start. If a later call fails, the records of the buffers
    // before it stay in the output.
    out->clear();
    platform::ContinuationData continuation = 0;
    auto buffer = service_.allocateDataBuffer(session_, bufferSize);
    for (;;) {
      std::uint32_t count = 0;
      const auto status = call(buffer.get(), &count, &continuation);
      // Counted before the status is looked at, so retries count too: if 350 bytes are needed, a
      // start of 100 takes three calls, at 100, 200 and 400.
      if (calls) ++*calls;
      if (status == platform::kDirectoryBufferTooSmall) {
        // The continuation is not reset, so the retry passes on whatever the service left in it.
        buffer = service_.allocateDataBuffer(session_, buffer->size() * 2);
        continue;
      }
      if (status != platform::kDirectoryNoError) return status;
      for (auto& record : readBuffer(*buffer, count)) out->push_back(std::move(record));
      // Only a zero continuation ends the listing; a buffer with no records and a nonzero
      // continuation leads to another call.
      if (continuation == 0) return platform::kDirectoryNoError;
    }
  }

  platform::DirectoryService& service_;
  platform::DirectoryReference session_ = 0;
  platform::NodeReference node_ = 0;
  platform::DirectoryStatus openStatus_ = 0;
};

}  // namespace ostrel::test
