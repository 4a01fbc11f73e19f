// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Process-wide instances that live until the process ends. No destructor of theirs runs at exit,
// where it could call into a platform registry or a shared session that is already gone.

#include <memory>
#include <type_traits>
#include <utility>

namespace ostrel {

// A `T` made by the constructor's arguments and deliberately never destroyed. Declare it as a
// function-local static: the wrapper itself has a trivial destructor.
template <typename T>
class NeverDestroyed {
 public:
  template <typename... Args>
  explicit NeverDestroyed(Args&&... args) : value_(new T(std::forward<Args>(args)...)) {}
  NeverDestroyed(const NeverDestroyed&) = delete;
  NeverDestroyed& operator=(const NeverDestroyed&) = delete;
  ~NeverDestroyed() = default;

  [[nodiscard]] T& get() const noexcept { return *value_; }
  [[nodiscard]] T& operator*() const noexcept { return *value_; }
  [[nodiscard]] T* operator->() const noexcept { return value_; }

 private:
  T* value_;  // never deleted
};

static_assert(std::is_trivially_destructible_v<NeverDestroyed<int>>);

// The slot of a shared instance (`sharedX`): empty until first use, then holding the instance for
// the life of the process. Only tests empty it again, to exercise what a destroyed instance does.
template <typename T>
class SharedInstanceSlot {
 public:
  // The instance, made by `make()` when the slot is empty.
  template <typename Make>
  [[nodiscard]] std::shared_ptr<T>& getOrMake(Make&& make) {
    std::shared_ptr<T>& held = *slot_;
    if (!held) held = std::forward<Make>(make)();
    return held;
  }
  // The slot itself (empty before first use).
  [[nodiscard]] std::shared_ptr<T>& get() const noexcept { return *slot_; }
  // Test-only: destroys the instance. The slot is emptied before the destructor runs, so a
  // destructor that checks the slot finds it cleared.
  void resetForTesting() {
    const std::shared_ptr<T> old = std::move(*slot_);
    slot_->reset();
  }
  // For the instance's destructor: empties the slot when it still names `instance`.
  void forget(const T* instance) noexcept {
    if (slot_->get() == instance) slot_->reset();
  }

 private:
  NeverDestroyed<std::shared_ptr<T>> slot_;
};

}  // namespace ostrel
