// SPDX-License-Identifier: LGPL-2.1-or-later
// Administrator rights: membership of "admin" through the membership resolver, granting and
// withdrawing the right, and the two machine-level questions.
#define OSTREL_LOG_UNIT "User"

#include <unistd.h>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/MembershipResolver.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// The supplementary groups a process is looked at with: one with more is no administrator.
constexpr int kSupplementaryGroupRoom = 16;

// This account as the Group operations take it: they read its name and UUID during the call and
// keep nothing, so a pointer that owns nothing serves.
std::shared_ptr<User> unowned(User* user) {
  return std::shared_ptr<User>(std::shared_ptr<User>(), user);
}

}  // namespace

bool User::isAdministrator() {
  platform::MembershipResolver& resolver = *platform::services().membershipResolver;
  platform::MembershipUUID userUUID{};
  if (const int status = resolver.uuidFromString(generatedUID().value_or(""), &userUUID); status != 0) {
    log::line("mbr_string_to_uuid failed with err=" + std::to_string(status) + " for user name " + name());
    return isDirectAdministrator();
  }
  platform::MembershipUUID adminUUID{};
  if (const int status = resolver.groupUUIDForName(platform::linuxGroupName("admin"), &adminUUID); status != 0) {
    log::line("mbr_group_name_to_uuid failed with err=" + std::to_string(status));
    return isDirectAdministrator();
  }
  bool isMember = false;
  if (const int status = resolver.checkMembership(userUUID, adminUUID, &isMember); status != 0) {
    log::line("mbr_check_membership failed with err=" + std::to_string(status) + " for user name " + name());
    return isDirectAdministrator();
  }
  return isMember;
}

bool User::isDirectAdministrator() {
  const std::shared_ptr<Group> admin = Group::adminGroup();
  if (!admin) return false;
  return admin->hasMember(unowned(this));
}

void User::setAdministrator(bool administrator) {
  const std::shared_ptr<User> self = unowned(this);
  const std::shared_ptr<Group> groups[] = {Group::adminGroup(), Group::findGroupByName("appserveradm"),
                                           Group::findGroupByName("appserverusr")};
  for (const std::shared_ptr<Group>& group : groups) {
    if (!group) continue;
    if (administrator) {
      (void)group->addMember(self);
    } else {
      (void)group->removeMember(self);
    }
  }
}

bool User::isCurrentUserAdministrator() {
  if (::geteuid() == 0) return true;
  gid_t groups[kSupplementaryGroupRoom];
  // getgroups fails (EINVAL) when the process has more groups than the room.
  const int count = ::getgroups(kSupplementaryGroupRoom, groups);
  if (count <= 0) return false;
  const std::optional<std::uint32_t> admin = platform::systemGroupID(platform::linuxGroupName("admin"));
  if (!admin) return false;
  for (int i = 0; i < count; ++i) {
    if (groups[i] == *admin) return true;
  }
  return false;
}

bool User::hasRootPasswordBeingSet() {
  const std::shared_ptr<User> root = findUserByName_searchParent("root", false);
  if (!root) return false;
  const std::optional<Array> values = root->attributeForType_fullInfo(std::string(platform::kDS1AttrPassword), false);
  if (!values || values->empty()) return false;
  const std::string* first = (*values)[0].stringValue();
  return first != nullptr && !first->empty();
}

}  // namespace ostrel
