// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The layout of the local directory service's result buffers, and its reader. All numbers are
// 32-bit, host byte order:
//   header:    magic, flags (bit 0: attribute information only), count
//   record:    block length (including itself), name length, name, type length, type,
//              attribute count, attributes
//   attribute: block length (including itself), type length, type, value count,
//              values (absent with attribute information only)
//   value:     value ID, length, bytes
//   node-name buffer: header with its own magic; per node: component count, then per component
//              length and bytes
// The reader checks every length against the buffer, so a damaged or foreign buffer gives
// kDirectoryInvalidBuffer, never a read outside it.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

namespace ostrel::platform::native {

inline constexpr std::uint32_t kRecordBufferMagic = 0x4F445242;    // "ODRB"
inline constexpr std::uint32_t kNodeNameBufferMagic = 0x4F44424E;  // "ODBN"
inline constexpr std::uint32_t kBufferHeaderSize = 12;

// An attribute as it goes into a record block.
struct BlockAttribute {
  std::string_view type;
  const std::vector<StoredValue>* values = nullptr;  // may be null for viewed or synthesized values
  std::uint32_t syntheticID = 0;
  std::string_view syntheticValue;         // used when values is null and viewed false
  std::span<const RecordValueView> views;  // used when viewed
  bool viewed = false;
};

// Encodes one record block.
[[nodiscard]] std::vector<std::uint8_t> encodeRecordBlock(std::string_view name, std::string_view type,
                                                          const std::vector<BlockAttribute>& attributes,
                                                          bool attributeInfoOnly);
// Encodes one record block into `out`, replacing its contents (its capacity is reused).
void encodeRecordBlock(std::string_view name, std::string_view type, const std::vector<BlockAttribute>& attributes,
                       bool attributeInfoOnly, std::vector<std::uint8_t>& out);

// Starts a record buffer (header with count 0). False when the header does not fit.
bool beginRecordBuffer(DataBuffer& buffer, bool attributeInfoOnly);
// Appends a record block and counts it; false (and nothing changed) when it does not fit.
bool appendRecordBlock(DataBuffer& buffer, const std::vector<std::uint8_t>& block);
// The number of records in a record buffer (0 for anything else).
[[nodiscard]] std::uint32_t recordBufferCount(const DataBuffer& buffer);

[[nodiscard]] DirectoryStatus readRecordEntry(const DataBuffer& buffer, std::uint32_t recordIndex, RecordEntry* entry);
[[nodiscard]] DirectoryStatus readAttributeEntry(const DataBuffer& buffer, const RecordEntry& record,
                                                 std::uint32_t attributeIndex, AttributeEntry* entry);
[[nodiscard]] DirectoryStatus readAttributeValue(const DataBuffer& buffer, const AttributeEntry& attribute,
                                                 std::uint32_t valueIndex, AttributeValueEntry* value);

// Fills a node-name buffer; false when the names do not fit.
bool writeNodeNames(DataBuffer& buffer, const std::vector<std::vector<std::string>>& names);
[[nodiscard]] DirectoryStatus readNodeName(const DataBuffer& buffer, std::uint32_t index,
                                           std::vector<std::string>* components);

}  // namespace ostrel::platform::native
