// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The identity service: users and groups of every identity source of the machine, found by UUID,
// and the linked identities kept with accounts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

enum class IdentityKind : std::uint8_t { user, group };

// One identity as an identity source holds it.
struct Identity {
  IdentityKind kind = IdentityKind::user;
  // The short (POSIX) name: the record's first name.
  std::string posixName;
  // The UUID (GeneratedUID) as stored.
  std::string uuid;
  // The name of the source (directory node) that holds it, such as "/Local/Default".
  std::string nodeName;
  // The first value of the record's linked identity attribute, its bytes unchanged; none when
  // the record has none. Opaque: see linkedIdentityName.
  std::optional<Data> linkedIdentity;

  bool operator==(const Identity&) const = default;
};

class OSTREL_EXPORT IdentityService {
 public:
  virtual ~IdentityService() = default;
  // Every user and group whose UUID is exactly `uuid` (byte for byte: no prefix, no other letter
  // case), from every identity source of the machine, hidden identities (system accounts)
  // included. Sources in order, the default local one first; within a source users before
  // groups. An empty list when none has it; nullopt when the query cannot be made at all.
  [[nodiscard]] virtual std::optional<std::vector<Identity>> findIdentitiesByUUID(const std::string& uuid) = 0;
  // The name linked under the online identity authority in `linkedIdentity` (the bytes of an
  // Identity's linkedIdentity). None for now, whatever the bytes: no linked-identity authority is
  // provided yet, so the data stays opaque.
  [[nodiscard]] virtual std::optional<std::string> linkedIdentityName(const Data& linkedIdentity) = 0;
};

class OSTREL_EXPORT IdentityServiceWrapper : public IdentityService {
 public:
  explicit IdentityServiceWrapper(IdentityService& target) : target_(target) {}
  std::optional<std::vector<Identity>> findIdentitiesByUUID(const std::string& uuid) override {
    return target_.findIdentitiesByUUID(uuid);
  }
  std::optional<std::string> linkedIdentityName(const Data& linkedIdentity) override {
    return target_.linkedIdentityName(linkedIdentity);
  }

 private:
  IdentityService& target_;
};

}  // namespace ostrel::platform
