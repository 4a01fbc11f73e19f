// SPDX-License-Identifier: LGPL-2.1-or-later
// login.defs' range of ordinary user IDs: any text parses without a crash into a range whose start
// is at most its end, and the range is what an independent reading of the same text gives (regular
// expressions over each line, in place of the parser's scanning).

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "ostrel/platform/LoginDefinitions.h"

namespace {

using ostrel::platform::UserIDRange;

// The setting a line names: UID_MIN or UID_MAX followed by a blank and something more ("." would
// stop at a carriage return).
const std::regex kNamed("^[ \t\r]*(UID_MIN|UID_MAX)[ \t\r]+[^ \t\r][\\s\\S]*$");
// A well-formed value for it: decimal digits, quoted or not.
const std::regex kValued("^[ \t\r]*UID_M(IN|AX)[ \t\r]+(\"?)([0-9]+)\\2[ \t\r]*$");

UserIDRange oracle(std::string_view file) {
  const UserIDRange defaults;
  UserIDRange range;
  std::size_t start = 0;
  while (start <= file.size()) {
    std::size_t end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    const std::string line(file.substr(start, end - start));
    start = end + 1;
    std::smatch named;
    if (!std::regex_match(line, named, kNamed)) continue;
    const bool isMin = named[1] == "UID_MIN";
    std::optional<std::uint32_t> value;
    std::smatch valued;
    if (std::regex_match(line, valued, kValued)) {
      const std::string digits = valued[3];
      // Leading zeros keep a long text small.
      const std::size_t first = digits.find_first_not_of('0');
      const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
      if (significant.size() <= 10 && std::stoull(significant) < 0x7FFFFFFFull) {
        value = static_cast<std::uint32_t>(std::stoull(significant));
      }
    }
    if (isMin) range.min = value.value_or(defaults.min);
    if (!isMin) range.max = value.value_or(defaults.max);
  }
  if (range.max < range.min) return defaults;
  return range;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The regular expressions' recursion grows with the text; a real login.defs has short lines.
  if (size > 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const UserIDRange range = ostrel::platform::parseOrdinaryUserIDRange(text);
  if (range.min > range.max || range.max >= 0x7FFFFFFFu) __builtin_trap();
  const UserIDRange expected = oracle(text);
  if (range.min != expected.min || range.max != expected.max) __builtin_trap();
  return 0;
}
