#pragma once

// Property-list dictionaries in plain sd-bus messages (signals, bus calls), through the shared
// variant mapping of ostrel/platform/ValueWire.h. Object references have no place there.

#include <systemd/sd-bus.h>

#include "ostrel/core/Value.h"

namespace ostrel::platform::native {

// Appends `dictionary` as a{sv} at the message's current position. Returns false when a value
// cannot be written (too deep, a string that is not UTF-8); the message is then unusable.
[[nodiscard]] bool appendBusDictionary(sd_bus_message* message, const Dictionary& dictionary);

// Reads an a{sv} at the message's current position into `dictionary`. Returns false for another
// type or a value outside the mapping; `dictionary` is then unchanged.
[[nodiscard]] bool readBusDictionary(sd_bus_message* message, Dictionary* dictionary);

}  // namespace ostrel::platform::native
