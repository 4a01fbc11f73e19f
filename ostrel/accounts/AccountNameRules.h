// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The rules a user or group name and ID must follow before anything writes them to the account
// files (passwd, group and their shadows): the rules Debian's useradd and groupadd apply, so an
// account made here is one those tools accept. Two refusals go further than theirs: the names "."
// and ".." (a home folder named after the account would be a folder's own or its parent), and IDs
// written with a sign or a blank. They are checked before any write and say which rule a refused
// name or ID breaks.
//
// These are the account files' rules. The short-name rules of new accounts (User's
// isUnixNameValid and the like) are a separate, stricter matter and stay as they are.
//
// Free functions of plain data: thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

// The longest user or group name, in bytes.
inline constexpr std::size_t kAccountNameMaxLength = 32;
// The highest user or group ID; (uint32_t)-1 means "no ID" to the system calls that take one.
inline constexpr std::uint32_t kAccountIDMax = 4294967294u;

// Why `name` cannot be a user or group name, as a clause that follows the name, such as "starts
// with a dash" or "contains a colon, which separates the fields of the account files"; nullopt
// when the name is valid. A name is refused when it is empty; longer than kAccountNameMaxLength
// bytes; starts with '-', '+' or '~'; contains ':', ',', whitespace (space, tab, line feed,
// vertical tab, form feed, carriage return) or another control character (U+0000-U+001F, U+007F);
// or is "." or "..". Every other byte sequence is accepted, as Debian's tools accept it.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> accountNameProblem(std::string_view name);

// Whether `name` breaks none of accountNameProblem's rules.
[[nodiscard]] OSTREL_EXPORT bool isValidAccountName(std::string_view name);

// A user or group ID written in decimal: one or more ASCII digits (leading zeros allowed) whose
// value is at most kAccountIDMax. nullopt, with `*problem` (when not null) set to a clause such as
// "is not a decimal number" or "is above 4294967294", otherwise; signs and blanks are refused.
[[nodiscard]] OSTREL_EXPORT std::optional<std::uint32_t> parseAccountID(std::string_view text, std::string* problem);

}  // namespace ostrel
