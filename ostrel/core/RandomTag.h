// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Random tags for names that must not meet another writer's, such as temporary files.

#include <string>

namespace ostrel {

// Eight upper-case hexadecimal digits from the kernel's generator (getrandom(2), waiting for its
// pool rather than handing out weak bytes). Never fails. Core sits below the platform registry,
// so this does not go through the swappable random service.
[[nodiscard]] std::string randomTag();

}  // namespace ostrel
