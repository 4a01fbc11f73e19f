// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The lines of the subordinate ID files (etc/subuid, etc/subgid: "owner:start:count"), and where
// useradd puts a new range. The file operations built on them are in ostrel/platform/SubordinateIDs.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/AccountFiles.h"

namespace ostrel::platform::native {

// One line of a subordinate ID file. `owner` is an account name (or a decimal user ID, which
// the shadow tools accept as well); the range is [start, start + count).
struct SubordinateRange {
  std::string owner;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  bool operator==(const SubordinateRange&) const = default;
};

// The entry a line holds (3 fields, an entry name as AccountFile reads it, start and count
// decimal at most 2^32), or nullopt for any other line.
[[nodiscard]] std::optional<SubordinateRange> parseSubordinateLine(std::string_view line);
// The line of a range, without line feed; `owner` must pass fieldProblem.
[[nodiscard]] std::string formatLine(const SubordinateRange& range);

// Where a new range may go and how large it is: login.defs' SUB_UID_MIN, SUB_UID_MAX and
// SUB_UID_COUNT (SUB_GID_* for the group file), the shadow tools' defaults 100000, 600100000 and
// 65536 where the file does not set them.
struct SubordinateLimits {
  std::uint64_t min = 100000;
  std::uint64_t max = 600100000;
  std::uint64_t count = 65536;
};
// The limits for `kind` (Subuid or Subgid) from the text of a login.defs. A value that is not a
// number (decimal, or 0x hexadecimal as the shadow tools read it) leaves the default.
[[nodiscard]] SubordinateLimits subordinateLimits(std::string_view loginDefs, AccountFileKind kind);

// The start useradd would give a new range in `file`: the lowest ID at or above `limits.min` where
// `limits.count` IDs up to `limits.max` (included) overlap no range of the file. nullopt when
// none fits, for a count of 0 or for max below min.
[[nodiscard]] std::optional<std::uint64_t> findFreeSubordinateRange(const AccountFile& file,
                                                                    const SubordinateLimits& limits);
// Whether `owner` has a range in `file`.
[[nodiscard]] bool hasSubordinateRange(const AccountFile& file, std::string_view owner);
// Removes every range of `owner` (and of `ownerID` as decimal text, when given) from `file`;
// returns how many lines went.
std::size_t removeSubordinateRanges(AccountFile& file, std::string_view owner, std::optional<std::uint32_t> ownerID);

}  // namespace ostrel::platform::native
