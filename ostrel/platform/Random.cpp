// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Random.h"

#include <array>
#include <cstdio>

#include "ostrel/platform/Services.h"

namespace ostrel::platform {

// Turns bytes from the registered generator into buffers, integers and UUIDs. The helpers keep no
// state and draw through services().random, so replacing that implementation changes them all;
// randomBelow gets there by way of randomUInt32.
Data randomBytes(std::size_t count) {
  Data bytes(count);
  services().random->fill(bytes);
  return bytes;
}

std::uint32_t randomUInt32() {
  std::array<std::uint8_t, 4> bytes{};
  services().random->fill(bytes);
  // Widened before shifting: as a promoted int, bytes[3] << 24 could reach the sign bit.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t randomBelow(std::uint32_t upperBound) {
  if (upperBound == 0) return 0;
  // Rejection sampling: drop the top partial range so every result is equally likely.
  const std::uint32_t limit = UINT32_MAX - UINT32_MAX % upperBound;
  for (;;) {
    const std::uint32_t r = randomUInt32();
    // For a bound of 10, limit is 4294967290: the six values from there up are redrawn, leaving
    // 429496729 inputs per remainder.
    if (r < limit) return r % upperBound;
  }
}

std::string makeUUID() {
  std::array<std::uint8_t, 16> b{};
  services().random->fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, so this byte prints as 80 to BF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace ostrel::platform
