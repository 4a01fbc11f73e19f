// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/LoginDefinitions.h"

#include <charconv>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/Paths.h"

namespace ostrel::platform {

namespace {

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
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value >= 0x7FFFFFFFu) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

UserIDRange ordinaryUserIDRange() {
  const UserIDRange defaults;
  UserIDRange range;
  std::ifstream in(systemPath("/etc/login.defs"));
  std::string line;
  // As the shadow suite reads the file: "NAME value" a line, "#" comments, the last line wins.
  while (std::getline(in, line)) {
    std::string_view text = trimmed(line);
    if (text.empty() || text.front() == '#') continue;
    const auto gap = text.find_first_of(kBlanks);
    if (gap == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, gap);
    std::string_view value = trimmed(text.substr(gap));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (name == "UID_MIN") range.min = decimalID(value).value_or(defaults.min);
    if (name == "UID_MAX") range.max = decimalID(value).value_or(defaults.max);
  }
  if (range.max < range.min) return defaults;
  return range;
}

}  // namespace ostrel::platform
