// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The printing system: whether the machine shares its printers with the network. Library code
// reaches it only through services().printingSystem. Changes go through the helper tool, which
// edits the printing system's configuration itself.

#include <cstdint>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// 0, or an errno value saying why the printing system's state could not be read.
using PrintingStatus = std::int32_t;

class OSTREL_EXPORT PrintingSystem {
 public:
  virtual ~PrintingSystem() = default;

  // Whether the printers of the machine under the system root are shared: `*on` is set and 0
  // returned, or a non-zero status is returned with `*on` false (the printing system is not
  // installed there, ENOENT, or its configuration cannot be read).
  [[nodiscard]] virtual PrintingStatus printerSharingState(bool* on) = 0;
};

}  // namespace ostrel::platform
