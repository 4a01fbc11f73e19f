// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The subordinate ID files of a system root (etc/subuid, etc/subgid), which give each ordinary
// account a range of IDs for its user namespaces. New accounts get a range as useradd gives one,
// deleted accounts lose theirs as userdel takes them; each file is edited under the shadow tools'
// lock of it, so the tools and this code never interleave. The caller must be able to write the
// root (the helper tool calls these).

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/platform/DirectoryService.h"

namespace ostrel::platform {

// Gives `name` a range in each of etc/subuid and etc/subgid of `root` that exists, as useradd
// does for an ordinary account: the lowest free range of SUB_UID_COUNT (SUB_GID_COUNT) IDs within
// SUB_UID_MIN..SUB_UID_MAX of the root's etc/login.defs, appended as a line; nothing for a file
// that is missing or where the account has a range already. kDirectoryInvalidArgument for a name
// the files cannot hold; kDirectoryStoreWriteFailed when no range fits or a file cannot be locked
// or written (logged); etc/subgid is not touched when etc/subuid failed.
[[nodiscard]] OSTREL_EXPORT DirectoryStatus allocateSubordinateIDs(const std::string& root, const std::string& name);
// Removes the ranges of `name`, and of `uid` as decimal text when given, from both files of
// `root`, as userdel does (the ID as owner too: deleted IDs are given again, and a range must not
// pass to the account that gets the ID next). A missing file is not an error.
// kDirectoryStoreWriteFailed when a file cannot be locked or written (logged).
[[nodiscard]] OSTREL_EXPORT DirectoryStatus removeSubordinateIDs(const std::string& root, const std::string& name,
                                                                 std::optional<std::uint32_t> uid);

}  // namespace ostrel::platform
