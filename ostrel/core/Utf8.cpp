// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Utf8.h"

#include <cstdint>
#include <cstring>

namespace ostrel {

bool isValidUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text the project reads is ASCII.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

char32_t decodeUtf8OrReplacement(std::string_view text, std::size_t& at) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char c = *p;
  if (c < 0x80) {
    ++at;
    return c;
  }
  std::size_t length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xbf;  // bounds of the second byte, as in utf8SequenceLength
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2, cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3, cp = c & 0x0f;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4, cp = c & 0x07;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    ++at;
    return 0xfffd;
  }
  std::size_t taken = 1;
  for (; taken < length && taken < left; ++taken) {
    const unsigned char next = p[taken];
    if (taken == 1 ? next < low || next > high : (next & 0xc0) != 0x80) break;
    cp = cp << 6 | (next & 0x3f);
  }
  at += taken;
  return taken == length ? cp : 0xfffd;
}

std::u16string utf16FromUtf8(std::string_view text) {
  std::u16string result;
  // Never more units than bytes; a short text is left to the string's own room, as reserving its
  // byte count would allocate for every few characters of kana or kanji.
  if (text.size() > 32) result.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    char32_t c;
    if (bytes[at] < 0x80) {
      c = bytes[at++];
    } else if (utf8SequenceLength(bytes + at, bytes + text.size()) != 0) {
      c = decodeUtf8(text, at);  // well-formed: the common case, decoded inline
    } else {
      c = decodeUtf8OrReplacement(text, at);
    }
    if (c < 0x10000) {
      result += static_cast<char16_t>(c);
    } else {
      result += static_cast<char16_t>(0xd7c0 + (c >> 10));
      result += static_cast<char16_t>(0xdc00 | (c & 0x3ff));
    }
  }
  return result;
}

std::string utf8FromUtf16(std::u16string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text[i++];
    if (c >= 0xd800 && c <= 0xdbff && i < text.size() && text[i] >= 0xdc00 && text[i] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (text[i++] - 0xdc00);
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    appendUtf8(result, c);
  }
  return result;
}

}  // namespace ostrel
