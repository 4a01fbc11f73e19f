// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Morphological analysis of Japanese text: splits UTF-16 text into morphemes, in text order, each
// with the length of its source text, its reading in hiragana and its part-of-speech class. The
// romanization of Japanese names reads kanji through it.
//
// Lengths are in bytes of UTF-16 text, two per code unit, so a length of 6 covers three units.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// The part-of-speech classes that tell person names apart; every other class is `other`. The
// values are the analyser's class codes.
enum class MorphemeClass : std::uint16_t {
  other = 0,
  personName = 0x100,  // a person's name, not known to be a family or a given name
  familyName = 0x110,
  givenName = 0x120,
};

enum class AnalysisStatus {
  success,      // the morphemes cover the whole text
  moreFollows,  // the morphemes cover the accepted part; continueAnalysis gives the next ones
  failure,      // the analyser cannot go on at the end of the accepted part
};

struct Morpheme {
  // Bytes of source text: the morpheme's own text and any white space the analyser passed over
  // just before it. The source lengths of one result's morphemes add up to the text they cover.
  std::size_t sourceLength = 0;
  // The reading in hiragana (a source without kana or kanji, such as Latin letters, may be its
  // own reading). Its length in bytes is twice its size.
  std::u16string reading;
  MorphemeClass partOfSpeech = MorphemeClass::other;
};

// The result of one analysis call.
struct MorphemeAnalysis {
  AnalysisStatus status = AnalysisStatus::failure;
  // Bytes of text, from its start, that `morphemes` cover; the next call starts after them.
  std::size_t acceptedLength = 0;
  // In text order; never more than kMaxMorphemesPerAnalysis.
  std::vector<Morpheme> morphemes;
};

// A result holds at most this many morphemes: 256 bytes of room, a 12-byte header and 20 bytes per
// morpheme.
inline constexpr std::size_t kMaxMorphemesPerAnalysis = 12;

// An open analysis context. Destroying it closes it. Each context serves one thread at a time;
// contexts are cheap, so open one per task.
class OSTREL_EXPORT MorphologicalAnalysisContext {
 public:
  virtual ~MorphologicalAnalysisContext() = default;
};

class OSTREL_EXPORT MorphologicalAnalyser {
 public:
  virtual ~MorphologicalAnalyser() = default;

  // Opens an analysis context; nullptr when the analyser is unavailable (no dictionary, say).
  [[nodiscard]] virtual std::unique_ptr<MorphologicalAnalysisContext> open() = 0;

  // Starts a new reading of `text` in a context that this analyser opened and returns its first
  // morphemes, at most kMaxMorphemesPerAnalysis. Empty text gives success with no morphemes. A
  // context of another analyser gives failure with no morphemes. `text` need not outlive the call.
  [[nodiscard]] virtual MorphemeAnalysis analyse(MorphologicalAnalysisContext& context, std::u16string_view text) = 0;

  // After a result with moreFollows: the next morphemes of the same reading, from the end of the text
  // that the last result accepted (acceptedLength counts from there). A call costs about what its
  // morphemes cover, however long the text is. When nothing follows, gives the last result's status
  // again (success before any reading) with no morphemes; a context of another analyser gives
  // failure.
  [[nodiscard]] virtual MorphemeAnalysis continueAnalysis(MorphologicalAnalysisContext& context) = 0;
};

// Forwards every call to another implementation; a fault-injecting or counting wrapper in a test
// overrides only what it needs.
class OSTREL_EXPORT MorphologicalAnalyserWrapper : public MorphologicalAnalyser {
 public:
  explicit MorphologicalAnalyserWrapper(MorphologicalAnalyser& target) : target_(target) {}
  [[nodiscard]] std::unique_ptr<MorphologicalAnalysisContext> open() override { return target_.open(); }
  [[nodiscard]] MorphemeAnalysis analyse(MorphologicalAnalysisContext& context, std::u16string_view text) override {
    return target_.analyse(context, text);
  }
  [[nodiscard]] MorphemeAnalysis continueAnalysis(MorphologicalAnalysisContext& context) override {
    return target_.continueAnalysis(context);
  }

 private:
  MorphologicalAnalyser& target_;
};

}  // namespace ostrel::platform
