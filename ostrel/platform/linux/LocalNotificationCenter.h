// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <memory>
#include <vector>

#include "ostrel/platform/NotificationCenter.h"

namespace ostrel::platform::native {

// A small observer registry for the process.
class LocalNotificationCenter final : public NotificationCenter {
 public:
  ObserverId addObserver(std::optional<std::string> name, const void* object, Observer observer) override;
  void removeObserver(ObserverId id) override;
  void post(std::string_view name, const void* object) override;

 private:
  struct Entry {
    ObserverId id;
    // When absent, the entry matches every notification name.
    std::optional<std::string> name;
    // Compared by address only; null matches any object.
    const void* object;
    Observer observer;
    bool removed = false;
  };
  // Kept in order of registration, which is also the order of delivery.
  std::vector<std::shared_ptr<Entry>> entries_;
  // Ids count up from 1, so a removed one is not handed out again.
  ObserverId nextId_ = 1;
};

}  // namespace ostrel::platform::native
