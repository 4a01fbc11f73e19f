// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/SubordinateIDFiles.h"

#include "ostrel/platform/SubordinateIDs.h"

#include <algorithm>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"

namespace ostrel::platform::native {

namespace {

// Gives accounts ranges of subordinate user and group IDs and takes them back.
// allocateSubordinateIDs reads the limits from login.defs and has editSubordinateFile run a
// callback on each file, which looks for an existing range, finds the lowest hole and appends a
// line; removeSubordinateIDs drops lines through the same edit. The parsing and searching
// functions work on text or an AccountFile in memory, and only editSubordinateFile writes. The two
// files are edited in turn, each under its own lock, so a failure on the second leaves the first
// as written.
std::optional<std::uint64_t> decimal(std::string_view text) {
  // Ten digits are enough for 4294967296, and the cap keeps the sum below far from overflowing 64
  // bits.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // 2^32 itself passes, 4294967297 does not.
  if (value > 0x100000000ull) return std::nullopt;
  return value;
}

// A login.defs number as the shadow tools read one (strtoul with base 0: decimal, 0x hex, 0 octal).
std::optional<std::uint64_t> loginDefsNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // "10" gives 10, "0x10" gives 16 and "010" gives 8. A lone "0" stays decimal, and a bare "0x" is
  // taken as octal and refused at the x.
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    value = value * base + digit;
    // Checked after each digit, so the value never grows enough to wrap, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

std::optional<std::string> readFile(const std::string& path) {
  std::string error;
  return readWholeFile(path, &error);
}

// Trailing slashes are dropped first, so a root of "/" and an empty one both give
// "/etc/login.defs".
std::string rootFile(const std::string& root, std::string_view relative) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/" + std::string(relative);
}

// One file's edit under its lock: read, change, write back when changed. A missing file is left
// missing (`changed` is not called).
template <class Change>
DirectoryStatus editSubordinateFile(const std::string& root, AccountFileKind kind, Change change) {
  AccountFilesLock lock;
  AccountFileRead read;
  DirectoryStatus status = readAccountFile(root, kind, &read);
  if (status != kDirectoryNoError) return status;
  if (!read.present) return kDirectoryNoError;
  status = AccountFilesLock::acquire(root, {kind}, &lock);
  if (status != kDirectoryNoError) return status;
  // Read again under the lock: the first read only spared a lock for a root without the file.
  status = readAccountFile(root, kind, &read);
  // The file may have gone between the two reads; that ends as a success, like a file missing from
  // the start.
  if (status != kDirectoryNoError || !read.present) return status;
  AccountFile file(kind, read.contents);
  bool changed = false;
  status = change(file, &changed);
  if (status != kDirectoryNoError || !changed) return status;
  return writeAccountFile(root, lock, kind, file.text());
}

}  // namespace

std::optional<SubordinateRange> parseSubordinateLine(std::string_view line) {
  const std::string_view name = entryName(AccountFileKind::Subuid, line);
  if (name.empty()) return std::nullopt;
  // For "alice:100000:65536" the rest is "100000:65536". A further colon would end up in the
  // count, which decimal refuses.
  std::string_view rest = line.substr(name.size() + 1);
  const auto colon = rest.find(':');
  SubordinateRange range;
  range.owner = std::string(name);
  const auto start = decimal(rest.substr(0, colon));
  const auto count = decimal(rest.substr(colon + 1));
  if (!start || !count) return std::nullopt;
  range.start = *start;
  range.count = *count;
  return range;
}

std::string formatLine(const SubordinateRange& range) {
  return range.owner + ':' + std::to_string(range.start) + ':' + std::to_string(range.count);
}

SubordinateLimits subordinateLimits(std::string_view loginDefs, AccountFileKind kind) {
  const std::string_view prefix = kind == AccountFileKind::Subgid ? "SUB_GID_" : "SUB_UID_";
  SubordinateLimits limits;
  while (!loginDefs.empty()) {
    const auto end = loginDefs.find('\n');
    std::string_view line = loginDefs.substr(0, end);
    // Without a line feed the rest of the text is the last line, and all of it is consumed so that
    // the loop ends.
    loginDefs.remove_prefix(end == std::string_view::npos ? loginDefs.size() : end + 1);
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line.remove_prefix(first);
    const auto blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    std::string_view value = line.substr(blank);
    // find_first_not_of gives npos for a value of blanks only; the min turns that into an empty
    // value, which is no number and leaves the limit alone.
    value.remove_prefix(std::min(value.find_first_not_of(" \t\""), value.size()));
    value = value.substr(0, value.find_first_of(" \t\"\r"));
    if (!key.starts_with(prefix)) continue;
    const auto number = loginDefsNumber(value);
    if (!number) continue;
    const std::string_view which = key.substr(prefix.size());
    // A key set more than once takes its last readable value.
    if (which == "MIN") limits.min = *number;
    if (which == "MAX") limits.max = *number;
    if (which == "COUNT") limits.count = *number;
  }
  return limits;
}

// With the default limits and one line "alice:100000:65536", `low` starts at 100000, moves to
// 165536 past that range, and 165536 is returned.
std::optional<std::uint64_t> findFreeSubordinateRange(const AccountFile& file, const SubordinateLimits& limits) {
  if (limits.count == 0 || limits.max < limits.min) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> taken;  // [first, end)
  for (const std::string& line : file.lines()) {
    const auto range = parseSubordinateLine(line);
    // A range of 0 IDs occupies nothing, and a line that does not parse blocks nothing.
    if (!range || range->count == 0) continue;
    taken.emplace_back(range->start, range->start + range->count);
  }
  std::sort(taken.begin(), taken.end());
  // The lowest hole: walk the ranges by start, moving `low` past each one that reaches it.
  std::uint64_t low = limits.min;
  const std::uint64_t top = limits.max + 1;  // one past the last ID that may be given
  for (const auto& [first, end] : taken) {
    const std::uint64_t high = std::min(first, top);
    // The first test keeps the unsigned difference from wrapping when a range starts at or below
    // `low`.
    if (high > low && high - low >= limits.count) return low;
    // The max matters for nested ranges: after [0, 500), the range [100, 200) must not pull `low`
    // back to 200.
    low = std::max(low, end);
    if (low >= top) return std::nullopt;
  }
  // `low` is below `top` here, since the loop returns otherwise, so the difference cannot wrap.
  if (top - low >= limits.count) return low;
  return std::nullopt;
}

bool hasSubordinateRange(const AccountFile& file, std::string_view owner) {
  return std::any_of(file.lines().begin(), file.lines().end(), [&](const std::string& line) {
    const auto range = parseSubordinateLine(line);
    return range && range->owner == owner;
  });
}

std::size_t removeSubordinateRanges(AccountFile& file, std::string_view owner, std::optional<std::uint32_t> ownerID) {
  const std::string idText = ownerID ? std::to_string(*ownerID) : std::string();
  std::size_t removed = 0;
  // Goes from the last line to the first, because an erase shifts only the lines after it and the
  // indexes still to come stay right.
  for (std::size_t i = file.lines().size(); i-- > 0;) {
    const auto range = parseSubordinateLine(file.lines()[i]);
    if (!range || !(range->owner == owner || (ownerID && range->owner == idText))) continue;
    file.erase(i);
    ++removed;
  }
  return removed;
}

}  // namespace ostrel::platform::native

namespace ostrel::platform {

using namespace native;

DirectoryStatus allocateSubordinateIDs(const std::string& root, const std::string& name) {
  if (accountFileNameProblem(name)) return kDirectoryInvalidArgument;
  // Without a readable login.defs the text is empty and the default limits apply.
  const std::string loginDefs = readFile(rootFile(root, "etc/login.defs")).value_or("");
  for (const AccountFileKind kind : {AccountFileKind::Subuid, AccountFileKind::Subgid}) {
    const SubordinateLimits limits = subordinateLimits(loginDefs, kind);
    const DirectoryStatus status = editSubordinateFile(root, kind, [&](AccountFile& file, bool* changed) {
      // An account that has a range keeps it and the file is not written, so a repeated call adds
      // nothing and can complete one that failed at the second file.
      if (hasSubordinateRange(file, name)) return kDirectoryNoError;
      const auto start = findFreeSubordinateRange(file, limits);
      if (!start) {
        OSTREL_LOG_MESSAGE("no free range of " + std::to_string(limits.count) + " IDs in " +
                           std::string(accountFileName(kind)) + " for " + name);
        return kDirectoryStoreWriteFailed;
      }
      file.append(formatLine(SubordinateRange{name, *start, limits.count}));
      *changed = true;
      return kDirectoryNoError;
    });
    if (status != kDirectoryNoError) return status;
  }
  return kDirectoryNoError;
}

DirectoryStatus removeSubordinateIDs(const std::string& root, const std::string& name,
                                     std::optional<std::uint32_t> uid) {
  DirectoryStatus result = kDirectoryNoError;
  for (const AccountFileKind kind : {AccountFileKind::Subuid, AccountFileKind::Subgid}) {
    const DirectoryStatus status = editSubordinateFile(root, kind, [&](AccountFile& file, bool* changed) {
      *changed = removeSubordinateRanges(file, name, uid) > 0;
      return kDirectoryNoError;
    });
    // Unlike the allocation, a failure does not stop the loop: the other file is still cleared,
    // and the last failure is returned.
    if (status != kDirectoryNoError) result = status;
  }
  return result;
}

}  // namespace ostrel::platform
