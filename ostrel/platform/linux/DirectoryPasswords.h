#pragma once

// Password hashes of the local directory store: yescrypt hashes from libxcrypt, and the NT hash
// (MD4 of the UTF-16LE password) that the Windows-compatible scheme keeps beside it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Zeroes a string's bytes in a way the optimizer keeps.
void wipe(std::string& secret) noexcept;

}  // namespace ostrel::platform::native
