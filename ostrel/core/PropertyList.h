#pragma once

// The XML property-list form: the one reader and writer for every file the project keeps as a
// property list (preferences, directory records, job descriptions).

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// Deepest nesting of arrays and dictionaries the reader accepts and the writer produces.
inline constexpr std::size_t kPropertyListMaxDepth = 512;

// Parses an XML property list (UTF-8, optional declaration, any or no DOCTYPE; the elements plist
// dict key array string integer real true false date data). Expands only XML's predefined and
// numeric entities. Returns nullopt and sets `*error` (when given) to a one-line reason for
// malformed XML, invalid UTF-8, unknown elements, nesting deeper than kPropertyListMaxDepth,
// integers outside [-2^63, 2^64-1], invalid base64 and invalid dates.
[[nodiscard]] OSTREL_EXPORT std::optional<Value> parsePropertyList(std::string_view xml, std::string* error = nullptr);

// Serialises `value` as an XML property list: UTF-8, the standard declaration and DOCTYPE, tab
// indentation, dictionary keys sorted, dates as YYYY-MM-DDTHH:MM:SSZ, data as base64. Returns
// nullopt with `*error` set for a null value anywhere, strings or keys that XML 1.0 cannot carry
// (invalid UTF-8, C0 controls other than tab/LF/CR, U+FFFE/U+FFFF) and nesting deeper than
// kPropertyListMaxDepth.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> serializePropertyList(const Value& value,
                                                                             std::string* error = nullptr);

// Reads and parses the file at `path`. On failure `*error` names the file or the parse problem.
[[nodiscard]] OSTREL_EXPORT std::optional<Value> readPropertyListFile(const std::string& path,
                                                                      std::string* error = nullptr);

// Serialises `value` and replaces the file at `path` atomically with the given mode.
[[nodiscard]] OSTREL_EXPORT bool writePropertyListFile(const std::string& path, const Value& value,
                                                       unsigned mode = 0644, std::string* error = nullptr);

}  // namespace ostrel
