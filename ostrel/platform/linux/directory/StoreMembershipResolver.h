// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/MembershipResolver.h"

namespace ostrel::platform::native {

// Membership from the default local node's store of the system root (the account files and the
// record store), read afresh on each call, with the same rules as the authorization's check of
// "admin" (GroupMembership.h): member names, member UUIDs and nested groups. A user's primary
// group does not make it a member, as it does not there either.
class StoreMembershipResolver final : public MembershipResolver {
 public:
  int uuidFromString(const std::string& text, MembershipUUID* uuid) override;
  int groupUUIDForName(const std::string& name, MembershipUUID* uuid) override;
  int checkMembership(const MembershipUUID& user, const MembershipUUID& group, bool* isMember) override;
};

}  // namespace ostrel::platform::native
