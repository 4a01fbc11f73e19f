// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// One record of the local directory store and its file form: an XML property list
//   { "recordType": "dsRecTypeStandard:Users",
//     "attributes": { "<attribute type>": [ <string> or <data>, ... ], ... },
//     "valueIDs":   { "<attribute type>": [ <integer>, ... ], ... },
//     "nextValueID": <integer> }
// A value is kept as <string> when it is UTF-8 that XML carries unchanged and as <data>
// otherwise; either way it reads back as the same bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Value.h"
#include "ostrel/platform/DirectoryService.h"

namespace ostrel::platform::native {

// A value's bytes as text, without a copy.
[[nodiscard]] inline std::string_view textOf(std::span<const std::uint8_t> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct StoredValue {
  Data bytes;
  AttributeValueID id = 0;
};

struct StoredAttribute {
  std::string type;
  std::vector<StoredValue> values;
};

// A record in memory. Attributes are kept sorted by type, which is the order the service reports.
struct StoredRecord {
  std::string recordType;
  std::vector<StoredAttribute> attributes;
  // The next value ID to hand out; IDs only grow, so an ID is never reused within the record.
  AttributeValueID nextValueID = 1;

  [[nodiscard]] const StoredAttribute* find(std::string_view type) const noexcept;
  [[nodiscard]] StoredAttribute* find(std::string_view type) noexcept;
  // The attribute, added (without values) when missing.
  StoredAttribute& attribute(std::string_view type);
  // Removes an attribute; returns whether it was present.
  bool remove(std::string_view type);
  // The first value of an attribute as text, or nullopt.
  [[nodiscard]] std::optional<std::string> firstText(std::string_view type) const;
  // The record's name: the first value of dsAttrTypeStandard:RecordName ("" when missing).
  [[nodiscard]] std::string name() const;
  // Appends a value with a fresh ID; returns the ID.
  AttributeValueID addValue(StoredAttribute& attribute, Data bytes);
};

// Whether `bytes` is text that a <string> element carries and gives back unchanged: well-formed
// UTF-8 without controls other than tab and line feed (a carriage return would come back as a
// line feed) and without U+FFFE/U+FFFF.
[[nodiscard]] bool isStorableAsString(std::string_view bytes) noexcept;

// Whether `type` is an attribute type the store accepts: "dsAttrTypeStandard:" or
// "dsAttrTypeNative:" followed by a non-empty name that is storable text.
[[nodiscard]] bool isValidAttributeType(std::string_view type) noexcept;

// Parses a record file. nullopt with `*error` set for anything that is not a well-formed record
// (wrong kinds, missing or mismatched value IDs, duplicate IDs within an attribute, invalid types).
[[nodiscard]] std::optional<StoredRecord> parseRecordFile(std::string_view contents, std::string* error);
// parseRecordFile through the general property-list reader alone, never the direct pass of
// RecordFileReader: the reference that pass is checked against.
[[nodiscard]] std::optional<StoredRecord> parseRecordFileGenerally(std::string_view contents, std::string* error);

// The file form of a record; nullopt with `*error` set when it cannot be written.
[[nodiscard]] std::optional<std::string> serializeRecordFile(const StoredRecord& record, std::string* error);

}  // namespace ostrel::platform::native
