// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/time/SystemClock.h"

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/core/Value.h"
#include "ostrel/frame/ToolLiaison.h"

namespace ostrel {

// Passes clock and time zone changes straight to the helper tool through the shared liaison,
// holding no state and telling the caller nothing of the outcome.
std::shared_ptr<SystemClock> SystemClock::sharedSystemClock() {
  static SharedInstanceSlot<SystemClock> slot;
  return slot.getOrMake([] { return std::make_shared<SystemClock>(); });
}

void SystemClock::setTime(std::int32_t time) {
  frame::ToolLiaison::sharedToolLiaison()->tool().setTime(time);
}

void SystemClock::setTimeZone(const std::string& zone) {
  // Unlike the time, the zone is wrapped in a Value.
  frame::ToolLiaison::sharedToolLiaison()->tool().setTimeZone(Value(zone));
}

}  // namespace ostrel
