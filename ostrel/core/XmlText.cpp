// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/XmlText.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "ostrel/core/Utf8.h"

namespace ostrel {

namespace {

// Checks, trims, resolves, escapes and quotes text for XML 1.0; the functions keep no state
// between calls. A fault found by checkXmlText travels as an XmlTextCheck to describeXmlTextFault,
// which words it with the code point in at least four hex digits. appendXmlEscaped and
// resolveXmlReference are inverses for "&", "<", ">" and CR. Escaping does not validate, so text
// of unknown content needs checkXmlText first.
std::string hexCode(char32_t c) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace

bool isAllXmlSpace(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), isXmlSpace);
}

// The result points into the caller's storage and lives no longer than it; text of whitespace
// alone gives an empty view.
std::string_view trimXmlSpace(std::string_view text) noexcept {
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  return text;
}

XmlTextCheck checkXmlText(std::string_view text) noexcept {
  using Fault = XmlTextCheck::Fault;
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = begin + text.size();
#if defined(__SSE2__)
  const __m128i spaces = _mm_set1_epi8(0x20);
  const __m128i tabs = _mm_set1_epi8('\t'), lineFeeds = _mm_set1_epi8('\n'), returns = _mm_set1_epi8('\r');
#else
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
#endif
  while (p < end) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes at a time, layout whitespace included: the bulk of most texts. As signed bytes,
    // everything from 0x80 up is below 0x20 too.
    if (end - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i layout = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, tabs), _mm_cmpeq_epi8(chunk, lineFeeds)),
                                          _mm_cmpeq_epi8(chunk, returns));
      // The mask is zero when the sole bytes below 0x20 in the signed comparison are tab, LF or
      // CR. Otherwise the code below handles one character, and the block test is tried again from
      // the next one.
      if (_mm_movemask_epi8(_mm_andnot_si128(layout, _mm_cmplt_epi8(chunk, spaces))) == 0) {
        p += 16;
        continue;
      }
    }
#else
    // Eight printable ASCII bytes at a time (no high bit, nothing below 0x20).
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      // Subtracting 0x20 sets the high bit of a byte below it: 0x1F gives 0xFF, while 0x41 gives
      // 0x21. A borrow can disturb a neighbouring byte, but just when the chunk is rejected
      // already. Tab, LF and CR fail here too and take the single-byte path.
      if (((chunk | ((chunk - kSpaces) & ~chunk)) & kHigh) == 0) {
        p += 8;
        continue;
      }
    }
#endif
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return {Fault::Control, static_cast<std::size_t>(p - begin), c};
      }
      ++p;
      continue;
    }
    const std::size_t length = utf8SequenceLength(p, end);
    if (length == 0) return {Fault::BadUtf8, static_cast<std::size_t>(p - begin), 0};
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF, well-formed UTF-8 that the length test lets
    // through. Reading p[1] and p[2] relies on that test having accepted the sequence.
    if (c == 0xef && p[1] == 0xbf && (p[2] == 0xbe || p[2] == 0xbf)) {
      return {Fault::NonCharacter, static_cast<std::size_t>(p - begin), p[2] == 0xbe ? U'\uFFFE' : U'\uFFFF'};
    }
    p += length;
  }
  return {};
}

std::string describeXmlTextFault(const XmlTextCheck& check) {
  switch (check.fault) {
    case XmlTextCheck::Fault::BadUtf8:
      return "invalid UTF-8";
    case XmlTextCheck::Fault::Control:
      return "control character " + hexCode(check.character) + ", which XML 1.0 cannot carry";
    case XmlTextCheck::Fault::NonCharacter:
      return hexCode(check.character) + ", which XML 1.0 cannot carry";
    case XmlTextCheck::Fault::None:
      break;
  }
  return {};
}

char32_t resolveXmlReference(std::string_view name) noexcept {
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    // from_chars would take a sign, which XML does not.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+') return 0;
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // Overflow sets ec, and the end test refuses trailing text such as "65x". isXmlChar refuses
    // zero, which keeps 0 free to mean failure.
    if (ec != std::errc() || end != digits.data() + digits.size() || !isXmlChar(code)) return 0;
    return code;
  }
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return 0;
}

void appendXmlEscaped(std::string& out, std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view replacement;
    switch (text[i]) {
      case '&':
        replacement = "&amp;";
        break;
      case '<':
        replacement = "&lt;";
        break;
      case '>':
        replacement = "&gt;";
        break;
      case '\r':
        replacement = "&#13;";
        break;
      default:
        // Continues the for loop, leaving the byte in the pending run. For "a<b", the "<" flushes
        // "a", adds "&lt;" and sets start to 2; the append after the loop adds "b".
        continue;
    }
    out.append(text, start, i - start);
    out += replacement;
    start = i + 1;
  }
  out.append(text, start);
}

std::string quoteForMessage(std::string_view text) {
  constexpr std::size_t kLongest = 40;
  std::string out;
  std::size_t end = text.size();
  if (end > kLongest) {
    // text[end] is the first byte dropped, so a continuation byte there means the cut splits a
    // character. With a two-byte character at 39 and 40, end moves back to 39.
    end = kLongest;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  }
  for (std::size_t i = 0; i < end; ++i) out += static_cast<unsigned char>(text[i]) < 0x20 ? '?' : text[i];
  if (end < text.size()) out += "...";
  return out;
}

}  // namespace ostrel
