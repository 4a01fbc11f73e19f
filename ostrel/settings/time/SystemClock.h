// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Sets the machine's clock and time zone by hand, through the helper tool. The helper takes the
// time as seconds since 1970-01-01 UTC and the zone as a zone database name ("Europe/Paris"); it
// refuses others (see writeconfig's setTime: and setTimeZone:).

#include <cstdint>
#include <memory>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT SystemClock {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<SystemClock> sharedSystemClock();

  // Sends setTime: with `time` unchanged to the shared liaison's tool proxy (waiting for a
  // starting tool). With no proxy nothing is sent and nothing is logged.
  void setTime(std::int32_t time);
  // The same with setTimeZone: and `zone`.
  void setTimeZone(const std::string& zone);
};

}  // namespace ostrel
