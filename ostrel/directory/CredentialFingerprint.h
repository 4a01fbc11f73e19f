// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A keyed digest of a user name and password, kept by the remote-service and proxy-node tables in
// place of the password itself, so that a later call with the same credentials can be recognized
// without the secret staying in memory.

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

class CredentialFingerprint {
 public:
  // The fingerprint of `name`, `password` and `port` under this process's secret key (drawn from
  // the platform's random generator on first use). Equal inputs give equal fingerprints within one
  // process; the password cannot be read back from it.
  [[nodiscard]] static CredentialFingerprint of(std::string_view name, std::string_view password, std::int32_t port);

  bool operator==(const CredentialFingerprint& other) const noexcept;

 private:
  std::array<std::uint64_t, 2> mDigest{};
};

}  // namespace ostrel
