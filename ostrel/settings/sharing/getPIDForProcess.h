// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

#include <cstdint>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

// The smallest ID of a running process whose kernel command name is `name` (UTF-8), or 0 when none
// is, ID 0 never counting.
//
// A name may have up to 16 bytes; a longer one logs "getPIDForProcess: process name <name> too
// long" and gives 0. Linux keeps only the first 15 bytes of a program's name as its command name,
// so a 16-byte name can never be equal to one: it is compared as the kernel keeps it, by its first
// 15 bytes against command names of 15 bytes (the program that was started under the 16-byte
// name, and any other whose name begins with those 15 bytes). Names of 15 bytes or fewer are
// compared exactly.
//
// When the process table cannot be read, writes "Failure calling sysctl: <error text>" to standard
// error (the C library's error-print form) and gives 0.
[[nodiscard]] OSTREL_EXPORT std::int32_t getPIDForProcess(const std::string& name);

}  // namespace ostrel
