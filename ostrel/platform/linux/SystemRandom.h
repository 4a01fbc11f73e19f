// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/Random.h"

namespace ostrel::platform::native {

// getrandom(2), blocking until the pool is initialised.
class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> buffer) override;
};

}  // namespace ostrel::platform::native
