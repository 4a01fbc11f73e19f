// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The machine's running time-and-date service: where the root is "/" and the service runs, the
// clock and the zone are changed through it, so that the kernel's clock, the files and every
// program that watches the service follow at once. An embedded machine has no running service of
// its own: nothing here is used for it. Reached only through services().timeDate.

#include <cstdint>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

// What the service made of a request.
enum class TimeDateResult {
  Done,        // carried out
  NotRunning,  // no service answers (no bus, or its name has no owner and cannot be activated)
  Refused,     // the service answered with an error; `*problem` tells which
};

class OSTREL_EXPORT TimeDateService {
 public:
  virtual ~TimeDateService() = default;

  // Sets the clock to `time` (not relative, no interactive authorization).
  [[nodiscard]] virtual TimeDateResult setTime(Date time, std::string* problem) = 0;
  // Sets the zone to `zone`, a database name the caller has checked.
  [[nodiscard]] virtual TimeDateResult setTimezone(const std::string& zone, std::string* problem) = 0;
  // Turns network time on (the service enables and starts its network-time unit) or off (stops
  // and disables it), with no interactive authorization.
  [[nodiscard]] virtual TimeDateResult setNTP(bool enabled, std::string* problem) = 0;
};

}  // namespace ostrel::platform
