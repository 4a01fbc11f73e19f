// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A private pair of D-Bus daemons for notification tests: a session-like bus and a system-like
// bus whose policy denies all traffic but what the shipped notification policy file grants (and
// the bus daemon's own methods). Each listens on a Unix socket in a temporary folder; while the
// object lives, DBUS_SESSION_BUS_ADDRESS and DBUS_SYSTEM_BUS_ADDRESS point at them (for this
// process and its children), and the destructor stops both daemons and restores the variables.
// Make it before the process's first post: the notification centre keeps its connection, and after
// a bus that never answered it skips the bus for a while.
//
//   PrivateBus bus;
//   auto seen = bus.systemListener();
//   ... post ...
//   auto posts = seen.waitFor(1);   // [{name, payload, ...}]

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/linux/NotificationListener.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

using platform::native::PostedNotification;

// A subscription to `Posted` on one private bus, in force from its construction.
class PostListener {
 public:
  explicit PostListener(platform::native::NotificationListener listener) : listener_(std::move(listener)) {}
  // Waits until `count` notifications have arrived in all (a safety bound of 5 s, after which
  // the test fails) and returns every one collected so far, in order.
  std::vector<PostedNotification> waitFor(std::size_t count);
  // The unique bus name of the listening connection.
  [[nodiscard]] std::string uniqueName() const { return listener_.uniqueName(); }
  [[nodiscard]] platform::native::NotificationListener& native() { return listener_; }

 private:
  platform::native::NotificationListener listener_;
};

class PrivateBus {
 public:
  // Starts both daemons; a failure to start fails the test.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  [[nodiscard]] const std::string& systemAddress() const { return system_.address; }
  [[nodiscard]] const std::string& sessionAddress() const { return session_.address; }
  // The folder holding both sockets; reachable (mode 0755) by unprivileged processes.
  [[nodiscard]] const std::string& folder() const { return folder_.path(); }

  [[nodiscard]] PostListener systemListener() const;
  [[nodiscard]] PostListener sessionListener() const;

 private:
  struct Daemon {
    pid_t pid = -1;
    std::string address;
  };
  Daemon start(const std::string& name, const std::string& config);

  TempDir folder_;
  Daemon session_;
  Daemon system_;
  std::optional<std::string> previousSession_;
  std::optional<std::string> previousSystem_;
};

}  // namespace ostrel::test
