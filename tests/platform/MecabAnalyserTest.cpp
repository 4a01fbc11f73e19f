// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::platform::native {
namespace {

struct Expected {
  std::size_t sourceLength;
  std::u16string reading;
  MorphemeClass partOfSpeech;
};

void expectMorphemes(const MorphemeAnalysis& analysis, const std::vector<Expected>& expected) {
  ASSERT_EQ(analysis.morphemes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(analysis.morphemes[i].sourceLength, expected[i].sourceLength);
    EXPECT_EQ(analysis.morphemes[i].reading, expected[i].reading);
    EXPECT_EQ(analysis.morphemes[i].partOfSpeech, expected[i].partOfSpeech);
  }
}

TEST(MecabAnalyserTest, CountsSourceTextInBytesOfUtf16) {
  MecabAnalyser analyser;
  const auto context = analyser.open();
  ASSERT_NE(context, nullptr);
  // Spaces the analyser passes over belong to the source of the next morpheme, not to its reading;
  // 😀 is two units, 4 bytes; the lone surrogate is one unit; the trailing space is accepted with
  // the last morpheme.
  const std::u16string text = u"山田  太郎😀 ABC\xD800 ";
  const MorphemeAnalysis analysis = analyser.analyse(*context, text);
  EXPECT_EQ(analysis.status, AnalysisStatus::success);
  EXPECT_EQ(analysis.acceptedLength, text.size() * 2);
  expectMorphemes(analysis, {{4, u"やまだ", MorphemeClass::familyName},
                             {8, u"たろう", MorphemeClass::givenName},
                             {4, u"😀", MorphemeClass::other},
                             {8, u"ABC", MorphemeClass::other},
                             {2, u"\xD800", MorphemeClass::other}});
}

TEST(MecabAnalyserTest, HandsOutTwelveMorphemesAtATime) {
  MecabAnalyser analyser;
  const auto context = analyser.open();
  ASSERT_NE(context, nullptr);
  std::u16string text;
  for (int i = 0; i < 7; ++i) text += u"山田太郎";
  text += u"サン";

  const MorphemeAnalysis head = analyser.analyse(*context, text);
  EXPECT_EQ(head.status, AnalysisStatus::moreFollows);
  EXPECT_EQ(head.acceptedLength, 12 * 4u);
  ASSERT_EQ(head.morphemes.size(), kMaxMorphemesPerAnalysis);
  EXPECT_EQ(head.morphemes[10].reading, u"やまだ");

  const MorphemeAnalysis tail = analyser.continueAnalysis(*context);
  EXPECT_EQ(tail.status, AnalysisStatus::success);
  EXPECT_EQ(tail.acceptedLength, 12u);
  expectMorphemes(tail, {{4, u"やまだ", MorphemeClass::familyName},
                         {4, u"たろう", MorphemeClass::givenName},
                         {4, u"さん", MorphemeClass::other}});

  // Nothing follows a success, nor a reading of empty text, nor no reading at all.
  const MorphemeAnalysis after = analyser.continueAnalysis(*context);
  EXPECT_EQ(after.status, AnalysisStatus::success);
  EXPECT_EQ(after.acceptedLength, 0u);
  EXPECT_TRUE(after.morphemes.empty());
  const MorphemeAnalysis end = analyser.analyse(*context, u"");
  EXPECT_EQ(end.status, AnalysisStatus::success);
  EXPECT_TRUE(end.morphemes.empty());
  EXPECT_TRUE(analyser.continueAnalysis(*context).morphemes.empty());
  const auto unused = analyser.open();
  ASSERT_NE(unused, nullptr);
  EXPECT_EQ(analyser.continueAnalysis(*unused).status, AnalysisStatus::success);

  // Other text is read afresh, not taken for the rest of the last one.
  const MorphemeAnalysis other = analyser.analyse(*context, u"鈴木");
  expectMorphemes(other, {{4, u"すずき", MorphemeClass::familyName}});
}

TEST(MecabAnalyserTest, StopsWithFailureAtAnIdeographItCannotRead) {
  MecabAnalyser analyser;
  const auto context = analyser.open();
  ASSERT_NE(context, nullptr);
  const MorphemeAnalysis analysis = analyser.analyse(*context, u"山田𠮷男");
  EXPECT_EQ(analysis.status, AnalysisStatus::failure);
  EXPECT_EQ(analysis.acceptedLength, 4u);
  expectMorphemes(analysis, {{4, u"やまだ", MorphemeClass::familyName}});
  EXPECT_EQ(analyser.continueAnalysis(*context).status, AnalysisStatus::failure);
}

// Everything one reading hands out, and how it ended.
struct Reading {
  std::vector<Morpheme> morphemes;
  std::size_t accepted = 0;
  AnalysisStatus status = AnalysisStatus::failure;
};

Reading readAll(MorphologicalAnalyser& analyser, std::u16string_view text) {
  Reading reading;
  const auto context = analyser.open();
  if (context == nullptr) return reading;
  MorphemeAnalysis analysis = analyser.analyse(*context, text);
  for (;;) {
    reading.accepted += analysis.acceptedLength;
    reading.morphemes.insert(reading.morphemes.end(), analysis.morphemes.begin(), analysis.morphemes.end());
    if (analysis.status != AnalysisStatus::moreFollows) break;
    EXPECT_EQ(analysis.morphemes.size(), kMaxMorphemesPerAnalysis);
    analysis = analyser.continueAnalysis(*context);
  }
  reading.status = analysis.status;
  return reading;
}

// Mixed text of at least `units` units, the same on every run.
std::u16string mixedText(std::size_t units, std::uint32_t seed) {
  const std::u16string_view pieces[] = {u"山田太郎", u"佐藤花子", u"鈴木", u"東京都", u"ジョン", u"スミス", u"カタカナ",
                                        u"やまだ",   u"ひらがな", u"の",   u"abc",    u"  ",     u"😀",      u"123"};
  std::u16string text;
  for (std::uint32_t state = seed; text.size() < units;) {
    state = state * 1664525u + 1013904223u;
    text += pieces[(state >> 16) % std::size(pieces)];
  }
  return text;
}

// A text too long to read in one pass is read in overlapping windows. Where two windows meet, the
// reading must not depend on where the text was cut (a window's first and last morphemes read
// differently from the same text in one pass), and nothing may be lost or read twice.
TEST(MecabAnalyserTest, ReadsALongTextInWindowsAsInOnePass) {
  std::u16string around;
  for (int i = 0; i < 1500; ++i) around += u"山😀";
  const std::u16string before = mixedText(15000, 2);
  struct Case {
    const char* name;
    std::u16string text;
    AnalysisStatus status;  // of the reading in one pass
    std::size_t reads;      // units it reads at least
  };
  const Case cases[] = {
      {"mixed text", mixedText(30000, 1), AnalysisStatus::success, 30000},
      // The morpheme before the ideograph may take in a unit or two before it.
      {"an ideograph it cannot read half way", before + u"𠮷" + mixedText(15000, 3), AnalysisStatus::failure,
       before.size() - 4},
      // Windows of 512 units cut this text between the two units of a pair.
      {"characters outside the BMP", around, AnalysisStatus::success, around.size()},
      // Kept a word of its own in the last window; a short text, as one pass then costs its square.
      {"a closing honorific", mixedText(3000, 4) + u"サン", AnalysisStatus::success, 3002},
  };
  MecabAnalyser windowed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.text.size(), MecabAnalyser::kWholeReadingUnits);
    MecabAnalyser onePass(c.text.size());
    const Reading expected = readAll(onePass, c.text);
    const Reading actual = readAll(windowed, c.text);
    ASSERT_EQ(expected.status, c.status);
    ASSERT_GE(expected.accepted, c.reads * 2);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.accepted, expected.accepted);
    ASSERT_EQ(actual.morphemes.size(), expected.morphemes.size());
    std::size_t at = 0;  // units
    for (std::size_t i = 0; i < expected.morphemes.size(); ++i) {
      const Morpheme& e = expected.morphemes[i];
      const Morpheme& a = actual.morphemes[i];
      if (a.sourceLength != e.sourceLength || a.reading != e.reading || a.partOfSpeech != e.partOfSpeech) {
        ADD_FAILURE() << "morpheme " << i << " at unit " << at << " differs";
        break;
      }
      at += e.sourceLength / 2;
    }
  }
}

TEST(MecabAnalyserTest, ReadsAClosingHonorificAsAWordOfItsOwn) {
  MecabAnalyser analyser;
  const auto context = analyser.open();
  ASSERT_NE(context, nullptr);
  // MeCab alone reads ジョンサン as one unknown word.
  expectMorphemes(analyser.analyse(*context, u"ジョンサン"),
                  {{6, u"じょん", MorphemeClass::givenName}, {4, u"さん", MorphemeClass::other}});
}

TEST(MecabAnalyserTest, OpensNothingWithoutAUsableDictionary) {
  EXPECT_EQ(MecabAnalyser("/nonexistent/dictionary").open(), nullptr);
  // IPADIC in EUC-JP (the package the UTF-8 one is built from) cannot read UTF-8 text.
  const std::string eucJp = "/var/lib/mecab/dic/ipadic";
  ASSERT_TRUE(std::filesystem::exists(eucJp + "/sys.dic"));
  EXPECT_EQ(MecabAnalyser(eucJp).open(), nullptr);
}

TEST(MecabAnalyserTest, RefusesAContextItDidNotOpen) {
  MecabAnalyser analyser;
  MorphologicalAnalysisContext foreign;
  const MorphemeAnalysis analysis = analyser.analyse(foreign, u"山田");
  EXPECT_EQ(analysis.status, AnalysisStatus::failure);
  EXPECT_TRUE(analysis.morphemes.empty());
  EXPECT_EQ(analyser.continueAnalysis(foreign).status, AnalysisStatus::failure);
}

}  // namespace
}  // namespace ostrel::platform::native
