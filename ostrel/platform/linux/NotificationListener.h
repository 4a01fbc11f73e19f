// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The observer side of distributed notifications, for tests and tools: subscribes to the signal
// `Posted` on one bus and collects what arrives.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "ostrel/core/Value.h"
#include "ostrel/platform/DistributedNotificationCenter.h"

namespace ostrel::platform::native {

// One notification as it arrived.
struct PostedNotification {
  std::string name;
  Dictionary payload;  // empty when the poster gave none
  std::string sender;  // the poster's unique bus name
  std::string interface;
  std::string path;
  std::string signature;
};

class NotificationListener {
 public:
  // Subscribes on the bus at the D-Bus address `address` ("unix:path=..."). The subscription is
  // in force when this returns: every later post on that bus is collected. An unusable listener
  // (isListening() false, nothing ever collected) when the bus cannot be reached or refuses it.
  [[nodiscard]] static NotificationListener atAddress(const std::string& address);
  // The same on the bus that a post of `reach` goes to (the system or the user's session bus).
  [[nodiscard]] static NotificationListener forReach(NotificationReach reach);

  NotificationListener(NotificationListener&&) noexcept;
  NotificationListener& operator=(NotificationListener&&) noexcept;
  ~NotificationListener();

  [[nodiscard]] bool isListening() const;
  // The listener's unique bus name ("" when not listening).
  [[nodiscard]] std::string uniqueName() const;
  // Serves the connection until at least `count` notifications have been collected in all, or
  // `bound` has passed, or the connection fails. Returns whether `count` was reached.
  bool waitFor(std::size_t count, std::chrono::milliseconds bound);
  // What arrived so far, in order of arrival (without waiting).
  [[nodiscard]] const std::vector<PostedNotification>& posts() const;

 private:
  struct State;
  explicit NotificationListener(std::unique_ptr<State> state);
  // Subscribes on `bus` (taking it over); an unusable listener when that fails.
  static NotificationListener subscribe(sd_bus* bus);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::platform::native
