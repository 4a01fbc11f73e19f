// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Password hashes of the local directory store: yescrypt hashes from libxcrypt, and the NT hash
// (MD4 of the UTF-16LE password) that the Windows-compatible scheme keeps beside it; and which
// accounts may not log in at all.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"

namespace ostrel::platform::native {

// MD4 (RFC 1320) of `bytes`.
[[nodiscard]] std::array<std::uint8_t, 16> md4(std::string_view bytes);

// The NT hash of a UTF-8 password: MD4 of its UTF-16LE form. nullopt for invalid UTF-8.
[[nodiscard]] std::optional<std::array<std::uint8_t, 16>> ntHash(std::string_view password);

// A new yescrypt hash of `password` with a fresh salt, or nullopt when libxcrypt fails.
[[nodiscard]] std::optional<std::string> hashPassword(std::string_view password);

// Whether `password` matches a stored yescrypt hash; comparison in constant time.
[[nodiscard]] bool verifyPassword(std::string_view password, const std::string& hash);

// Whether `hash` has the form of a yescrypt hash that hashPassword makes ("$y$..." with crypt's
// alphabet only).
[[nodiscard]] bool isSecureHash(std::string_view hash) noexcept;

// Whether the account of a user record is disabled, so that no password of it may authenticate:
// what the accounts layer reads as disabled (the first authentication authority, when present and
// not exactly ";basic;", contains ";DisabledUser;" in any letter case; otherwise the first password
// field is absent or "*"), and also any authority value that contains ";DisabledUser;".
[[nodiscard]] bool isDisabledAccount(const StoredRecord& record);

// Zeroes a string's bytes in a way the optimizer keeps.
void wipe(std::string& secret) noexcept;

}  // namespace ostrel::platform::native
