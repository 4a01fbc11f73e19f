// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/LocalNotificationCenter.h"

#include <algorithm>

namespace ostrel::platform::native {

ObserverId LocalNotificationCenter::addObserver(std::optional<std::string> name, const void* object,
                                                Observer observer) {
  const ObserverId id = nextId_++;
  entries_.push_back(std::make_shared<Entry>(Entry{id, std::move(name), object, std::move(observer)}));
  return id;
}

void LocalNotificationCenter::removeObserver(ObserverId id) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e->id == id; });
  if (it == entries_.end()) return;
  // A post under way holds its own snapshot; the flag keeps it from calling the observer.
  (*it)->removed = true;
  entries_.erase(it);
}

void LocalNotificationCenter::post(std::string_view name, const void* object) {
  // The snapshot makes additions and removals inside observers safe, and keeps each entry (and
  // its function) alive while it runs even if it removes itself.
  const std::vector<std::shared_ptr<Entry>> snapshot = entries_;
  const Notification notification{name, object};
  for (const auto& entry : snapshot) {
    if (entry->removed) continue;
    if (entry->name && *entry->name != name) continue;
    if (entry->object && entry->object != object) continue;
    try {
      entry->observer(notification);
    } catch (...) {
      // An observer's failure must not stop delivery to the others or escape the poster.
    }
  }
}

}  // namespace ostrel::platform::native
