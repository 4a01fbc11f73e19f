// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The image-type list: the image types the machine reads, each by its preferred file name
// extension. Account pictures are offered from these.

#include <string>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// The preferred extensions of the readable image types, lower case, in the list's order: "png",
// "jpeg", "gif", "tiff", "bmp". These are the formats that every Linux display manager's account
// pictures are read in (gdk-pixbuf's standard loaders); the library itself decodes none of them.
[[nodiscard]] OSTREL_EXPORT std::vector<std::string> readableImageExtensions();

}  // namespace ostrel::platform
