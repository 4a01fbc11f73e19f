// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Romanization of Japanese names, for proposing short names in Latin letters. A name in kanji or
// mixed script is read with the morphological analyser (platform::services().morphologicalAnalyser);
// its hiragana readings become katakana, and katakana becomes Latin letters through
// gKanaRomanizeTable.
//
// All text is UTF-16, and every rule works on UTF-16 code units; the results are new strings
// owned by the caller, nullopt standing for none. Romanized results hold nothing above U+00FF.

#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

namespace platform {
class MorphologicalAnalyser;
class MorphologicalAnalysisContext;
}  // namespace platform

// Turns a Japanese full name into two romanized parts.
//
// A name of katakana letters (U+30A1 to U+30FC) and name spaces (U+0020, U+2002, U+3000) with a
// space neither first nor last is split at the first such space: `first` gets the part before it
// and `second` the part after it, which keeps any other space. Any other name is read with the
// analyser. With a name separator in it (a name space, U+00B7, U+2022, U+30FB, U+FF65, tab, line
// feed or carriage return), the text after the first separator gives `first` and the text before
// it `second`. Otherwise the morphemes are sorted by class: for a family name followed by a given
// name, `first` gets the given name and `second` the family name. When only one part comes out,
// `first` gets it and `second` gets nullopt.
//
// Returns true with each given place set to a result or nullopt. Returns false with each given
// place set to nullopt when the name has no kana (U+3041 to U+30FC) and no kanji (U+4E00 to
// U+9FA5), and false without touching the places when the analyser cannot be opened. Either place
// may be nullptr. Logs nothing. With the system's analyser, takes time in proportion to the name's
// length: each part of it is read once.
OSTREL_EXPORT bool CreateRomanNamesFromKanjiName(std::u16string_view name, std::optional<std::u16string>* first,
                                                 std::optional<std::u16string>* second);

// The same for a UTF-8 name (an ill-formed sequence reads as U+FFFD), with UTF-8 results.
OSTREL_EXPORT bool CreateRomanNamesFromKanjiName(const std::string& name, std::optional<std::string>* first,
                                                 std::optional<std::string>* second);

// Latin letters for katakana. Units up to U+00FF are copied unchanged; other units outside the
// katakana block (U+30A0 to U+30FF) are dropped; a katakana unit without a table entry (such as
// ・ or a lone small ャ) writes nothing. A small tsu doubles the first letter of the next entry
// (ッカ gives "kka"), or writes "xtu" before a vowel or n (ッア gives "xtua"); small tsu at the
// end are dropped. When the first character is a lowercase ASCII letter it becomes uppercase;
// nothing else changes case. nullopt for nullopt, empty input, or input that writes nothing.
[[nodiscard]] OSTREL_EXPORT std::optional<std::u16string> CreateRomanStringFromKatakana(
    std::optional<std::u16string_view> katakana);

// The two converters below are the library's own (not exported); they are declared here for the
// romanization's tests.

// Katakana for hiragana: hiragana (U+3040 to U+3094) becomes katakana, full-width ASCII (U+FF01
// to U+FF5E) becomes ASCII, the full-width signs U+FFE0 to U+FFE5 become wideSymbolTable's, the
// wave dash U+301C becomes "~" and ASCII from "!" to "~" stays; everything else (the space,
// katakana, kanji) is dropped. nullopt for empty input or when nothing is left.
[[nodiscard]] std::optional<std::u16string> CreateKatakanaFromHiragana(std::u16string_view units);

// Katakana for one chunk of a name, read in `context` (opened by `analyser`): each morpheme gives
// its reading, or its own text when that is 1 to 255 bytes long without kana or kanji, until the
// morphemes cover the chunk; what does not fit in 128 units is left out. nullopt for an empty
// chunk or when nothing comes out.
[[nodiscard]] std::optional<std::u16string> ConvertKanjiChunk(platform::MorphologicalAnalyser& analyser,
                                                              platform::MorphologicalAnalysisContext& context,
                                                              std::u16string_view chunk);

}  // namespace ostrel
