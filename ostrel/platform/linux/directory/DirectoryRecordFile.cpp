// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"

#include <algorithm>

#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

namespace ostrel::platform::native {

namespace {

// Looks up and edits the attributes of a stored record and turns records into property-list text
// and back. Attributes stay sorted by type: find, attribute and remove rely on that for their
// binary search, and parseRecordFileGenerally sorts before it returns. In the file, values and
// their IDs are two tables with the same keys, matched by index. serializeRecordFile writes a
// value as a string when isStorableAsString allows it and as data otherwise, and the parser
// accepts both as plain bytes.
std::string_view asText(const Data& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

const StoredAttribute* StoredRecord::find(std::string_view type) const noexcept {
  // lower_bound gives the first type not less than the wanted one, which may be a different type
  // or the end, so both are checked.
  const auto at = std::lower_bound(attributes.begin(), attributes.end(), type,
                                   [](const StoredAttribute& a, std::string_view t) { return a.type < t; });
  return at != attributes.end() && at->type == type ? &*at : nullptr;
}

StoredAttribute* StoredRecord::find(std::string_view type) noexcept {
  return const_cast<StoredAttribute*>(static_cast<const StoredRecord*>(this)->find(type));
}

// Creates a missing attribute without values at the place lower_bound found, which keeps the
// order. Inserting shifts later attributes, so pointers and references taken earlier must be
// fetched again.
StoredAttribute& StoredRecord::attribute(std::string_view type) {
  const auto at = std::lower_bound(attributes.begin(), attributes.end(), type,
                                   [](const StoredAttribute& a, std::string_view t) { return a.type < t; });
  if (at != attributes.end() && at->type == type) return *at;
  return *attributes.insert(at, StoredAttribute{std::string(type), {}});
}

bool StoredRecord::remove(std::string_view type) {
  const auto at = std::lower_bound(attributes.begin(), attributes.end(), type,
                                   [](const StoredAttribute& a, std::string_view t) { return a.type < t; });
  if (at == attributes.end() || at->type != type) return false;
  attributes.erase(at);
  return true;
}

// A missing attribute and one without values both give nullopt. The bytes are copied as they are,
// even if they are not text.
std::optional<std::string> StoredRecord::firstText(std::string_view type) const {
  const StoredAttribute* found = find(type);
  if (!found || found->values.empty()) return std::nullopt;
  return std::string(asText(found->values.front().bytes));
}

std::string StoredRecord::name() const {
  return firstText(kDSNAttrRecordName).value_or(std::string());
}

// attr has to belong to this record, whose counter supplies the ID. With nextValueID 7 the value
// gets 7 and the counter moves to 8, above the IDs in use, as the parser demands.
AttributeValueID StoredRecord::addValue(StoredAttribute& attr, Data bytes) {
  const AttributeValueID id = nextValueID++;
  attr.values.push_back(StoredValue{std::move(bytes), id});
  return id;
}

bool isStorableAsString(std::string_view bytes) noexcept {
  if (!isValidUtf8(bytes)) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // XML 1.0 forbids the other control characters. It allows a carriage return, but parsers turn
    // it into a line feed, so such values go out as data to keep their bytes.
    if (c < 0x20 && c != '\t' && c != '\n') return false;
    // U+FFFE and U+FFFF are EF BF BE / EF BF BF; XML cannot carry them.
    if (c == 0xEF && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(bytes[i + 2]) == 0xBE || static_cast<unsigned char>(bytes[i + 2]) == 0xBF)) {
      return false;
    }
  }
  return true;
}

bool isValidAttributeType(std::string_view type) noexcept {
  std::string_view rest;
  if (type.starts_with(kDSStdAttrTypePrefix)) {
    rest = type.substr(kDSStdAttrTypePrefix.size());
  } else if (type.starts_with(kDSNativeAttrTypePrefix)) {
    rest = type.substr(kDSNativeAttrTypePrefix.size());
  } else {
    return false;
  }
  // A prefix alone is not a type, and the 1024-byte limit includes the prefix.
  if (rest.empty() || type.size() > 1024) return false;
  // Printable ASCII, as nearly every type is, is storable text without tabs or line feeds.
  if (std::all_of(type.begin(), type.end(), [](char c) { return static_cast<unsigned char>(c) - 0x20u < 0x60u; }))
    return true;
  // The test above passes 0x20 to 0x7F. Smaller bytes wrap to large unsigned numbers there, so
  // they end up here together with non-ASCII ones.
  if (!isStorableAsString(type)) return false;
  return std::none_of(type.begin(), type.end(), [](char c) { return c == '\t' || c == '\n'; });
}

std::optional<StoredRecord> parseRecordFile(std::string_view contents, std::string* error) {
  RecordFileReader reader;
  if (!reader.parse(contents, error)) return std::nullopt;
  return reader.toStoredRecord();
}

std::optional<StoredRecord> parseRecordFileGenerally(std::string_view contents, std::string* error) {
  std::string parseError;
  const auto root = parsePropertyList(contents, &parseError);
  if (!root) {
    fail(error, parseError);
    return std::nullopt;
  }
  const Dictionary* top = root->dictionaryValue();
  if (!top) {
    fail(error, "the record is not a dictionary");
    return std::nullopt;
  }
  const Value* type = top->find("recordType");
  const Value* attributes = top->find("attributes");
  const Value* ids = top->find("valueIDs");
  const Value* next = top->find("nextValueID");
  // The null tests come before the dereferences, so a missing key and one of the wrong kind end in
  // the same error.
  if (!type || !type->stringValue() || type->stringValue()->empty() || !attributes || !attributes->dictionaryValue() ||
      !ids || !ids->dictionaryValue() || !next || !next->unsignedValue()) {
    fail(error, "the record lacks recordType, attributes, valueIDs or nextValueID");
    return std::nullopt;
  }
  const std::uint64_t nextID = *next->unsignedValue();
  // Checked as 64 bits before narrowing: 0x100000001 would otherwise become 1.
  if (nextID == 0 || nextID > 0xFFFFFFFFu) {
    fail(error, "nextValueID out of range");
    return std::nullopt;
  }
  StoredRecord record;
  record.recordType = *type->stringValue();
  record.nextValueID = static_cast<AttributeValueID>(nextID);
  const Dictionary& attributeTable = *attributes->dictionaryValue();
  const Dictionary& idTable = *ids->dictionaryValue();
  // Equal sizes and the lookup of each key below together show that both tables have the same
  // keys. An ID list without an attribute would otherwise go unnoticed.
  if (attributeTable.size() != idTable.size()) {
    fail(error, "attributes and valueIDs differ");
    return std::nullopt;
  }
  record.attributes.reserve(attributeTable.size());
  std::vector<AttributeValueID> seen;
  for (const auto& entry : attributeTable) {
    if (!isValidAttributeType(entry.key())) {
      fail(error, "invalid attribute type");
      return std::nullopt;
    }
    const Array* values = entry.value().arrayValue();
    const Value* idList = idTable.find(entry.key());
    const Array* idArray = idList ? idList->arrayValue() : nullptr;
    if (!values || !idArray || values->size() != idArray->size()) {
      fail(error, "values and value IDs of " + entry.key() + " differ");
      return std::nullopt;
    }
    StoredAttribute attr{entry.key(), {}};
    attr.values.reserve(values->size());
    for (std::size_t i = 0; i < values->size(); ++i) {
      const auto id = (*idArray)[i].unsignedValue();
      // IDs run from 1 to nextID - 1. One at or above the counter could be handed out a second
      // time by addValue.
      if (!id || *id == 0 || *id >= nextID) {
        fail(error, "bad value ID in " + entry.key());
        return std::nullopt;
      }
      StoredValue value;
      value.id = static_cast<AttributeValueID>(*id);
      if (const std::string* text = (*values)[i].stringValue()) {
        value.bytes.assign(text->begin(), text->end());
      } else if (const Data* bytes = (*values)[i].dataValue()) {
        value.bytes = *bytes;
      } else {
        fail(error, "a value of " + entry.key() + " is neither string nor data");
        return std::nullopt;
      }
      attr.values.push_back(std::move(value));
    }
    // Attributes hold a few values each: sorting a copy of the IDs is cheaper than a hash set.
    seen.clear();
    for (const StoredValue& value : attr.values) seen.push_back(value.id);
    // Sorting puts equal IDs side by side for adjacent_find: 4, 2, 4 becomes 2, 4, 4. Uniqueness
    // is checked within one attribute, not across the record.
    std::sort(seen.begin(), seen.end());
    if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
      fail(error, "bad value ID in " + entry.key());
      return std::nullopt;
    }
    record.attributes.push_back(std::move(attr));
  }
  // The order of the dictionary need not be the byte order that the binary search in find expects.
  std::sort(record.attributes.begin(), record.attributes.end(),
            [](const StoredAttribute& a, const StoredAttribute& b) { return a.type < b.type; });
  return record;
}

std::optional<std::string> serializeRecordFile(const StoredRecord& record, std::string* error) {
  Dictionary attributes;
  Dictionary ids;
  attributes.reserve(record.attributes.size());
  ids.reserve(record.attributes.size());
  for (const StoredAttribute& attr : record.attributes) {
    Array values;
    Array idList;
    values.reserve(attr.values.size());
    idList.reserve(attr.values.size());
    for (const StoredValue& value : attr.values) {
      // Both lists get their entry in the same pass, since the parser pairs them by index and
      // rejects lists of different length.
      if (isStorableAsString(asText(value.bytes))) {
        values.push_back(Value(std::string(asText(value.bytes))));
      } else {
        values.push_back(Value(value.bytes));
      }
      idList.push_back(Value(value.id));
    }
    attributes.set(attr.type, Value(std::move(values)));
    ids.set(attr.type, Value(std::move(idList)));
  }
  Dictionary top;
  top.set("recordType", Value(record.recordType));
  top.set("attributes", Value(std::move(attributes)));
  top.set("valueIDs", Value(std::move(ids)));
  top.set("nextValueID", Value(record.nextValueID));
  return serializePropertyList(Value(std::move(top)), error);
}

}  // namespace ostrel::platform::native
