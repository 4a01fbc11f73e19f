// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Comparisons of the directory's ASCII keywords (authentication authorities, hash schemes) inside
// text that may hold anything else.

#include <algorithm>
#include <string>
#include <string_view>

namespace ostrel {

// `text` with its ASCII letters in upper case (UUIDs and other ASCII keys).
[[nodiscard]] inline std::string asciiUpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return text;
}

// Whether `a` and `b` are the same bytes, ASCII letters compared without regard to case. Every byte
// counts, a NUL too (strncasecmp would stop there), and other bytes are compared as they are
// whatever the locale.
[[nodiscard]] inline bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Whether `text` contains `part`, ASCII letters compared without regard to case (other bytes as
// they are, so UTF-8 text never matches a keyword by accident). An empty `part` is contained.
[[nodiscard]] inline bool containsIgnoringCase(std::string_view text, std::string_view part) noexcept {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace ostrel
