#pragma once

// An embedded machine: a whole system root in a folder, for the demo, the tests and anyone who
// wants to try the library without touching the real machine.

#include <string>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// Lays out a new machine in `root` (made if missing): etc/machine-id with a fresh identity,
// run/ostrel (mode 1777, for registered connection names), Library/Preferences, Users and the
// local directory store's folder. Refuses a folder that already holds a machine (an
// etc/machine-id) so that nothing is overwritten. Returns false with `*error` set on failure.
[[nodiscard]] OSTREL_EXPORT bool initializeEmbeddedMachine(const std::string& root, std::string* error = nullptr);

}  // namespace ostrel::platform
