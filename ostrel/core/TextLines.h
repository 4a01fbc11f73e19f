// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The lines of configuration text and the blanks around their words, as the editors of the
// machine's files read them.

#include <string_view>
#include <vector>

namespace ostrel {

// Spaces, tabs and the carriage return a file edited elsewhere may carry.
inline constexpr std::string_view kLineBlanks = " \t\r";

// `text` without the `blanks` at either end.
[[nodiscard]] inline std::string_view trimmed(std::string_view text, std::string_view blanks = kLineBlanks) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// The lines of a text, without their line feeds; a last line without one counts as a line.
[[nodiscard]] inline std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

}  // namespace ostrel
