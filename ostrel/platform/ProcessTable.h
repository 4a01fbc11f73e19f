// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The kernel's process table: every process of the machine with its kernel command name. On Linux
// the command name is the comm of /proc/<pid>/comm: the first 15 bytes of the program's file name
// (or what the process set with PR_SET_NAME), since the kernel keeps it in 16 bytes with the
// terminating zero (TASK_COMM_LEN). The table is the kernel's own, never under the system root.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// The longest command name the kernel keeps, in bytes.
inline constexpr std::size_t kCommandNameMaxLength = 15;

// Calls `visit` with the ID (above 0) and the command name of every process in the table, in no
// particular order. A process that ends during the walk may be left out. Returns 0, or the errno
// value of the failure when the table itself cannot be read (then `visit` may have seen part of
// it).
[[nodiscard]] OSTREL_EXPORT int visitProcessTable(const std::function<void(pid_t, std::string_view)>& visit);

}  // namespace ostrel::platform
