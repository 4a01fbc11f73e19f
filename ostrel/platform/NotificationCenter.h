// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The in-process notification centre: a name posted with an object and no payload, delivered at
// once to every matching observer on the posting thread. Observers may therefore run nested
// inside whatever posts, including a nested wait.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

struct Notification {
  std::string_view name;
  // The posting object's identity; never dereferenced by the centre.
  const void* object = nullptr;
};

using ObserverId = std::uint64_t;

class OSTREL_EXPORT NotificationCenter {
 public:
  using Observer = std::function<void(const Notification&)>;

  virtual ~NotificationCenter() = default;
  // Adds an observer of `name` (nullopt: any name) posted by `object` (nullptr: any object).
  // Returns its id, never 0.
  virtual ObserverId addObserver(std::optional<std::string> name, const void* object, Observer observer) = 0;
  // Removes an observer; unknown ids are ignored. Safe from inside an observer: a removed
  // observer is not called again, not even by a post already under way.
  virtual void removeObserver(ObserverId id) = 0;
  // Calls every matching observer, in the order they were added. Observers added during the
  // post are not called by it. A post from inside an observer is delivered before it returns.
  virtual void post(std::string_view name, const void* object) = 0;
};

class OSTREL_EXPORT NotificationCenterWrapper : public NotificationCenter {
 public:
  explicit NotificationCenterWrapper(NotificationCenter& target) : target_(target) {}
  ObserverId addObserver(std::optional<std::string> name, const void* object, Observer observer) override {
    return target_.addObserver(std::move(name), object, std::move(observer));
  }
  void removeObserver(ObserverId id) override { target_.removeObserver(id); }
  void post(std::string_view name, const void* object) override { target_.post(name, object); }

 private:
  NotificationCenter& target_;
};

// An observer of the registered centre (services().notificationCenter at construction), removed
// from that centre when destroyed.
class OSTREL_EXPORT ScopedObserver {
 public:
  ScopedObserver() = default;
  ScopedObserver(std::optional<std::string> name, const void* object, NotificationCenter::Observer observer);
  ~ScopedObserver();
  ScopedObserver(ScopedObserver&& other) noexcept;
  ScopedObserver& operator=(ScopedObserver&& other) noexcept;
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;
  [[nodiscard]] ObserverId id() const noexcept { return id_; }

 private:
  NotificationCenter* center_ = nullptr;
  ObserverId id_ = 0;
};

}  // namespace ostrel::platform
