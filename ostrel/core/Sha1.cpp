// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Sha1.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace ostrel {

namespace {

std::uint32_t rotl(std::uint32_t value, int bits) {
  // `bits` must be 1 to 31: at 0 the right shift would be by 32, which is undefined for a 32-bit
  // value.
  return (value << bits) | (value >> (32 - bits));
}

// Mixes one block of 64 readable bytes into `state`. Blocks must come in message order, as each
// starts from the state the last one left.
void compress(std::array<std::uint32_t, 5>& state, const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Words are big-endian: bytes 61 62 63 80 give 0x61626380. The casts come first, since a byte
    // promoted to int could overflow when shifted by 24.
    w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
           static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | static_cast<std::uint32_t>(block[4 * i + 3]);
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f = 0;
    std::uint32_t k = 0;
    if (i < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    const std::uint32_t next = rotl(a, 5) + f + e + k + w[i];
    e = d, d = c, c = rotl(b, 30), b = a, a = next;
  }
  // Adding to the old state, rather than replacing it, keeps the rounds from being run backwards.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
  std::array<std::uint32_t, 5> state{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::size_t at = 0;
  for (; at + 64 <= bytes.size(); at += 64) compress(state, reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
  // The zeros serve as the padding between the 0x80 marker and the length.
  std::uint8_t tail[128] = {};
  const std::size_t left = bytes.size() - at;
  std::memcpy(tail, bytes.data() + at, left);
  tail[left] = 0x80;
  // The marker and the 8-byte length must fit after the remaining bytes: 55 + 1 + 8 fills one
  // block exactly, while 56 bytes need a second.
  const std::size_t length = left < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Stores the length in bits, big-endian, in the last 8 bytes of the padded tail.
  for (int i = 0; i < 8; ++i)
    tail[length - 1 - static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
  compress(state, tail);
  if (length == 128) compress(state, tail + 64);
  std::array<std::uint8_t, 20> digest{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string nameBasedUUID(const std::array<std::uint8_t, 16>& space, std::string_view name) {
  // Built with an explicit length, so zero bytes in the namespace do not cut it short.
  std::string input(reinterpret_cast<const char*>(space.data()), space.size());
  input.append(name);
  std::array<std::uint8_t, 20> digest = sha1(input);
  // Puts version 5 in the high half of the byte: 0xAB becomes 0x5B.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);
  // Sets the two top bits to the variant 10: 0xFF becomes 0xBF.
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
  // 32 digits, 4 hyphens and the terminator. The last 4 bytes of the digest are left out.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

}  // namespace ostrel
