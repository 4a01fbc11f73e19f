// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/IdentityService.h"

namespace ostrel::platform::native {

// Identities from the directory service (services().directory): the default local node and
// every node the search node searches, each asked for users and groups by their
// "dsAttrTypeStandard:GeneratedUID". A node of the search path that cannot be opened (a network
// node while none can be reached) is skipped; when the default local node cannot be searched the
// query fails. Linked identities are opaque until a linked-identity authority exists.
class DirectoryIdentityService final : public IdentityService {
 public:
  std::optional<std::vector<Identity>> findIdentitiesByUUID(const std::string& uuid) override;
  std::optional<std::string> linkedIdentityName(const Data& linkedIdentity) override;
};

}  // namespace ostrel::platform::native
