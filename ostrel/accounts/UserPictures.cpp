// SPDX-License-Identifier: LGPL-2.1-or-later
// The account pictures of User written at once, outside the staged changes.

#define OSTREL_LOG_UNIT "User"

#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryConstants.h"

namespace ostrel {

bool User::setPictureImmideately(const Data& picture) {
  const bool written = _setValue_forKey(Value(picture), std::string(platform::kDSNAttrJPEGPhoto));
  if (written) _postDistributedNotification(kUserPictureDidChangeNotification);
  return written;
}

bool User::setPicturePathImmideately(const std::string& path) {
  const bool written = _setValue_forKey(Value(path), std::string(platform::kDS1AttrPicture));
  if (written) _postDistributedNotification(kUserPictureDidChangeNotification);
  return written;
}

}  // namespace ostrel
