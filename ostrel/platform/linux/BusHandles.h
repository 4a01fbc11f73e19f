// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Owning handles for sd-bus objects.

#include <memory>

#include "ostrel/platform/linux/lazy/LazySystemd.h"

namespace ostrel::platform::native {

struct BusClose {
  // Flushes what is queued to a connection that is up, closes it and drops the reference. A
  // connection still authenticating is not flushed: that would wait for a peer that may never
  // answer (up to sd-bus's 90-second authentication timeout).
  void operator()(sd_bus* bus) const noexcept {
    if (lazy::sd_bus_is_ready(bus) > 0) lazy::sd_bus_flush(bus);
    lazy::sd_bus_close_unref(bus);
  }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const noexcept { lazy::sd_bus_message_unref(message); }
};
using BusMessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { lazy::sd_bus_slot_unref(slot); }
};
using BusSlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Frees (and so erases) an error's texts.
struct BusError {
  sd_bus_error error{};
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { lazy::sd_bus_error_free(&error); }
};

}  // namespace ostrel::platform::native
