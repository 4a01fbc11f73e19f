// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Text forms of dictionaries kept in directory attributes: the XML property-list text of a whole
// dictionary, and a flat pseudo-XML text of string pairs ("<home_dir><url>…</url></home_dir>").

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// The form of one pseudo-XML element: name, value, name.
inline constexpr std::string_view kBasicXMLKeyValueFormat = "<%@>%@</%@>";

// The XML property-list text of `dictionary`, or nullopt (with a log line) when it holds a value
// that has no XML form.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> XMLString(const Dictionary& dictionary);

// The dictionary an XML property-list text holds. Null text gives nullopt silently; text that is
// not UTF-8 or not a property list gives nullopt with a log line; a property list that is not a
// dictionary gives nullopt silently.
[[nodiscard]] OSTREL_EXPORT std::optional<Dictionary> dictionaryFromXMLString(const std::optional<std::string>& text);

// One element "<name>value</name>". Neither part is checked or escaped: a name or value must not
// contain ">".
[[nodiscard]] OSTREL_EXPORT std::string PseudoXMLStringForKeyAndValue(const std::string& name,
                                                                      const std::string& value);

// Reads an outer element holding flat inner elements into a dictionary of names to string values.
// The outer name and the closing marks are counted, not compared. Gives nullopt for a text with
// no inner element (or no ">"); a name that comes again replaces the earlier value.
[[nodiscard]] OSTREL_EXPORT std::optional<Dictionary> MutableDictionaryFromPseudoXMLString(const std::string& text);

}  // namespace ostrel
