// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// XML character rules shared by the property-list reader and writer and the record store's direct reader: which
// characters XML 1.0 carries, its whitespace, its references and escapes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

// XML's whitespace: space, tab, LF and CR.
[[nodiscard]] constexpr bool isXmlSpace(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `text` is empty or only XML whitespace.
[[nodiscard]] OSTREL_EXPORT bool isAllXmlSpace(std::string_view text) noexcept;

// `text` without leading and trailing XML whitespace.
[[nodiscard]] OSTREL_EXPORT std::string_view trimXmlSpace(std::string_view text) noexcept;

// Whether the code point `c` is an XML 1.0 character (tab, LF, CR, U+0020-U+D7FF, U+E000-U+FFFD,
// U+10000-U+10FFFF).
[[nodiscard]] constexpr bool isXmlChar(char32_t c) noexcept {
  return c == 0x9 || c == 0xa || c == 0xd || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
         (c >= 0x10000 && c <= 0x10ffff);
}

// The first fault checkXmlText finds in a text.
struct XmlTextCheck {
  enum class Fault : std::uint8_t { None, BadUtf8, Control, NonCharacter };
  Fault fault = Fault::None;
  std::size_t offset = 0;  // of the first byte of the fault
  char32_t character = 0;  // the control character or non-character
};

// Checks that `text` is well-formed UTF-8 (see isValidUtf8) of XML 1.0 characters: no C0 control other than tab,
// LF and CR, no U+FFFE or U+FFFF. Returns the first fault, or Fault::None.
[[nodiscard]] OSTREL_EXPORT XmlTextCheck checkXmlText(std::string_view text) noexcept;

// One-line description of a fault found by checkXmlText ("invalid UTF-8", "control character U+0001, which XML 1.0
// cannot carry"); empty for Fault::None.
[[nodiscard]] OSTREL_EXPORT std::string describeXmlTextFault(const XmlTextCheck& check);

// The character a reference stands for, given the text between "&" and ";": XML's five predefined entities
// (lt gt amp apos quot) and character references ("#65", "#x41") to XML characters. Returns 0 for anything else:
// another entity name, a malformed or out-of-range character reference.
[[nodiscard]] OSTREL_EXPORT char32_t resolveXmlReference(std::string_view name) noexcept;

// Appends `text` as XML character data: "&", "<" and ">" as the predefined entities, and CR as "&#13;" (a literal CR
// would read back as LF after XML's line-end handling). Other characters are copied unchecked.
OSTREL_EXPORT void appendXmlEscaped(std::string& out, std::string_view text);

// A piece of a document quoted inside a one-line error text: control characters become '?', and a piece longer than
// 40 bytes is cut at a character boundary and ends in "...".
[[nodiscard]] OSTREL_EXPORT std::string quoteForMessage(std::string_view text);

}  // namespace ostrel
