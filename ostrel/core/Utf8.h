// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// UTF-8 checks, the one encoder and the UTF-16 conversions, shared by the property-list code and
// the text utilities.

#include <cstddef>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence that starts at `p`, or 0 when
// the bytes there are not one: overlong forms, encoded surrogates, values above U+10FFFF and
// truncated sequences all give 0. `p` must point at a byte of 0x80 or more, before `end`.
[[nodiscard]] inline std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char c = *p;
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    if (c == 0xe0) low = 0xa0;   // no overlong forms
    if (c == 0xed) high = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
  }
  return length;
}

// Decodes the code point that starts at `text[at]` and moves `at` past it. `text` must be
// well-formed UTF-8 (check it with isValidUtf8 first).
[[nodiscard]] inline char32_t decodeUtf8(std::string_view text, std::size_t& at) noexcept {
  const auto c = static_cast<unsigned char>(text[at]);
  char32_t cp;
  std::size_t length;
  if (c < 0x80) {
    cp = c, length = 1;
  } else if (c < 0xE0) {
    cp = c & 0x1F, length = 2;
  } else if (c < 0xF0) {
    cp = c & 0x0F, length = 3;
  } else {
    cp = c & 0x07, length = 4;
  }
  for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  at += length;
  return cp;
}

// Writes the UTF-8 form of `c` (at most U+10FFFF; surrogates are not refused here) at `out` and returns the
// position after it: 1 to 4 bytes.
inline char* encodeUtf8(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xc0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xe0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  } else {
    *out++ = static_cast<char>(0xf0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    *out++ = static_cast<char>(0x80 | (c & 0x3f));
  }
  return out;
}

// Appends the UTF-8 form of `c` to `out`, as encodeUtf8 writes it.
inline void appendUtf8(std::string& out, char32_t c) {
  char buffer[4];
  out.append(buffer, static_cast<std::size_t>(encodeUtf8(c, buffer) - buffer));
}

// Whether `text` is well-formed UTF-8: shortest forms only, no encoded surrogates, nothing above
// U+10FFFF.
[[nodiscard]] OSTREL_EXPORT bool isValidUtf8(std::string_view text) noexcept;

// Decodes the character that starts at `text[at]`, which must be before the end, and moves `at`
// past it. An ill-formed sequence gives U+FFFD and is passed over as one maximal subpart (the
// longest start of a well-formed sequence there, at least one byte), the replacement practice
// the Unicode standard recommends: "\xE1\x80" gives one U+FFFD, "\xC0\xAF" two.
[[nodiscard]] OSTREL_EXPORT char32_t decodeUtf8OrReplacement(std::string_view text, std::size_t& at) noexcept;

// The UTF-16 form of `text`, each ill-formed sequence replaced as decodeUtf8OrReplacement does.
[[nodiscard]] OSTREL_EXPORT std::u16string utf16FromUtf8(std::string_view text);

// The UTF-8 form of `text`, each unpaired surrogate replaced by U+FFFD.
[[nodiscard]] OSTREL_EXPORT std::string utf8FromUtf16(std::u16string_view text);

}  // namespace ostrel
