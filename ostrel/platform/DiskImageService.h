// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The disk-image service of encrypted homes: the machine's master password, which can reset the
// password of any encrypted home, and the reset itself. On Linux the master password is kept as a
// yescrypt hash (libxcrypt, as the account files keep passwords) in a root-only file; no engine of
// encrypted home images exists here, so the operations on an image answer
// kDiskImageNotSupported.

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// Statuses of the service: 0 is success; the others are negative and never -1, which the library
// keeps for "not authenticated".
using DiskImageStatus = std::int32_t;
inline constexpr DiskImageStatus kDiskImageNoError = 0;
// The operation needs an engine of encrypted home images, which this system does not have.
inline constexpr DiskImageStatus kDiskImageNotSupported = -4;
// The old master password does not check.
inline constexpr DiskImageStatus kDiskImageAuthenticationFailed = -5;
// A master password is set already (change it with the old one instead).
inline constexpr DiskImageStatus kDiskImageAlreadySet = -6;
// No master password is set, so there is none to change.
inline constexpr DiskImageStatus kDiskImageNotSet = -7;
// An empty password, or one that holds a NUL byte.
inline constexpr DiskImageStatus kDiskImageInvalidPassword = -8;
// The stored master password could not be read or written (or is not a hash this service made).
inline constexpr DiskImageStatus kDiskImageStorageFailed = -9;

// A short English text for a status ("not supported on this system"), for log lines and messages.
[[nodiscard]] OSTREL_EXPORT std::string describeDiskImageStatus(DiskImageStatus status);

class OSTREL_EXPORT DiskImageService {
 public:
  virtual ~DiskImageService() = default;
  // Whether a master password is set. Needs no privilege (the stored hash itself stays unread).
  [[nodiscard]] virtual bool isMasterPasswordSet() = 0;
  // Sets the first master password; kDiskImageAlreadySet when one is set. Needs the right to
  // write the machine's state (root on a real machine).
  [[nodiscard]] virtual DiskImageStatus setMasterPassword(std::string_view password) = 0;
  // Replaces the master password when `oldPassword` checks against it.
  [[nodiscard]] virtual DiskImageStatus changeMasterPassword(std::string_view newPassword,
                                                             std::string_view oldPassword) = 0;
  // Gives the encrypted home image at `imagePath` the password `newPassword`, unlocked with the
  // master password.
  [[nodiscard]] virtual DiskImageStatus changeEncryptedHomePassword(std::string_view newPassword,
                                                                    std::string_view masterPassword,
                                                                    const std::string& imagePath) = 0;
};

}  // namespace ostrel::platform
