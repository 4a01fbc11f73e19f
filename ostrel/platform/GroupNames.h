// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Which Linux group stands for each group the library's code names: the code keeps the
// long-standing names and IDs ("staff" 20, "_lpadmin" 98, "wheel" 0, "admin" 80) and maps them
// here, as Paths.h maps paths.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// One row of the groups table: a group as the library's code names it and the Linux group that
// stands for it. `linuxID` is nullopt where the distribution allocates the group's ID when it
// makes the group: the ID is then whatever the system root's etc/group gives the Linux name.
struct GroupPlace {
  std::string_view name;
  std::uint32_t id;
  std::string_view linuxName;
  std::optional<std::uint32_t> linuxID;
};

// The groups table, whole (README "Groups" lists the same rows).
[[nodiscard]] OSTREL_EXPORT std::span<const GroupPlace> groupPlaces() noexcept;

// The Linux name of a group the code names: the row's Linux name, or `name` itself when no row
// has it ("users" and any other Linux name are returned unchanged). Use this for every group name
// that is built, stored or compared.
[[nodiscard]] OSTREL_EXPORT std::string linuxGroupName(std::string_view name);

// The Linux ID of a group ID the code names: the row's Linux ID; for a row whose ID goes by name,
// the ID the system root's etc/group gives that name, or nullopt when the file has no such
// group; `id` itself when no row has it.
[[nodiscard]] OSTREL_EXPORT std::optional<std::uint32_t> linuxGroupID(std::uint32_t id);

// The ID of the Linux group named `linuxName` in the system group database: the C library's
// (every source the machine's name service has) on the root "/", the system root's etc/group on
// an embedded machine. nullopt when there is no such group.
[[nodiscard]] OSTREL_EXPORT std::optional<std::uint32_t> systemGroupID(std::string_view linuxName);

}  // namespace ostrel::platform
