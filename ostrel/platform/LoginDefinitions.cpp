// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/LoginDefinitions.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/Paths.h"

namespace ostrel::platform {

namespace {

// Turns the text of etc/login.defs into a user ID range in one pass. Each line is trimmed and
// split at its first blank, and a bound's value goes through decimalID or falls back to its
// default. The bounds are compared only after the last line, as either may come first.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The account objects hand out signed 32-bit IDs and one past the range's end, so the largest
// signed value is refused too.
std::optional<std::uint32_t> decimalID(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so "1000x" yields 1000 and only the end check refuses
  // it.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value >= 0x7FFFFFFFu) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

UserIDRange parseOrdinaryUserIDRange(std::string_view file) {
  const UserIDRange defaults;
  UserIDRange range;
  while (!file.empty()) {
    const auto feed = file.find('\n');
    const std::string_view line = file.substr(0, feed);
    file = feed == std::string_view::npos ? std::string_view() : file.substr(feed + 1);
    const std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    const auto gap = text.find_first_of(kBlanks);
    if (gap == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, gap);
    std::string_view value = trimmed(text.substr(gap));
    // The size check keeps a lone quote from counting as both ends of a pair.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name == "UID_MIN") range.min = decimalID(value).value_or(defaults.min);
    if (name == "UID_MAX") range.max = decimalID(value).value_or(defaults.max);
  }
  // UID_MIN 70000 with no UID_MAX leaves 70000 to 60000, so both bounds return to 1000 and 60000.
  if (range.max < range.min) return defaults;
  return range;
}

UserIDRange ordinaryUserIDRange() {
  // A failed open reads as empty text, which parses to the defaults.
  std::ifstream in(systemPath("/etc/login.defs"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseOrdinaryUserIDRange(text);
}

}  // namespace ostrel::platform
