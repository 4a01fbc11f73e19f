// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The disk-image service on Linux: the master password as one yescrypt hash line in
// <root>/var/lib/ostrel/master-password (mode 0600, owned by root when the writer is root),
// replaced atomically. There is no engine of encrypted home images: resetting an image's password
// answers kDiskImageNotSupported.

#include <string>
#include <string_view>

#include "ostrel/platform/DiskImageService.h"

namespace ostrel::platform::native {

// Where the hash is kept, as the machine names it (a Linux place of the project's state).
inline constexpr std::string_view kMasterPasswordPath = "/var/lib/ostrel/master-password";

class MasterPasswordFile final : public DiskImageService {
 public:
  bool isMasterPasswordSet() override;
  DiskImageStatus setMasterPassword(std::string_view password) override;
  DiskImageStatus changeMasterPassword(std::string_view newPassword, std::string_view oldPassword) override;
  DiskImageStatus changeEncryptedHomePassword(std::string_view newPassword, std::string_view masterPassword,
                                              const std::string& imagePath) override;

 private:
  // Hashes `password` and replaces the file with it.
  DiskImageStatus store(std::string_view password);
};

}  // namespace ostrel::platform::native
