// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Small readings of account and group text that several account sources share. Internal to
// ostrel/accounts.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::account_text {

// The integer of a decimal text the way the directory's numeric attributes are read: leading
// blanks, an optional sign, then digits up to the first other character; no digits read as 0,
// values beyond the 32-bit range saturate.
[[nodiscard]] std::int32_t integerOfText(const std::string& text);

}  // namespace ostrel::account_text
