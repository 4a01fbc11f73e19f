// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// The D-Bus side of distributed notifications, shared by the poster and every listener.
inline constexpr const char* kNotificationInterface = "com.corvel.DistributedNotificationCenter";
inline constexpr const char* kNotificationPath = "/com/corvel/DistributedNotificationCenter";
inline constexpr const char* kNotificationMember = "Posted";
inline constexpr const char* kNotificationSignature = "sa{sv}";

// Emits the signal `Posted` (name, payload as a{sv}; no payload is an empty dictionary) on the
// system bus for NotificationReach::allSessions and on the user's session bus for
// currentSession; the buses are the ones DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS
// name, else the standard ones. Each post is flushed before post returns, so a process that exits
// right after it loses nothing.
//
// Each bus is connected on first use and the connection kept. A bus that is missing or refuses is
// tried again at the next post; one that does not answer within the connect bound (5 s) is skipped
// for 30 s, after which the next post tries again. A kept connection that was lost (its daemon
// restarted) or that belongs to the parent of a forked process is replaced at the next post. The
// first post this object drops for want of a bus is logged, later ones are not. A name or payload
// the wire cannot carry (a string that is not UTF-8, a null value, nesting too deep) is refused
// with a log line each time. Single-threaded, like the library.
class BusNotificationCenter final : public DistributedNotificationCenter {
 public:
  void post(std::string_view name, const Dictionary* payload, NotificationReach reach) override;

 private:
  struct BusState {
    BusPtr bus;
    pid_t owner = 0;
    // Set after a connect or flush time-out: no connection is tried before then.
    std::optional<std::chrono::steady_clock::time_point> retryAfter;
  };
  BusState& state(NotificationReach reach);
  // The connection for `reach`, or nullptr when that bus cannot be reached; `*fresh` tells
  // whether it was opened by this call.
  sd_bus* connection(NotificationReach reach, bool* fresh);
  // Records a failure to reach the bus of `reach` (a time-out starts the back-off) and logs it.
  void noteFailure(NotificationReach reach, int error);
  // Logs the first dropped post of this object.
  void logDrop(NotificationReach reach, int error);
  void logRefused();

  BusState system_;
  BusState session_;
  bool dropLogged_ = false;
};

}  // namespace ostrel::platform::native
