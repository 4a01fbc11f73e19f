// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Base64.h"

namespace ostrel {

namespace {

// Turns bytes into base64 text and back, in groups of 24 bits: three bytes against four
// characters. The encoder indexes the alphabet directly, while the decoder looks characters up in
// a 256-entry table built from that same alphabet at compile time, so the two agree. The decoder
// taking a raw pointer does all the checking; the Data overload gives it a large enough buffer and
// trims that to the count it returns.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextets take the values 0 to 63, so these marks lie above them and a single comparison picks out
// data characters.
enum : std::uint8_t { kSpace = 64, kPad = 65, kBad = 255 };

struct DecodingTable {
  std::uint8_t values[256];
  constexpr DecodingTable() : values() {
    for (auto& v : values) v = kBad;
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
    values[static_cast<unsigned char>(' ')] = values[static_cast<unsigned char>('\t')] = kSpace;
    values[static_cast<unsigned char>('\n')] = values[static_cast<unsigned char>('\r')] = kSpace;
    values[static_cast<unsigned char>('=')] = kPad;
  }
};
constexpr DecodingTable kTable;

}  // namespace

void appendBase64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t at = out.size();
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize(at + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + at;
  for (std::size_t i = 0; i < whole; i += 3) {
    const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[(group >> 12) & 63];
    *p++ = kAlphabet[(group >> 6) & 63];
    *p++ = kAlphabet[group & 63];
  }
  // Missing bytes count as zero bits: the single byte 0x4D gives sextets 19 and 16, hence "TQ==".
  if (const std::size_t left = bytes.size() - whole; left > 0) {
    const std::uint32_t group =
        std::uint32_t{bytes[whole]} << 16 | (left == 2 ? std::uint32_t{bytes[whole + 1]} << 8 : 0);
    *p++ = kAlphabet[group >> 18];
    *p++ = kAlphabet[(group >> 12) & 63];
    *p++ = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::optional<std::size_t> decodeBase64(std::string_view text, std::uint8_t* out) noexcept {
  std::uint8_t* o = out;
  std::uint32_t group = 0;
  int held = 0;     // sextets in `group`
  int padding = 0;  // '=' seen in the final group
  bool finished = false;
  for (const char ch : text) {
    const std::uint8_t v = kTable.values[static_cast<unsigned char>(ch)];
    if (v < 64) {
      if (finished || padding > 0) return std::nullopt;
      group = group << 6 | v;
      if (++held == 4) {
        *o++ = static_cast<std::uint8_t>(group >> 16);
        *o++ = static_cast<std::uint8_t>(group >> 8);
        *o++ = static_cast<std::uint8_t>(group);
        held = 0;
        group = 0;
      }
    } else if (v == kPad) {
      if (finished || held < 2) return std::nullopt;
      // `held` stays put while padding grows, so two sextets need two '=' and three need one.
      if (held + ++padding == 4) finished = true;
    } else if (v != kSpace) {
      return std::nullopt;
    }
  }
  if ((padding > 0 && !finished) || held == 1) return std::nullopt;
  // Two sextets hold 12 bits, one byte and 4 spare bits that are shifted out; three hold 18, two
  // bytes and 2 spare.
  if (held == 2) *o++ = static_cast<std::uint8_t>(group >> 4);
  if (held == 3) {
    *o++ = static_cast<std::uint8_t>(group >> 10);
    *o++ = static_cast<std::uint8_t>(group >> 2);
  }
  return static_cast<std::size_t>(o - out);
}

bool decodeBase64(std::string_view text, Data& out) {
  // An upper bound, since whitespace and padding count too: "TQ==" reserves 3 bytes and is cut to
  // 1 below.
  out.resize(text.size() * 3 / 4);
  const std::optional<std::size_t> written = decodeBase64(text, out.data());
  if (!written) return false;
  out.resize(*written);
  return true;
}

}  // namespace ostrel
