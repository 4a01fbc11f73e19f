// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/ImageTypes.h"

namespace ostrel::platform {

// Builds a fresh list per call, so callers may change theirs.
std::vector<std::string> readableImageExtensions() {
  return {"png", "jpeg", "gif", "tiff", "bmp"};
}

}  // namespace ostrel::platform
