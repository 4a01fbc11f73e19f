// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The membership resolver: the UUIDs of users and groups, and whether a user is a member of a
// group, directly or through groups nested in it (to any depth). Each operation answers a status:
// 0 on success, else an errno value (EINVAL for a malformed argument, ENOENT for an identity that
// is not there, EIO when the directory cannot be read).

#include <array>
#include <cstdint>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

using MembershipUUID = std::array<std::uint8_t, 16>;

class OSTREL_EXPORT MembershipResolver {
 public:
  virtual ~MembershipResolver() = default;
  // The UUID written in `text` (the 36-character form, hexadecimal in either letter case).
  // EINVAL for any other text.
  [[nodiscard]] virtual int uuidFromString(const std::string& text, MembershipUUID* uuid) = 0;
  // The UUID of the group named `name` (a Linux group name, see GroupNames.h) in the default local
  // node. ENOENT when there is no such group.
  [[nodiscard]] virtual int groupUUIDForName(const std::string& name, MembershipUUID* uuid) = 0;
  // Whether the user whose UUID is `user` is a member of the group whose UUID is `group`: named
  // in its member list, or its UUID among its member UUIDs, in the group itself or in a group
  // nested in it (a cycle of nested groups ends). A user UUID that no account has is judged by
  // the member UUIDs alone. ENOENT when no group has the UUID `group`.
  [[nodiscard]] virtual int checkMembership(const MembershipUUID& user, const MembershipUUID& group,
                                            bool* isMember) = 0;
};

// Forwards every call; test wrappers override what they watch or break.
class OSTREL_EXPORT MembershipResolverWrapper : public MembershipResolver {
 public:
  explicit MembershipResolverWrapper(MembershipResolver& target) : target_(target) {}
  int uuidFromString(const std::string& text, MembershipUUID* uuid) override {
    return target_.uuidFromString(text, uuid);
  }
  int groupUUIDForName(const std::string& name, MembershipUUID* uuid) override {
    return target_.groupUUIDForName(name, uuid);
  }
  int checkMembership(const MembershipUUID& user, const MembershipUUID& group, bool* isMember) override {
    return target_.checkMembership(user, group, isMember);
  }

 private:
  MembershipResolver& target_;
};

}  // namespace ostrel::platform
