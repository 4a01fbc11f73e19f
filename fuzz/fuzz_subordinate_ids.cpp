// SPDX-License-Identifier: LGPL-2.1-or-later
// The subordinate ID files: a file read as lines gives its text back; a line is a range exactly
// when an independent reading says so (three ':' fields, an entry name, decimal start and count
// at most 2^32) and formats back to itself; the free range found is the lowest that a bitmap of
// the taken IDs allows; removing an owner's ranges removes those lines and no other.
//
// Input: 6 bytes of limits (min, max and count, 2 bytes each, kept small so the bitmap is
// cheap), one byte naming the owner to remove (the first entry's name when odd), then the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/linux/directory/SubordinateIDFiles.h"

namespace {

using namespace ostrel::platform::native;

struct Oracle {
  std::string owner;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

std::optional<std::uint64_t> digits(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > (std::uint64_t{1} << 32)) return std::nullopt;
  return value;
}

std::optional<Oracle> oracleParse(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t from = 0;
  while (true) {
    const std::size_t colon = line.find(':', from);
    fields.push_back(line.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (fields.size() != 3 || fields[0].empty()) return std::nullopt;
  const char first = fields[0][0];
  if (first == '+' || first == '-' || first == '#' || first == ' ' || first == '\t') return std::nullopt;
  const auto start = digits(fields[1]);
  const auto count = digits(fields[2]);
  if (!start || !count) return std::nullopt;
  return Oracle{std::string(fields[0]), *start, *count};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  const auto word = [&](std::size_t at) { return static_cast<std::uint64_t>(data[at] | (data[at + 1] << 8)) % 4096; };
  SubordinateLimits limits;
  limits.min = word(0);
  limits.max = word(2);
  limits.count = word(4) % 600;
  const bool removeFirst = data[6] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 7, size - 7);

  AccountFile file(AccountFileKind::Subuid, text);
  if (file.text() != text) __builtin_trap();
  std::vector<std::optional<Oracle>> expected;
  for (const std::string& line : file.lines()) {
    const auto range = parseSubordinateLine(line);
    const auto oracle = oracleParse(line);
    if (range.has_value() != oracle.has_value()) __builtin_trap();
    if (range) {
      if (range->owner != oracle->owner || range->start != oracle->start || range->count != oracle->count)
        __builtin_trap();
      if (parseSubordinateLine(formatLine(*range)) != range) __builtin_trap();
    }
    expected.push_back(oracle);
  }

  // The free range, against a bitmap of [0, 4096) (limits stay below it).
  std::vector<bool> taken(4096 + 1, false);
  for (const auto& oracle : expected) {
    if (!oracle) continue;
    for (std::uint64_t id = oracle->start; id < oracle->start + oracle->count && id <= 4096; ++id) taken[id] = true;
  }
  std::optional<std::uint64_t> lowest;
  if (limits.count > 0 && limits.max >= limits.min) {
    for (std::uint64_t start = limits.min; start + limits.count - 1 <= limits.max && !lowest; ++start) {
      bool free = true;
      for (std::uint64_t id = start; id < start + limits.count && free; ++id) free = !taken[id];
      if (free) lowest = start;
    }
  }
  if (findFreeSubordinateRange(file, limits) != lowest) __builtin_trap();

  // Removal of one owner's lines.
  std::string owner = "nobody-here";
  for (const auto& oracle : expected) {
    if (oracle && removeFirst) {
      owner = oracle->owner;
      break;
    }
  }
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < file.lines().size(); ++i) {
    if (!(expected[i] && expected[i]->owner == owner)) kept.push_back(file.lines()[i]);
  }
  const std::size_t removed = removeSubordinateRanges(file, owner, std::nullopt);
  if (removed != expected.size() - kept.size() || file.lines() != kept) __builtin_trap();
  if (hasSubordinateRange(file, owner)) __builtin_trap();
  return 0;
}
