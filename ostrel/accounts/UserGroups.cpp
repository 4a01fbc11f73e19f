// SPDX-License-Identifier: LGPL-2.1-or-later
// The operations of User that need Group: the primary group's name and the accounts of a primary
// group.

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/RecordDictionary.h"

namespace ostrel {

std::optional<std::string> User::groupName() {
  // An unreadable ID (-2) becomes an ID no group holds, so no group is found.
  const std::shared_ptr<Group> group = Group::findGroupByID(static_cast<std::uint32_t>(groupID()));
  if (!group) return std::nullopt;
  return group->name();
}

std::optional<Array> User::allLocalUserNamesWithPrimaryGroup(const std::shared_ptr<Group>& group) {
  if (!group) return std::nullopt;
  const std::int32_t gid = group->gid();
  if (gid == -2) return std::nullopt;
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return std::nullopt;
  const std::optional<Array> found = node->findRecordsByID_type_attribute(
      static_cast<std::uint32_t>(gid), {std::string(platform::kDSStdRecordTypeUsers)},
      std::string(platform::kDS1AttrPrimaryGroupID));
  if (!found) return std::nullopt;
  Array names;
  for (const Value& record : *found) {
    const Dictionary* info = record.dictionaryValue();
    if (info == nullptr) continue;
    if (std::optional<std::string> name = platform::firstText(*info, platform::kDSNAttrRecordName)) {
      names.push_back(Value(std::move(*name)));
    }
  }
  return names;
}

}  // namespace ostrel
