// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/DiskImageService.h"

namespace ostrel::platform {

// Turns a status into fixed English text through one switch, so a new status constant needs its
// own case here to get words.
std::string describeDiskImageStatus(DiskImageStatus status) {
  switch (status) {
    case kDiskImageNoError:
      return "success";
    case kDiskImageNotSupported:
      return "not supported on this system";
    case kDiskImageAuthenticationFailed:
      return "the master password does not match";
    case kDiskImageAlreadySet:
      return "a master password is set already";
    case kDiskImageNotSet:
      return "no master password is set";
    case kDiskImageInvalidPassword:
      return "the password is empty or holds a NUL byte";
    case kDiskImageStorageFailed:
      return "the master password could not be read or stored";
    // The status is a plain 32-bit integer, so a value without a constant can arrive: -1 gives
    // "status -1".
    default:
      return "status " + std::to_string(status);
  }
}

}  // namespace ostrel::platform
