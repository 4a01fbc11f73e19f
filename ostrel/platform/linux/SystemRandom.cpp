// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>

namespace ostrel::platform::native {

void SystemRandom::fill(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
    if (got > 0) done += static_cast<std::size_t>(got);
    // EINTR only: getrandom without GRND_NONBLOCK cannot otherwise fail on a valid buffer.
  }
}

}  // namespace ostrel::platform::native
