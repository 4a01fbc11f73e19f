// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Whether a system job is available, from its job description: a property-list dictionary in
// "/System/Library/KelpDaemons" (on Linux /usr/share/ostrel/jobs under the system root, as the
// places table says).

#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT KelpDSupport {
 public:
  // False when the job file `fileName` cannot be read as a dictionary (missing, unreadable, not a
  // property list, not a dictionary). Otherwise true unless its "Disabled" is a number or boolean
  // that means true: an absent "Disabled", or one of another kind (such as the string "YES"), gives
  // true. `fileName` is one path component below the folder.
  [[nodiscard]] static bool isServiceAvailable(const std::string& fileName);
};

}  // namespace ostrel
