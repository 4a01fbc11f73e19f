// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The shadow suite's settings of the system root (<root>/etc/login.defs) that the library follows
// where useradd does.

#include <cstdint>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// The user IDs of ordinary accounts, both ends included: useradd's range for a new account that
// is not a system account.
struct UserIDRange {
  std::uint32_t min = 1000;
  std::uint32_t max = 60000;
};

// UID_MIN and UID_MAX of the system root's etc/login.defs, read on each call. A value that is
// missing or not a decimal number below 2^31 - 1 keeps shadow-utils' default (1000 and 60000); a
// range whose end lies below its start is the default range whole. A missing file is the default.
[[nodiscard]] OSTREL_EXPORT UserIDRange ordinaryUserIDRange();

// The same range from the text of a login.defs file. As the shadow suite reads it: one setting a
// line ("NAME value", blanks being spaces, tabs and carriage returns; a value may be quoted), lines
// starting with "#" are comments, and a later line overrides an earlier one (a line with a value
// that is no ID resets the setting to its default).
[[nodiscard]] OSTREL_EXPORT UserIDRange parseOrdinaryUserIDRange(std::string_view text);

}  // namespace ostrel::platform
