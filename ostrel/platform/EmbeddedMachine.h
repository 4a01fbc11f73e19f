// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// An embedded machine: a whole system root in a folder, for the demo, the tests and anyone who
// wants to try the library without touching the real machine.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/platform/Authorization.h"

namespace ostrel::platform {

// Lays out a new machine in `root` (made if missing) as a fresh Debian install has it, from the
// template in the data folder (Paths.h, dataPath("machine/...")): the account files etc/passwd and
// etc/group (mode 0644) with Debian's base system accounts and groups and the groups "admin" (80)
// and "lpadmin" (110), etc/shadow and etc/gshadow (mode 0640, root:shadow when run as root, else
// the caller's own) with every entry locked, etc/login.defs and etc/default/useradd (so that
// `useradd --prefix root` works there), etc/skel, the administrators' sudoers drop-in
// (etc/sudoers.d/ostrel-admin, mode 0440) and polkit rule; then the places (Paths.h) of
// /etc/hostconfig (an empty configuration), /var/root, /Library/Preferences, /Users and the local
// directory store's folder, run/ostrel (mode 1777, for registered connection names), and
// etc/machine-id with a fresh identity, written last. Refuses a folder that already holds a
// machine (an etc/machine-id or an etc/passwd) so that nothing is overwritten. Returns false with
// `*error` set on failure.
[[nodiscard]] OSTREL_EXPORT bool initializeEmbeddedMachine(const std::string& root, std::string* error = nullptr);

// A user account to seed into a machine's local directory node.
struct SeedUser {
  std::string name;
  std::uint32_t uniqueID = 501;
  std::uint32_t primaryGroupID = 20;
  std::string realName;
  // The password, hashed into the shadow file; none leaves the account without one.
  std::optional<SecretBytes> password;
  // Makes the user a member of "admin".
  bool administrator = false;
};

// Writes the standard records into the local node of the machine at `root` through the store:
// the groups "admin" (80), "staff" (20), "_lpadmin" (98) and "wheel" (0), and the user "root" (0).
// Returns false with `*error` set when the store refuses (for instance, records already there).
[[nodiscard]] OSTREL_EXPORT bool seedStandardRecords(const std::string& root, std::string* error = nullptr);

// Adds user records (home linuxPath("/Users/<name>"), shell /bin/bash, a fresh GeneratedUID, shadow-hash
// authority, the self-change markers a new account gets), sets their passwords, and adds them to
// "staff" and "_lpadmin", and administrators to "admin". Many users go in under one store lock.
[[nodiscard]] OSTREL_EXPORT bool seedUsers(const std::string& root, const std::vector<SeedUser>& users,
                                           std::string* error = nullptr);

}  // namespace ostrel::platform
