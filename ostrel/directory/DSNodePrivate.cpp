// SPDX-License-Identifier: LGPL-2.1-or-later
// The DSNodePrivate group of DSNode: the search loop and the reading of result buffers.

#define OSTREL_LOG_UNIT "DSNode"

#include <limits>

#include "ostrel/core/Log.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// Runs paged directory queries and turns the buffers they fill into arrays of dictionaries or
// plain strings. The search loop calls a query supplied by its caller, enlarges the buffer when
// the service finds it too small, and repeats until the continuation is 0. Each filled buffer is
// decoded by walking records, then attributes, then values, with indexes that start at 1. A
// separate reader does a similar walk for one attribute of the node itself. The two differ on
// errors: the search keeps what it has gathered, while the node reader gives up everything.
constexpr std::uint32_t kRecordBufferSize = 3072;

// The pointer is looked up on each call, so the service must be in place before anything here
// runs.
platform::DirectoryService& directory() {
  return *platform::services().directory;
}

// The next buffer size on buffer-too-small, or 0 when doubling would leave 32 bits.
std::uint32_t doubled(std::uint32_t size) {
  // From 3072 the size can double twenty times, to 3221225472. The next step would pass
  // 4294967295, so it yields 0, which the callers treat like a failed allocation.
  if (size > std::numeric_limits<std::uint32_t>::max() / 2) return 0;
  return size * 2;
}

Dictionary valueEntry(const platform::AttributeValueEntry& value, bool asData) {
  // Binary values bypass the UTF-8 check below, which would empty most of them.
  if (asData) return platform::makeValueEntry(Value(value.bytes), value.valueID);
  const std::string_view text(reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size());
  // Text that is not UTF-8 cannot become a string; the entry is left empty rather than guessed at.
  if (!isValidUtf8(text)) return Dictionary();
  return platform::makeValueEntry(Value(text), value.valueID);
}

}  // namespace

// nullopt means that not even the first buffer could be allocated. A later failure ends the loop
// and returns the records gathered so far, so an empty array can mean either no match or a failed
// query.
std::optional<Array> DSNode::_collectRecords(std::uint32_t node, std::uint32_t session, const RecordQuery& query) {
  std::uint32_t size = kRecordBufferSize;
  std::unique_ptr<platform::DataBuffer> buffer = directory().allocateDataBuffer(session, size);
  if (!buffer) {
    log::line("dsDataBufferAllocate failed");
    return std::nullopt;
  }
  Array records;
  platform::ContinuationData continuation = 0;
  for (;;) {
    std::uint32_t count = 0;
    const platform::DirectoryStatus status = query(buffer.get(), &count, &continuation);
    if (status == platform::kDirectoryBufferTooSmall) {
      // Only the buffer is replaced: the records gathered so far and the continuation stay, and
      // the larger size serves the following pages too.
      size = doubled(size);
      buffer = size != 0 ? directory().allocateDataBuffer(session, size) : nullptr;
      if (!buffer) {
        log::line("dsDataBufferAllocate failed");
        break;
      }
      continue;
    }
    if (status != platform::kDirectoryNoError) {
      OSTREL_LOG_STATUS(status);
      break;
    }
    // The page is decoded before the next query, which writes into the same buffer.
    for (Value& record : _recordsFromBuffer_count(node, *buffer, count)) records.push_back(std::move(record));
    if (continuation == 0) return records;
  }
  // A listing cut short leaves its continuation with the service; hand it back.
  if (continuation != 0) (void)directory().releaseContinuation(node, continuation);
  return records;
}

// A failure keeps what was read before it. A bad record ends the page, a bad attribute ends its
// record, which is still added, and a bad value ends its attribute, which is still set. With
// record 3 of 5 unreadable, records 1 and 2 are returned.
Array DSNode::_recordsFromBuffer_count(std::uint32_t node, const platform::DataBuffer& buffer, std::uint32_t count) {
  Array records;
  records.reserve(count);
  // The entries are reused from one read to the next, so their buffers are allocated once.
  platform::RecordEntry record;
  platform::AttributeEntry attribute;
  platform::AttributeValueEntry value;
  for (std::uint32_t recordIndex = 1; recordIndex <= count; ++recordIndex) {
    const platform::DirectoryStatus recordStatus = directory().getRecordEntry(node, buffer, recordIndex, &record);
    if (recordStatus != platform::kDirectoryNoError) {
      OSTREL_LOG_STATUS(recordStatus);
      return records;
    }
    Dictionary attributes;
    attributes.reserve(record.attributeCount);
    for (std::uint32_t attributeIndex = 1; attributeIndex <= record.attributeCount; ++attributeIndex) {
      const platform::DirectoryStatus attributeStatus =
          directory().getAttributeEntry(node, buffer, record, attributeIndex, &attribute);
      if (attributeStatus != platform::kDirectoryNoError) {
        OSTREL_LOG_STATUS(attributeStatus);
        break;
      }
      const bool isPhoto = attribute.attributeType == platform::kDSNAttrJPEGPhoto;
      std::uint32_t valueCount = attribute.valueCount;
      // A photo attribute with 3 values is read as if it had 1; other types keep their full count.
      if (isPhoto && valueCount > 1) {
        OSTREL_LOG_MESSAGE("kDSNAttrJPEGPhoto has multiple values! That is not supported yet, only 1st will be read!");
        valueCount = 1;
      }
      Array values;
      values.reserve(valueCount);
      for (std::uint32_t valueIndex = 1; valueIndex <= valueCount; ++valueIndex) {
        const platform::DirectoryStatus valueStatus =
            directory().getAttributeValue(node, buffer, attribute, valueIndex, &value);
        if (valueStatus != platform::kDirectoryNoError) {
          OSTREL_LOG_STATUS(valueStatus);
          break;
        }
        // A text value that is not UTF-8 still takes its place here, as an empty entry.
        values.push_back(Value(valueEntry(value, isPhoto)));
      }
      attributes.set(attribute.attributeType, Value(std::move(values)));
    }
    records.push_back(Value(std::move(attributes)));
  }
  return records;
}

// Values accumulate over the pages until the continuation is 0. An empty vector means the
// attribute is absent or has no values; nullopt means a failure. With `growBuffer` false, a buffer
// that is too small counts as a failure like any other.
std::optional<std::vector<std::string>> DSNode::_nodeInfoValues(std::uint32_t node, std::string_view attributeType,
                                                                std::uint32_t bufferSize, bool growBuffer) {
  const std::uint32_t session = OstrelDirectoryService::sharedSession();
  std::uint32_t size = bufferSize;
  std::unique_ptr<platform::DataBuffer> buffer = directory().allocateDataBuffer(session, size);
  if (!buffer) {
    log::line("dsDataBufferAllocate failed");
    return std::nullopt;
  }
  const std::vector<std::string> wanted{std::string(attributeType)};
  std::vector<std::string> values;
  platform::ContinuationData continuation = 0;
  for (;;) {
    std::uint32_t attributeCount = 0;
    const platform::DirectoryStatus status =
        directory().getNodeInfo(node, wanted, buffer.get(), false, &attributeCount, &continuation);
    if (status == platform::kDirectoryBufferTooSmall && growBuffer) {
      size = doubled(size);
      buffer = size != 0 ? directory().allocateDataBuffer(session, size) : nullptr;
      if (!buffer) {
        log::line("dsDataBufferAllocate failed");
        return std::nullopt;
      }
      continue;
    }
    if (status != platform::kDirectoryNoError) {
      OSTREL_LOG_STATUS(status);
      return std::nullopt;
    }
    platform::RecordEntry record;
    // The node's information is read as a single record at index 1, whose attributes are then
    // walked.
    platform::DirectoryStatus readStatus = directory().getRecordEntry(node, *buffer, 1, &record);
    for (std::uint32_t index = 1; readStatus == platform::kDirectoryNoError && index <= record.attributeCount;
         ++index) {
      platform::AttributeEntry attribute;
      readStatus = directory().getAttributeEntry(node, *buffer, record, index, &attribute);
      // After a failed read this goes back to the loop condition, which sees the status and ends
      // the walk; the error is then logged once, below.
      if (readStatus != platform::kDirectoryNoError || attribute.attributeType != attributeType) continue;
      for (std::uint32_t valueIndex = 1;
           readStatus == platform::kDirectoryNoError && valueIndex <= attribute.valueCount; ++valueIndex) {
        platform::AttributeValueEntry value;
        readStatus = directory().getAttributeValue(node, *buffer, attribute, valueIndex, &value);
        // The bytes are copied as they are, without the UTF-8 check that record values get.
        if (readStatus == platform::kDirectoryNoError) values.emplace_back(value.bytes.begin(), value.bytes.end());
      }
    }
    if (readStatus != platform::kDirectoryNoError) {
      OSTREL_LOG_STATUS(readStatus);
      return std::nullopt;
    }
    if (continuation == 0) return values;
  }
}

}  // namespace ostrel
