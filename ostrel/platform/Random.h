// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// UUIDs and random numbers, from the kernel's cryptographic generator.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

class OSTREL_EXPORT Random {
 public:
  virtual ~Random() = default;
  // Fills `buffer` with cryptographically strong random bytes. Never fails: it waits for the
  // kernel's pool rather than hand out weak bytes.
  virtual void fill(std::span<std::uint8_t> buffer) = 0;
};

// Forwards every call to another implementation; a fault-injecting or counting wrapper in a test
// overrides only what it needs.
class OSTREL_EXPORT RandomWrapper : public Random {
 public:
  explicit RandomWrapper(Random& target) : target_(target) {}
  void fill(std::span<std::uint8_t> buffer) override { target_.fill(buffer); }

 private:
  Random& target_;
};

// Helpers over the registered implementation (services().random).
[[nodiscard]] OSTREL_EXPORT Data randomBytes(std::size_t count);
[[nodiscard]] OSTREL_EXPORT std::uint32_t randomUInt32();
// A uniformly distributed number in [0, upperBound); 0 when upperBound is 0.
[[nodiscard]] OSTREL_EXPORT std::uint32_t randomBelow(std::uint32_t upperBound);
// A version-4 UUID in upper-case canonical form ("8F1C3A2E-....-4...-[89AB]...-............").
[[nodiscard]] OSTREL_EXPORT std::string makeUUID();

}  // namespace ostrel::platform
