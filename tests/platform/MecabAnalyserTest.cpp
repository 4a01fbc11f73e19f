#include "ostrel/platform/linux/MecabAnalyser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

  const MorphemeAnalysis tail = analyser.analyse(*context, std::u16string_view(text).substr(24));
  EXPECT_EQ(tail.status, AnalysisStatus::success);
  EXPECT_EQ(tail.acceptedLength, 12u);
  expectMorphemes(tail, {{4, u"やまだ", MorphemeClass::familyName},
                         {4, u"たろう", MorphemeClass::givenName},
                         {4, u"さん", MorphemeClass::other}});

  const MorphemeAnalysis end = analyser.analyse(*context, u"");
  EXPECT_EQ(end.status, AnalysisStatus::success);
  EXPECT_TRUE(end.morphemes.empty());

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
}

}  // namespace
}  // namespace ostrel::platform::native
