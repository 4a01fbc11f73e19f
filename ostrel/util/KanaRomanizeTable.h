// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The tables that turn katakana into Latin letters and full-width signs into their narrow forms.

#include <array>
#include <string_view>

namespace ostrel {

// One katakana syllable and its romanization.
struct KanaRomanizeEntry {
  std::u16string_view kana;  // one unit, or a kana followed by a small kana
  std::string_view roman;    // one to three ASCII characters
};

// Searched from the start, the first entry that matches wins: the 85 two-unit entries come before
// the 79 one-unit ones, so キャ is taken before キ. The small tsu ッ (U+30C3) is "xtu"; the long
// vowel mark ー (U+30FC) is "-". The lone small ャ, ュ and ョ have no entry.
inline constexpr std::size_t kKanaRomanizeTableSize = 164;
extern const std::array<KanaRomanizeEntry, kKanaRomanizeTableSize> gKanaRomanizeTable;

// The first entry of gKanaRomanizeTable that matches at the start of `text` (a two-unit entry only
// when both of its units are there), or nullptr.
[[nodiscard]] const KanaRomanizeEntry* findKanaRomanizeEntry(std::u16string_view text) noexcept;

// The narrow forms of the full-width signs U+FFE0 to U+FFE5, in order.
extern const std::array<char16_t, 6> wideSymbolTable;

}  // namespace ostrel
