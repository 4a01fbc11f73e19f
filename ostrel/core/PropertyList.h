// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The XML property-list form: the one reader and writer for every file the project keeps as a
// property list (preferences, directory records, job descriptions).

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// Deepest nesting of arrays and dictionaries the reader accepts and the writer produces: a root array is one level,
// and an empty container counts as a level too.
inline constexpr std::size_t kPropertyListMaxDepth = 512;

// What serializePropertyList writes before the root value: the XML declaration, the DOCTYPE and the
// <plist version="1.0"> start tag, each on a line of its own.
inline constexpr std::string_view kPropertyListPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Corvel//DTD PLIST 1.0//EN\" \"PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// Parses an XML property list (UTF-8, optional byte order mark and declaration, any or no DOCTYPE, whose internal
// subset is never expanded; the elements plist dict key array string integer real true false date data). The root
// element is <plist> holding one value, or a bare value element. Resolves only XML's predefined entities and
// character references; any other entity is refused. Whitespace between elements is ignored, <string> and <key>
// keep theirs exactly; line ends are normalised as XML does (write a CR as &#13;). A later duplicate dictionary key
// replaces the earlier value. <integer>: optional sign, decimal or 0x hexadecimal, [-2^63, 2^64-1] (above INT64_MAX
// an unsigned integer). <real>: decimal or exponent forms, nan, inf or infinity with optional sign. <date>:
// YYYY-MM-DDTHH:MM:SSZ in UTC; a year outside 0000-9999 carries a sign and four or more digits. <data>: base64,
// whitespace anywhere, final padding optional.
// Returns nullopt and sets `*error` (when given) to a one-line reason, "line N: ..." where it has a place, for
// malformed XML, invalid UTF-8 or characters XML 1.0 cannot carry, unknown elements, text where a value belongs, a
// key without a value, more than one root value, nesting deeper than kPropertyListMaxDepth (however deep: the
// depth is checked before a tree is built), integers out of range, invalid reals, base64 and dates.
[[nodiscard]] OSTREL_EXPORT std::optional<Value> parsePropertyList(std::string_view xml, std::string* error = nullptr);

// Serialises `value` as an XML property list: UTF-8, the standard declaration and DOCTYPE, <plist version="1.0">,
// one tab per level (the root value at column 0), dictionary keys sorted by bytes, integers exact, reals in the
// shortest form that reads back the same (nan, +infinity, -infinity), dates as YYYY-MM-DDTHH:MM:SSZ (a sign and
// more digits outside years 0000-9999), data as base64 on one line, empty containers as <dict/> and <array/>, a
// newline after </plist>. The reader reads it back to the same value. Returns nullopt with `*error` set, naming
// where in the value, for a null value anywhere, strings or keys that XML 1.0 cannot carry (invalid UTF-8, encoded
// surrogates, C0 controls other than tab/LF/CR, U+FFFE/U+FFFF) and nesting deeper than kPropertyListMaxDepth.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> serializePropertyList(const Value& value,
                                                                             std::string* error = nullptr);

// Reads and parses the file at `path`. On failure `*error` is "<path>: <reason>".
[[nodiscard]] OSTREL_EXPORT std::optional<Value> readPropertyListFile(const std::string& path,
                                                                      std::string* error = nullptr);

// Serialises `value` and replaces the file at `path` atomically with the given mode (see writeFileAtomically). On
// failure `*error` is "<path>: <reason>" and the file is untouched.
[[nodiscard]] OSTREL_EXPORT bool writePropertyListFile(const std::string& path, const Value& value,
                                                       unsigned mode = 0644, std::string* error = nullptr);

}  // namespace ostrel
