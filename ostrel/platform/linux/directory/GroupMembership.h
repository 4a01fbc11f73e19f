// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Group membership in a store, nested groups included: what the authorization's "admin" check
// and the membership resolver both answer from.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::platform::native {

// Who is asked about: the names the user goes by (any may be empty, which matches nothing) and
// the user's UUID, when known.
struct MemberIdentity {
  std::vector<std::string> names;
  std::optional<std::string> uuid;
};

// Whether `member` is a member of `group`: one of its names in the group's GroupMembership, or its
// UUID (in any letter case) in GroupMembers, in the group itself or in a group the group nests
// (NestedGroups, by GeneratedUID) to any depth. Every group is visited once, so a cycle of nested
// groups ends; nested UUIDs no group of the store has are passed over.
[[nodiscard]] bool isMemberOfGroup(DirectoryStore& store, const StoredRecord& group, const MemberIdentity& member);

}  // namespace ostrel::platform::native
