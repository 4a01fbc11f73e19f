// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/RecordDictionary.h"

namespace ostrel::platform {

// Builds value entries and reads them back out of record dictionaries. The readers are layered:
// valueEntries finds an attribute's array, firstValue takes its first entry, valueOfEntry opens
// that entry, and the typed readers check the kind last. A null from one layer passes through the
// next, so callers need no checks in between. Readers that return pointers hand out views into the
// caller's record, which must outlive them.
Dictionary makeValueEntry(Value value, std::uint32_t valueID) {
  // Built entry by entry rather than from an initializer list, whose keys and values would be copied.
  Dictionary entry;
  entry.reserve(2);
  entry.set(std::string(kAttributeValueKey), std::move(value));
  entry.set(std::string(kAttributeValueIDKey), Value(valueID));
  return entry;
}

const Value* valueOfEntry(const Value& entry) noexcept {
  const Dictionary* fields = entry.dictionaryValue();
  return fields != nullptr ? fields->find(kAttributeValueKey) : nullptr;
}

const std::string* textOfEntry(const Value& entry) noexcept {
  const Value* value = valueOfEntry(entry);
  return value != nullptr ? value->stringValue() : nullptr;
}

std::optional<std::uint32_t> valueIDOfEntry(const Value& entry) noexcept {
  const Dictionary* fields = entry.dictionaryValue();
  const Value* identifier = fields != nullptr ? fields->find(kAttributeValueIDKey) : nullptr;
  const std::optional<std::uint64_t> valueID = identifier != nullptr ? identifier->unsignedValue() : std::nullopt;
  // Tests for presence, not for zero: an entry whose ID is 0 yields 0, not none.
  if (!valueID) return std::nullopt;
  return static_cast<std::uint32_t>(*valueID);
}

const Array* valueEntries(const Dictionary& record, std::string_view attributeType) noexcept {
  const Value* entries = record.find(attributeType);
  return entries != nullptr ? entries->arrayValue() : nullptr;
}

const Value* firstValue(const Dictionary& record, std::string_view attributeType) noexcept {
  const Array* entries = valueEntries(record, attributeType);
  // An empty array counts as no value; this check must come before the access to element 0.
  if (entries == nullptr || entries->empty()) return nullptr;
  return valueOfEntry((*entries)[0]);
}

// Looks at the first entry only. With a data value followed by the text "a", this returns none,
// while allTexts returns just "a".
std::optional<std::string> firstText(const Dictionary& record, std::string_view attributeType) {
  const Value* value = firstValue(record, attributeType);
  const std::string* text = value != nullptr ? value->stringValue() : nullptr;
  if (text == nullptr) return std::nullopt;
  // Copied, so the text stays valid after the record is gone, unlike the pointer from firstData.
  return *text;
}

const Data* firstData(const Dictionary& record, std::string_view attributeType) noexcept {
  const Value* value = firstValue(record, attributeType);
  return value != nullptr ? value->dataValue() : nullptr;
}

std::vector<std::string> allTexts(const Dictionary& record, std::string_view attributeType) {
  std::vector<std::string> texts;
  const Array* entries = valueEntries(record, attributeType);
  if (entries == nullptr) return texts;
  // An upper bound: entries without text are skipped, so the result can be shorter than the array.
  texts.reserve(entries->size());
  for (const Value& entry : *entries) {
    if (const std::string* text = textOfEntry(entry)) texts.push_back(*text);
  }
  return texts;
}

}  // namespace ostrel::platform
