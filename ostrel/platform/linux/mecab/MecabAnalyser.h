// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/platform/MorphologicalAnalyser.h"

namespace ostrel::platform::native {

// MeCab with the IPADIC dictionary in UTF-8. IPADIC's proper-noun person-name features give the
// classes (名詞,固有名詞,人名,一般 a person name, 人名,姓 a family name, 人名,名 a given name), and
// its katakana reading field, turned into hiragana, gives the reading.
//
// A morpheme without a reading in the dictionary (an unknown word, or an entry whose reading is
// "*") is its own reading, in hiragana, unless its text holds a kanji or another CJK ideograph: that
// text cannot be read, and the analysis gives the morphemes before it with the failure status.
//
// A katakana honorific サン closing the text is always read as a word of its own; MeCab would
// otherwise join it to an unknown katakana word before it (ジョンサン as one word).
//
// The dictionary must read 山田 as a family name with the reading ヤマダ; one that does not (another
// dictionary, or IPADIC in another character set) is not used, and open() gives nullptr.
class MecabAnalyser final : public MorphologicalAnalyser {
 public:
  // Uses the system's dictionary, loaded on the first open() of any such analyser and then shared
  // by the whole process: the dictionary folder that MeCab's resource file names ($MECABRC, which
  // is honoured only in a process that is not elevated, else /etc/mecabrc), or else the "ipadic"
  // folder in MeCab's dictionary folder. A failed load is not retried.
  MecabAnalyser();
  // Uses the dictionary in `dictionaryDir` only, loaded on this object's first open().
  explicit MecabAnalyser(std::string dictionaryDir);
  // Uses the system's dictionary, as above, but reads texts of up to `wholeReadingUnits` units in
  // one pass; for comparing the two ways of reading.
  explicit MecabAnalyser(std::size_t wholeReadingUnits);
  ~MecabAnalyser() override;
  MecabAnalyser(const MecabAnalyser&) = delete;
  MecabAnalyser& operator=(const MecabAnalyser&) = delete;

  // A context holds its own MeCab lattice and keeps the dictionary alive, so it may outlive the
  // analyser. nullptr when no usable dictionary was found.
  [[nodiscard]] std::unique_ptr<MorphologicalAnalysisContext> open() override;
  // A text of up to kWholeReadingUnits units is read with MeCab in one pass. A longer one is read
  // in windows of kReadingWindowUnits units that overlap, joined at a morpheme end where the two
  // readings agree away from both windows' ends, so that reading it costs time in proportion to its
  // length: MeCab's time per character grows with the length of the text it is given, both with
  // the closing honorific kept apart and within a long run of katakana. The morphemes are handed
  // out twelve at a time, a window being read only when its morphemes are due.
  [[nodiscard]] MorphemeAnalysis analyse(MorphologicalAnalysisContext& context, std::u16string_view text) override;
  [[nodiscard]] MorphemeAnalysis continueAnalysis(MorphologicalAnalysisContext& context) override;

  static constexpr std::size_t kWholeReadingUnits = 2048;
  static constexpr std::size_t kReadingWindowUnits = 512;

  // The loaded dictionary and its tagger.
  class Model;

 private:
  std::shared_ptr<const Model> model();

  std::optional<std::string> dictionaryDir_;
  std::size_t wholeReadingUnits_ = kWholeReadingUnits;
  std::once_flag loaded_;
  std::shared_ptr<const Model> model_;
};

}  // namespace ostrel::platform::native
