// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The time-and-date service on systemd: timedated, org.freedesktop.timedate1 at
// /org/freedesktop/timedate1 of the bus name org.freedesktop.timedate1, reached on the system bus
// (bus-activated: a name that is not yet owned is started by the bus on the first call).

#include <functional>

#include "ostrel/platform/TimeDateService.h"
#include "ostrel/platform/linux/SystemdManager.h"

namespace ostrel::platform::native {

class TimedatedClient final : public TimeDateService {
 public:
  // Reached on the system bus.
  TimedatedClient() = default;
  // ... or on the connection `openBus` makes (a private bus with a stand-in, in tests).
  explicit TimedatedClient(ManagerBusOpener openBus) : openBus_(std::move(openBus)) {}

  // SetTime(x usec_utc, b relative = false, b interactive = false).
  TimeDateResult setTime(Date time, std::string* problem) override;
  // SetTimezone(s timezone, b interactive = false).
  TimeDateResult setTimezone(const std::string& zone, std::string* problem) override;
  // SetNTP(b use_ntp, b interactive = false).
  TimeDateResult setNTP(bool enabled, std::string* problem) override;

 private:
  // Sends `member` with the arguments `append` adds. NotRunning for a bus that cannot be opened
  // and for the bus's answers that no one serves the name (ServiceUnknown, NameHasNoOwner).
  TimeDateResult call(const char* member, const std::function<int(sd_bus_message*)>& append, std::string* problem);
  ManagerBusOpener openBus_;
};

}  // namespace ostrel::platform::native
