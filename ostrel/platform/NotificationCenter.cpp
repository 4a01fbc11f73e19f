// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/NotificationCenter.h"

#include <utility>

#include "ostrel/platform/Services.h"

namespace ostrel::platform {

// Ties one observer registration to an object's lifetime: the constructor keeps the centre and the
// id it gave out, a move hands both on and empties the source, and the holder's end removes the
// observer.
ScopedObserver::ScopedObserver(std::optional<std::string> name, const void* object,
                               NotificationCenter::Observer observer)
    : center_(services().notificationCenter), id_(center_->addObserver(std::move(name), object, std::move(observer))) {}

ScopedObserver::~ScopedObserver() {
  if (center_ && id_) center_->removeObserver(id_);
}

ScopedObserver::ScopedObserver(ScopedObserver&& other) noexcept
    : center_(std::exchange(other.center_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ScopedObserver& ScopedObserver::operator=(ScopedObserver&& other) noexcept {
  if (this != &other) {
    // Removes the current observer first, because its id is lost once overwritten.
    if (center_ && id_) center_->removeObserver(id_);
    center_ = std::exchange(other.center_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace ostrel::platform
