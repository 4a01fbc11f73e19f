// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/JapaneseNameRomanization.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "ostrel/core/Utf8.h"
#include "ostrel/platform/MorphologicalAnalyser.h"
#include "ostrel/platform/Services.h"
#include "ostrel/util/KanaRomanizeTable.h"

namespace ostrel {

namespace {

using platform::AnalysisStatus;
using platform::Morpheme;
using platform::MorphemeAnalysis;
using platform::MorphemeClass;
using platform::MorphologicalAnalyser;
using platform::MorphologicalAnalysisContext;

// Appended to every text the analyser reads: after an honorific, a name reads as a person's name.
constexpr std::u16string_view kHonorific = u"サン";
// Room for the katakana of one chunk: 256 bytes.
constexpr std::size_t kChunkRoom = 128;
constexpr std::size_t kMaxOwnSourceLength = 255;  // bytes

constexpr bool isKana(char16_t unit) {
  return unit >= 0x3041 && unit <= 0x30FC;
}
constexpr bool isKanji(char16_t unit) {
  return unit >= 0x4E00 && unit <= 0x9FA5;
}
constexpr bool isKatakanaBlock(char16_t unit) {
  return unit >= 0x30A0 && unit <= 0x30FF;
}
constexpr bool isKatakanaLetter(char16_t unit) {
  return unit >= 0x30A1 && unit <= 0x30FC;
}
constexpr bool isNameSpace(char16_t unit) {
  return unit == 0x0020 || unit == 0x2002 || unit == 0x3000;
}
constexpr bool isNameSeparator(char16_t unit) {
  return isNameSpace(unit) || unit == 0x00B7 || unit == 0x2022 || unit == 0x30FB || unit == 0xFF65 || unit == 0x0009 ||
         unit == 0x000A || unit == 0x000D;
}

bool hasJapaneseScript(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t unit) { return isKana(unit) || isKanji(unit); });
}

// Text such as Latin letters or digits stands for itself rather than for its reading.
bool isOwnText(std::u16string_view source, const Morpheme& morpheme) {
  return morpheme.sourceLength >= 1 && morpheme.sourceLength <= kMaxOwnSourceLength && !hasJapaneseScript(source);
}

// Hands the morphemes of `chunk` to `take(source, morpheme)` in text order until they cover the
// chunk or `take` returns false. The analyser reads the chunk followed by the honorific, which
// helps it read a name at the end as a name; a morpheme that begins inside the chunk is handed
// over whole, so the honorific itself never is.
template <class Take>
void forEachMorphemeOfChunk(MorphologicalAnalyser& analyser, MorphologicalAnalysisContext& context,
                            std::u16string_view chunk, Take take) {
  std::u16string text;
  text.reserve(chunk.size() + kHonorific.size());
  text.append(chunk).append(kHonorific);
  const std::u16string_view all(text);
  const std::size_t chunkLength = chunk.size() * 2;
  std::size_t taken = 0;     // bytes of source handed over
  std::size_t accepted = 0;  // units of text the analyser has accepted
  bool more = false;         // the last result has more morphemes of the same reading after it
  while (taken < chunkLength) {
    // Continuing the reading costs what the next morphemes cover; analysing the rest afresh would
    // read it all again for every twelve morphemes.
    MorphemeAnalysis result =
        more ? analyser.continueAnalysis(context) : analyser.analyse(context, all.substr(accepted));
    more = result.status == AnalysisStatus::moreFollows;
    std::size_t at = accepted;
    for (const Morpheme& morpheme : result.morphemes) {
      if (taken >= chunkLength) return;
      // Clamped, so that an analyser that counts wrongly cannot move a view past the text.
      const std::size_t units = std::min(morpheme.sourceLength / 2, all.size() - at);
      if (!take(all.substr(at, units), morpheme)) return;
      taken += morpheme.sourceLength;
      at += units;
    }
    const std::size_t advance = std::min(result.acceptedLength / 2, all.size() - accepted);
    accepted += advance;
    if (result.status != AnalysisStatus::success && result.status != AnalysisStatus::moreFollows) return;
    if (accepted == all.size() && result.morphemes.empty()) return;
    // An analysis that accepts nothing would be repeated forever.
    if (advance == 0) return;
  }
}

std::optional<std::u16string> nonEmpty(std::u16string&& text) {
  if (text.empty()) return std::nullopt;
  return std::move(text);
}

// Sorts the katakana pieces of a name, in text order, into family name, given name and the rest.
class NameSorter {
 public:
  void add(std::u16string&& piece, MorphemeClass partOfSpeech) {
    const bool person = partOfSpeech == MorphemeClass::personName;
    if ((person || partOfSpeech == MorphemeClass::familyName) && family_.empty() && given_.empty() && rest_.empty()) {
      family_ = std::move(piece);
    } else if ((person || partOfSpeech == MorphemeClass::givenName) && given_.empty() &&
               family_.empty() != rest_.empty()) {
      given_ = std::move(piece);
      if (!rest_.empty()) {
        family_ = std::move(rest_);
        rest_.clear();
      }
    } else {
      if (rest_.empty() && !given_.empty()) {
        rest_ = std::move(given_);
        given_.clear();
      }
      rest_ += piece;
    }
  }

  void finish(std::optional<std::u16string>& firstSource, std::optional<std::u16string>& secondSource) {
    if (family_.empty()) {
      firstSource = nonEmpty(std::move(given_));
      secondSource = nonEmpty(std::move(rest_));
    } else {
      firstSource = nonEmpty(std::move(given_.empty() ? rest_ : given_));
      secondSource = nonEmpty(std::move(family_));
    }
  }

 private:
  std::u16string family_;
  std::u16string given_;
  std::u16string rest_;
};

std::optional<std::string> toUtf8(const std::optional<std::u16string>& text) {
  if (!text) return std::nullopt;
  return utf8FromUtf16(*text);
}

}  // namespace

std::optional<std::u16string> CreateKatakanaFromHiragana(std::u16string_view units) {
  std::u16string katakana;
  katakana.reserve(units.size());
  for (const char16_t unit : units) {
    if (unit >= 0x3040 && unit <= 0x3094) {
      katakana += static_cast<char16_t>(unit + 0x60);
    } else if (unit >= 0xFF01 && unit <= 0xFF5E) {
      katakana += static_cast<char16_t>(unit - 0xFF01 + 0x21);
    } else if (unit >= 0xFFE0 && unit <= 0xFFE5) {
      katakana += wideSymbolTable[unit - 0xFFE0];
    } else if (unit == 0x301C) {
      katakana += u'~';
    } else if (unit >= 0x21 && unit <= 0x7E) {
      katakana += unit;
    }
  }
  return nonEmpty(std::move(katakana));
}

std::optional<std::u16string> CreateRomanStringFromKatakana(std::optional<std::u16string_view> katakana) {
  if (!katakana) return std::nullopt;
  const std::u16string_view text = *katakana;
  std::u16string roman;
  // A name's romanization mostly fits the string's own room; reserving three letters a kana would
  // allocate for every name.
  if (text.size() > 16) roman.reserve(text.size() * 3);
  std::size_t smallTsu = 0;  // pending small tsu
  const auto writeXtu = [&] {
    for (; smallTsu > 0; --smallTsu) roman += u"xtu";
  };
  for (std::size_t at = 0; at < text.size();) {
    const char16_t unit = text[at];
    if (unit <= 0x00FF) {
      roman += unit;
      ++at;
      continue;
    }
    if (!isKatakanaBlock(unit)) {
      ++at;
      continue;
    }
    const KanaRomanizeEntry* entry = findKanaRomanizeEntry(text.substr(at));
    if (entry == nullptr) {
      writeXtu();
      ++at;
      continue;
    }
    if (entry->kana == u"ッ") {
      ++smallTsu;
      ++at;
      continue;
    }
    if (smallTsu > 0) {
      const char lead = entry->roman.front();
      if (std::u16string_view(u"aeinou").find(static_cast<char16_t>(lead)) != std::u16string_view::npos) {
        writeXtu();
      } else {
        roman.append(smallTsu, static_cast<char16_t>(lead));
        smallTsu = 0;
      }
    }
    for (const char letter : entry->roman) roman += static_cast<char16_t>(letter);
    at += entry->kana.size();
  }
  if (!roman.empty() && roman.front() >= u'a' && roman.front() <= u'z') {
    roman.front() = static_cast<char16_t>(roman.front() - u'a' + u'A');
  }
  return nonEmpty(std::move(roman));
}

std::optional<std::u16string> ConvertKanjiChunk(MorphologicalAnalyser& analyser, MorphologicalAnalysisContext& context,
                                                std::u16string_view chunk) {
  std::u16string collected;
  forEachMorphemeOfChunk(analyser, context, chunk, [&](std::u16string_view source, const Morpheme& morpheme) {
    const std::u16string_view contribution = isOwnText(source, morpheme) ? source : morpheme.reading;
    if (collected.size() + contribution.size() > kChunkRoom) return false;
    collected += contribution;
    return true;
  });
  return CreateKatakanaFromHiragana(collected);
}

bool CreateRomanNamesFromKanjiName(std::u16string_view name, std::optional<std::u16string>* first,
                                   std::optional<std::u16string>* second) {
  std::optional<std::u16string> firstSource;
  std::optional<std::u16string> secondSource;

  std::size_t space = std::u16string_view::npos;
  std::size_t scanned = 0;
  for (; scanned < name.size(); ++scanned) {
    const char16_t unit = name[scanned];
    if (isNameSpace(unit)) {
      if (space == std::u16string_view::npos && scanned != 0 && scanned != name.size() - 1) space = scanned;
    } else if (!isKatakanaLetter(unit)) {
      break;
    }
  }
  if (scanned == name.size() && space != std::u16string_view::npos) {
    firstSource.emplace(name.substr(0, space));
    secondSource.emplace(name.substr(space + 1));
  } else {
    if (!hasJapaneseScript(name)) {
      if (first != nullptr) first->reset();
      if (second != nullptr) second->reset();
      return false;
    }
    MorphologicalAnalyser& analyser = *platform::services().morphologicalAnalyser;
    const std::unique_ptr<MorphologicalAnalysisContext> context = analyser.open();
    if (!context) return false;

    const std::size_t separator = static_cast<std::size_t>(
        std::find_if(name.begin(), name.end(), [](char16_t unit) { return isNameSeparator(unit); }) - name.begin());
    if (separator < name.size()) {
      firstSource = ConvertKanjiChunk(analyser, *context, name.substr(separator + 1));
      secondSource = ConvertKanjiChunk(analyser, *context, name.substr(0, separator));
    } else {
      NameSorter sorter;
      forEachMorphemeOfChunk(analyser, *context, name, [&](std::u16string_view source, const Morpheme& morpheme) {
        std::optional<std::u16string> piece =
            isOwnText(source, morpheme) ? std::u16string(source) : CreateKatakanaFromHiragana(morpheme.reading);
        if (piece && !piece->empty()) sorter.add(std::move(*piece), morpheme.partOfSpeech);
        return true;
      });
      sorter.finish(firstSource, secondSource);
    }
  }

  std::optional<std::u16string> firstResult;
  std::optional<std::u16string> secondResult;
  if (firstSource) {
    firstResult = CreateRomanStringFromKatakana(firstSource);
    secondResult = CreateRomanStringFromKatakana(secondSource);
  } else {
    firstResult = CreateRomanStringFromKatakana(secondSource);
  }
  if (first != nullptr) *first = std::move(firstResult);
  if (second != nullptr) *second = std::move(secondResult);
  return true;
}

bool CreateRomanNamesFromKanjiName(const std::string& name, std::optional<std::string>* first,
                                   std::optional<std::string>* second) {
  // A "name" of a gigabyte is nothing this could romanize: refused before it is copied.
  if (name.size() > INT32_MAX / 2) {
    if (first != nullptr) first->reset();
    if (second != nullptr) second->reset();
    return false;
  }
  const std::u16string units = utf16FromUtf8(name);

  // An empty string is never a result, so it shows whether the call touched a place.
  std::optional<std::u16string> firstUnits(std::in_place);
  std::optional<std::u16string> secondUnits(std::in_place);
  if (!CreateRomanNamesFromKanjiName(units, &firstUnits, &secondUnits)) {
    if (first != nullptr && !firstUnits) first->reset();
    if (second != nullptr && !secondUnits) second->reset();
    return false;
  }
  if (first != nullptr) *first = toUtf8(firstUnits);
  if (second != nullptr) *second = toUtf8(secondUnits);
  return true;
}

}  // namespace ostrel
