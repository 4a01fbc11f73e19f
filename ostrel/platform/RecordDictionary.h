// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Reading and building record dictionaries, the form in which a found record comes back: a
// dictionary from attribute type to the array of the attribute's value entries, in the service's
// order. A value entry is a dictionary with "attributeValue" (text, or data for the attributes
// whose values are bytes) and "attributeValueID" (the unsigned 32-bit ID the service gave the
// value). Every reader answers "none" for what is missing or of another kind, never guesses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

inline constexpr std::string_view kAttributeValueKey = "attributeValue";
inline constexpr std::string_view kAttributeValueIDKey = "attributeValueID";

// A value entry holding `value` under the ID `valueID`.
[[nodiscard]] OSTREL_EXPORT Dictionary makeValueEntry(Value value, std::uint32_t valueID);

// The "attributeValue" of a value entry, or nullptr when `entry` is no dictionary or has none.
[[nodiscard]] OSTREL_EXPORT const Value* valueOfEntry(const Value& entry) noexcept;
// The "attributeValue" of a value entry when it is text, else nullptr.
[[nodiscard]] OSTREL_EXPORT const std::string* textOfEntry(const Value& entry) noexcept;
// The "attributeValueID" of a value entry when it is an unsigned number, else none.
[[nodiscard]] OSTREL_EXPORT std::optional<std::uint32_t> valueIDOfEntry(const Value& entry) noexcept;

// The value entries of `attributeType` in `record`, or nullptr when the record has no array for it.
[[nodiscard]] OSTREL_EXPORT const Array* valueEntries(const Dictionary& record,
                                                      std::string_view attributeType) noexcept;
// The "attributeValue" of the first value entry of `attributeType`, or nullptr.
[[nodiscard]] OSTREL_EXPORT const Value* firstValue(const Dictionary& record, std::string_view attributeType) noexcept;
// The first value of `attributeType` when it is text, else none.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> firstText(const Dictionary& record,
                                                                 std::string_view attributeType);
// The first value of `attributeType` when it is data, else nullptr.
[[nodiscard]] OSTREL_EXPORT const Data* firstData(const Dictionary& record, std::string_view attributeType) noexcept;
// Every value of `attributeType` that is text, in order; the others are skipped.
[[nodiscard]] OSTREL_EXPORT std::vector<std::string> allTexts(const Dictionary& record, std::string_view attributeType);

}  // namespace ostrel::platform
