// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// SHA-1 (FIPS 180-4), for name-based UUIDs only (RFC 9562 version 5): never for anything that
// needs a secure hash.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

[[nodiscard]] std::array<std::uint8_t, 20> sha1(std::string_view bytes);

// The version 5 UUID of `name` in the namespace `space` (16 bytes), in upper-case text form.
[[nodiscard]] std::string nameBasedUUID(const std::array<std::uint8_t, 16>& space, std::string_view name);

}  // namespace ostrel
