// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"

#include <string.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/lazy/LazyCrypt.h"

namespace ostrel::platform::native {

namespace {

// Makes and checks password hashes and decides which accounts may not log in. ntHash turns a
// password into UTF-16LE and runs it through the MD4 code here, while hashPassword and
// verifyPassword hand it to libxcrypt. verifyPassword turns down a stored hash that isSecureHash
// rejects before libxcrypt sees it. isDisabledAccount looks only at the record and verifyPassword
// only at the hash, so a login needs both answers.
std::uint32_t rotl(std::uint32_t x, int s) {
  return (x << s) | (x >> (32 - s));
}

void md4Block(std::uint32_t state[4], const std::uint8_t block[64]) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) {
    // MD4 reads its words as little-endian; assembling them from bytes gives the same digest on
    // any host.
    x[i] = static_cast<std::uint32_t>(block[i * 4]) | static_cast<std::uint32_t>(block[i * 4 + 1]) << 8 |
           static_cast<std::uint32_t>(block[i * 4 + 2]) << 16 | static_cast<std::uint32_t>(block[i * 4 + 3]) << 24;
  }
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  const auto f = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return (p & q) | (~p & r); };
  const auto g = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return (p & q) | (p & r) | (q & r); };
  const auto h = [](std::uint32_t p, std::uint32_t q, std::uint32_t r) { return p ^ q ^ r; };
  static constexpr int kRound1Shift[4] = {3, 7, 11, 19};
  for (int i = 0; i < 16; ++i) {
    // A step computes one register and then renames all four, so the same line updates a, d, c and
    // b in turn, and the names are back in place after four steps.
    const std::uint32_t t = rotl(a + f(b, c, d) + x[i], kRound1Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int kRound2Order[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  static constexpr int kRound2Shift[4] = {3, 5, 9, 13};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = rotl(a + g(b, c, d) + x[kRound2Order[i]] + 0x5A827999u, kRound2Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  static constexpr int kRound3Order[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  static constexpr int kRound3Shift[4] = {3, 9, 11, 15};
  for (int i = 0; i < 16; ++i) {
    const std::uint32_t t = rotl(a + h(b, c, d) + x[kRound3Order[i]] + 0x6ED9EBA1u, kRound3Shift[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  state[0] += a, state[1] += b, state[2] += c, state[3] += d;
  explicit_bzero(x, sizeof x);
}

}  // namespace

std::array<std::uint8_t, 16> md4(std::string_view bytes) {
  std::uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::size_t at = 0;
  for (; bytes.size() - at >= 64; at += 64) md4Block(state, reinterpret_cast<const std::uint8_t*>(bytes.data() + at));
  std::uint8_t tail[128] = {};
  const std::size_t rest = bytes.size() - at;
  std::memcpy(tail, bytes.data() + at, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8 length bytes must fit behind the rest: 55 + 1 + 8 = 64 still fills one
  // block, while a rest of 56 needs a second.
  const std::size_t tailLength = rest < 56 ? 64 : 128;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // The length is in bits, lowest byte first: a 3-byte input puts 24 into tail[56].
  for (std::size_t i = 0; i < 8; ++i) tail[tailLength - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  md4Block(state, tail);
  if (tailLength == 128) md4Block(state, tail + 64);
  explicit_bzero(tail, sizeof tail);
  std::array<std::uint8_t, 16> digest{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[i * 4 + j] = static_cast<std::uint8_t>(state[i] >> (8 * j));
  }
  return digest;
}

std::optional<std::array<std::uint8_t, 16>> ntHash(std::string_view password) {
  if (!isValidUtf8(password)) return std::nullopt;
  std::string utf16;
  // Two bytes per input byte are enough for any UTF-8 sequence, so the string does not reallocate
  // and leave password bytes in freed memory that wipe cannot reach.
  utf16.reserve(password.size() * 2);
  const auto put = [&utf16](std::uint32_t unit) {
    utf16.push_back(static_cast<char>(unit & 0xFF));
    utf16.push_back(static_cast<char>(unit >> 8));
  };
  for (std::size_t i = 0; i < password.size();) {
    std::uint32_t cp = decodeUtf8(password, i);
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives 0xD83D and 0xDE00.
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
  const auto digest = md4(utf16);
  wipe(utf16);
  return digest;
}

std::optional<std::string> hashPassword(std::string_view password) {
  // crypt takes a C string, so a password with an embedded NUL would be hashed only up to it.
  if (password.find('\0') != std::string_view::npos) return std::nullopt;
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The null pointer makes libxcrypt draw its own random bytes, and the count 0 picks its default
  // cost.
  if (!lazy::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return std::nullopt;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* result = lazy::crypt_rn(phrase.c_str(), salt, data.get(), sizeof(crypt_data));
  wipe(phrase);
  std::optional<std::string> hash;
  // libxcrypt's failure strings begin with an asterisk, so a result must start like a hash. It
  // points into data and is copied before that is cleared.
  if (result && result[0] == '$') hash = std::string(result);
  explicit_bzero(data.get(), sizeof(crypt_data));
  return hash;
}

bool verifyPassword(std::string_view password, const std::string& hash) {
  if (!isSecureHash(hash) || password.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  std::string phrase(password);
  const char* result = lazy::crypt_rn(phrase.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  wipe(phrase);
  bool same = false;
  if (result && std::strlen(result) == hash.size()) {
    unsigned char difference = 0;
    // Collects differences over the full length instead of stopping at the first, so the time
    // taken does not tell how many characters match.
    for (std::size_t i = 0; i < hash.size(); ++i) difference |= static_cast<unsigned char>(result[i] ^ hash[i]);
    same = difference == 0;
  }
  explicit_bzero(data.get(), sizeof(crypt_data));
  return same;
}

bool isSecureHash(std::string_view hash) noexcept {
  if (!hash.starts_with("$y$") || hash.size() > 512) return false;
  for (const char c : hash) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '$';
    if (!ok) return false;
  }
  return true;
}

bool isDisabledAccount(const StoredRecord& record) {
  const auto naming = [](std::string_view text) { return containsIgnoringCase(text, ";DisabledUser;"); };
  const StoredAttribute* authority = record.find(kDSNAttrAuthenticationAuthority);
  if (authority) {
    // Stricter than the accounts layer, which reads the first value only: a disabling value
    // anywhere in the list keeps the account from logging in.
    for (const StoredValue& value : authority->values) {
      if (naming({reinterpret_cast<const char*>(value.bytes.data()), value.bytes.size()})) return true;
    }
  }
  // From here on only the first authority counts. With ;basic; or none, a password of * disables
  // the account; with another first authority it does not.
  const std::optional<std::string> first = record.firstText(kDSNAttrAuthenticationAuthority);
  if (first && *first != ";basic;") return false;
  const std::optional<std::string> password = record.firstText(kDS1AttrPassword);
  return !password || *password == "*";
}

void wipe(std::string& secret) noexcept {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace ostrel::platform::native
