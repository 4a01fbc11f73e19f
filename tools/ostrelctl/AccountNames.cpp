// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/AccountNames.h"

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/RecordDictionary.h"

namespace ostrelctl {

// Both lookups pass a name through the same gates: the wildcard is refused before the directory is
// asked, the record is looked up, and the name asked for is compared with the one the record
// bears. Failing any gate gives nullptr.
bool isSingleRecordName(std::string_view name) {
  return name != ostrel::platform::kDSRecordsAll;
}

std::shared_ptr<ostrel::User> findNamedUser(const std::string& name) {
  if (!isSingleRecordName(name)) return nullptr;
  auto user = ostrel::User::findUserByName_searchParent(name, false);
  if (!user || !ostrel::platform::isSameRecordName(name, user->name())) return nullptr;
  return user;
}

std::shared_ptr<ostrel::Group> findNamedGroup(const std::string& name) {
  if (!isSingleRecordName(name)) return nullptr;
  auto group = ostrel::Group::findGroupByName(name);
  if (!group) return nullptr;
  // The group carries the name as asked; the stored one is read back from its record.
  const auto found =
      group->attributesForTypes(ostrel::Array{ostrel::Value(std::string(ostrel::platform::kDSNAttrRecordName))});
  const std::optional<std::string> stored =
      found ? ostrel::platform::firstText(*found, ostrel::platform::kDSNAttrRecordName) : std::nullopt;
  // A record whose name cannot be read back is refused like one with another name, since nothing
  // then shows which group was found.
  if (!stored || !ostrel::platform::isSameRecordName(name, *stored)) return nullptr;
  return group;
}

}  // namespace ostrelctl
