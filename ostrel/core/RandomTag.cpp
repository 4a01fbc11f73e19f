// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/RandomTag.h"

#include <sys/random.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel {

std::string randomTag() {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    // EINTR only: getrandom without GRND_NONBLOCK cannot otherwise fail on a valid buffer.
    if (got > 0) done += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string tag;
  for (const std::uint8_t byte : bytes) {
    tag += kHex[byte >> 4];
    tag += kHex[byte & 0xF];
  }
  return tag;
}

}  // namespace ostrel
