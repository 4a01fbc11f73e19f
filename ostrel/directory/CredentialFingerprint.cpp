// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/CredentialFingerprint.h"

#include <cstring>
#include <vector>

#include "ostrel/platform/Random.h"

namespace ostrel {

namespace {

// SipHash-2-4: a keyed pseudo-random function, so a fingerprint says nothing about the password
// to anyone without the process's key, and equality holds exactly for equal inputs (up to 2^-128
// with the two independent keys below).
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

std::uint64_t sipHash24(const std::array<std::uint64_t, 2>& key, const std::vector<std::uint8_t>& in) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  const std::size_t whole = in.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | in[i + static_cast<std::size_t>(j)];
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(in.size() & 0xff) << 56;
  for (std::size_t i = whole; i < in.size(); ++i) last |= static_cast<std::uint64_t>(in[i]) << (8 * (i - whole));
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

struct Keys {
  std::array<std::uint64_t, 2> first{};
  std::array<std::uint64_t, 2> second{};
};

const Keys& processKeys() {
  // Leaked with the tables that use it; drawn once so fingerprints compare within the process.
  static const Keys* keys = [] {
    auto* k = new Keys;
    const Data bytes = platform::randomBytes(32);
    std::memcpy(k->first.data(), bytes.data(), 16);
    std::memcpy(k->second.data(), bytes.data() + 16, 16);
    return k;
  }();
  return *keys;
}

void appendItem(std::vector<std::uint8_t>& out, std::string_view item) {
  // Length-prefixed, so ("ab", "c") and ("a", "bc") never collide.
  const auto length = static_cast<std::uint64_t>(item.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  out.insert(out.end(), item.begin(), item.end());
}

}  // namespace

CredentialFingerprint CredentialFingerprint::of(std::string_view name, std::string_view password, std::int32_t port) {
  std::vector<std::uint8_t> input;
  input.reserve(name.size() + password.size() + 24);
  appendItem(input, name);
  appendItem(input, password);
  const auto portBits = static_cast<std::uint32_t>(port);
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<std::uint8_t>(portBits >> (8 * i)));

  const Keys& keys = processKeys();
  CredentialFingerprint result;
  result.mDigest = {sipHash24(keys.first, input), sipHash24(keys.second, input)};
  // The buffer held the password: clear it before it goes back to the allocator.
  volatile std::uint8_t* wipe = input.data();
  for (std::size_t i = 0; i < input.size(); ++i) wipe[i] = 0;
  return result;
}

bool CredentialFingerprint::operator==(const CredentialFingerprint& other) const noexcept {
  return mDigest == other.mDigest;
}

}  // namespace ostrel
