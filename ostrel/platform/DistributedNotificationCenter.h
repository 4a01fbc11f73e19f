// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The distributed notification centre: a name and an optional payload dictionary broadcast to
// every interested process of the machine, with no object. Delivery is best effort: a post never
// fails visibly to its caller.

#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

enum class NotificationReach : bool {
  // Delivered to the poster's own login session.
  currentSession,
  // Delivered to every login session of the machine.
  allSessions,
};

class OSTREL_EXPORT DistributedNotificationCenter {
 public:
  virtual ~DistributedNotificationCenter() = default;
  // Broadcasts `name` with `payload` (nullptr: none). When the bus for `reach` cannot be reached
  // the post is dropped; the first drop of a process is logged, later ones are not.
  virtual void post(std::string_view name, const Dictionary* payload, NotificationReach reach) = 0;
};

class OSTREL_EXPORT DistributedNotificationCenterWrapper : public DistributedNotificationCenter {
 public:
  explicit DistributedNotificationCenterWrapper(DistributedNotificationCenter& target) : target_(target) {}
  void post(std::string_view name, const Dictionary* payload, NotificationReach reach) override {
    target_.post(name, payload, reach);
  }

 private:
  DistributedNotificationCenter& target_;
};

}  // namespace ostrel::platform
