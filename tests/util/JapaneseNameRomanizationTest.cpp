// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/JapaneseNameRomanization.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "ostrel/platform/MorphologicalAnalyser.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"

namespace ostrel {
namespace {

using std::nullopt;
using Result = std::optional<std::u16string>;

std::string printable(const Result& text) {
  if (!text) return "(null)";
  std::string out;
  for (const char16_t unit : *text) {
    if (unit < 0x80) {
      out += static_cast<char>(unit);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
      out += hex;
    }
  }
  return out;
}

TEST(JapaneseNameRomanizationTest, ConvertersFollowTheKanaRules) {
  enum class Converter { romanFromKatakana, katakanaFromHiragana };
  struct Case {
    Converter converter;
    std::optional<std::u16string_view> input;
    Result expected;
  };
  const Case cases[] = {
      {Converter::romanFromKatakana, u"ヤマダ タロウ", u"Yamada tarou"},
      {Converter::romanFromKatakana, u"キャット", u"Kyatto"},
      // A small tsu doubles the next consonant, or writes xtu before a vowel or n.
      {Converter::romanFromKatakana, u"ッカ", u"Kka"},
      {Converter::romanFromKatakana, u"ッチ", u"Cchi"},
      {Converter::romanFromKatakana, u"ッザ", u"Zza"},
      {Converter::romanFromKatakana, u"ッチャ", u"Ccha"},
      {Converter::romanFromKatakana, u"ッッカ", u"Kkka"},
      {Converter::romanFromKatakana, u"ッア", u"Xtua"},
      {Converter::romanFromKatakana, u"ッン", u"Xtun"},
      {Converter::romanFromKatakana, u"ッー", u"--"},
      {Converter::romanFromKatakana, u"ラーメン", u"Ra-men"},
      // Pending small tsu: dropped at the end, kept across ASCII, written before a kana without entry.
      {Converter::romanFromKatakana, u"ッ", nullopt},
      {Converter::romanFromKatakana, u"カッ", u"Ka"},
      {Converter::romanFromKatakana, u"ッaカ", u"Akka"},
      {Converter::romanFromKatakana, u"ッ・カ", u"Xtuka"},
      // Two-unit entries first; a lone small ャ or the middle dot has no entry and writes nothing.
      {Converter::romanFromKatakana, u"キャ", u"Kya"},
      {Converter::romanFromKatakana, u"ャ", nullopt},
      {Converter::romanFromKatakana, u"ヴァヴ", u"Vavu"},
      {Converter::romanFromKatakana, u"ジョン・スミス", u"Jonsumisu"},
      // Only the very first character of the result is capitalized, and only an ASCII one.
      {Converter::romanFromKatakana, u"アbc", u"Abc"},
      {Converter::romanFromKatakana, u"bアc", u"Bac"},
      {Converter::romanFromKatakana, u"éア", u"éa"},
      // Up to U+00FF copied; anything else outside the katakana block dropped.
      {Converter::romanFromKatakana, u"\u00FF\u0100漢カ", u"\u00FFka"},
      {Converter::romanFromKatakana, u"漢字", nullopt},
      {Converter::romanFromKatakana, u"", nullopt},
      {Converter::romanFromKatakana, nullopt, nullopt},
      {Converter::katakanaFromHiragana, u"やまだ たろう", u"ヤマダタロウ"},
      {Converter::katakanaFromHiragana, u"ゔぁ\u3040", u"ヴァ\u30A0"},
      {Converter::katakanaFromHiragana, u"ＡＢ！～", u"AB!~"},
      {Converter::katakanaFromHiragana, u"\uFFE0\uFFE1\uFFE2\uFFE3\uFFE4\uFFE5",
       u"\u00A2\u00A3\u00AC\u203E\u00A6\u00A5"},
      {Converter::katakanaFromHiragana, u"〜a", u"~a"},
      {Converter::katakanaFromHiragana, u"カタカナ 漢字ー", nullopt},
      {Converter::katakanaFromHiragana, u"", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.input ? Result(std::u16string(*c.input)) : nullopt));
    const Result actual = c.converter == Converter::romanFromKatakana ? CreateRomanStringFromKatakana(c.input)
                                                                      : CreateKatakanaFromHiragana(c.input.value());
    EXPECT_EQ(actual, c.expected) << printable(actual);
  }
}

std::u16string repeat(std::u16string_view piece, int times) {
  std::u16string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Through the system's analyser: MeCab with IPADIC.
TEST(JapaneseNameRomanizationTest, NamesReadWithTheSystemAnalyser) {
  const std::u16string repeated = repeat(u"山田太郎", 7);    // fourteen morphemes: more than one analysis
  const std::u16string longChunk = repeat(u"山田太郎", 25);  // 150 units of katakana: more than fits
  const std::u16string tarouYamada = u"Tarou" + repeat(u"yamadatarou", 6);
  const std::u16string yamadaTarou = u"Yamadatarou" + repeat(u"yamadatarou", 20);
  // Far longer than the analyser reads in one pass: it must read as the short name does.
  const std::u16string veryLong = repeat(u"山田太郎", 5000);

  struct Case {
    std::u16string name;
    bool returns;
    Result first;
    Result second;
  };
  const Case cases[] = {
      {u"山田太郎", true, u"Tarou", u"Yamada"},
      {u"ヤマダ タロウ", true, u"Yamada", u"Tarou"},
      {u"ヤマダ タロウ ジロウ", true, u"Yamada", u"Tarou jirou"},
      // Not split at a leading space: a separator at index 0 leaves an empty first chunk.
      {u" ヤマダ", true, u"Yamada", nullopt},
      {u"山田・太郎", true, u"Tarou", u"Yamada"},
      {u"ジョン・スミス", true, u"Sumisu", u"Jon"},
      {u"John Smith", false, nullopt, nullopt},
      {u"", false, nullopt, nullopt},
      // A person name of no known part goes to the family place, and then is the only result.
      {u"聖徳太子", true, u"Shoutokutaishi", nullopt},
      // A given name before a family name: both go to the rest.
      {u"アリス山田", true, u"Arisuyamada", nullopt},
      // Latin letters stand for themselves.
      {u"田中abc", true, u"Abc", u"Tanaka"},
      {repeated, true, tarouYamada, u"Yamada"},
      {longChunk + u"・山田", true, u"Yamada", yamadaTarou},
      {veryLong, true, u"Tarou" + repeat(u"yamadatarou", 4999), u"Yamada"},
      {veryLong + u"・山田", true, u"Yamada", yamadaTarou},
      // The analyser cannot read 𠮷 and stops there.
      {u"山田𠮷男", true, u"Yamada", nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(printable(c.name));
    Result first = u"untouched";
    Result second = u"untouched";
    EXPECT_EQ(CreateRomanNamesFromKanjiName(c.name, &first, &second), c.returns);
    EXPECT_EQ(first, c.first) << printable(first);
    EXPECT_EQ(second, c.second) << printable(second);
  }

  EXPECT_TRUE(CreateRomanNamesFromKanjiName(u"山田太郎", nullptr, nullptr));
  std::optional<std::string> first;
  std::optional<std::string> second;
  EXPECT_TRUE(CreateRomanNamesFromKanjiName(std::string("岩崎\xFF千尋"), &first, &second));
  EXPECT_EQ(first, "Chihiro");
  EXPECT_EQ(second, "Iwasaki");
}

// Counts what the romanization asks of the real analyser.
class CountingAnalyser : public platform::MorphologicalAnalyserWrapper {
 public:
  using MorphologicalAnalyserWrapper::MorphologicalAnalyserWrapper;
  platform::MorphemeAnalysis analyse(platform::MorphologicalAnalysisContext& context,
                                     std::u16string_view text) override {
    ++readings;
    unitsRead += text.size();
    return MorphologicalAnalyserWrapper::analyse(context, text);
  }
  int readings = 0;
  std::size_t unitsRead = 0;
};

// Each part of a name is read once and its reading continued twelve morphemes at a time: reading
// the rest afresh for every twelve would cost time with the square of the name's length.
TEST(JapaneseNameRomanizationTest, EachPartOfALongNameIsReadOnce) {
  platform::native::MecabAnalyser system;
  CountingAnalyser counting(system);
  platform::ScopedService<platform::MorphologicalAnalyser> scoped(&platform::Services::morphologicalAnalyser,
                                                                  &counting);
  struct Case {
    const char* name;
    std::u16string text;
    int readings;
    std::size_t unitsRead;  // each part and the honorific after it
  };
  const std::u16string name = repeat(u"山田太郎", 500);
  const Case cases[] = {
      {"without a separator", name, 1, name.size() + 2},
      {"with a separator", u"鈴木・" + name, 2, 2 + 2 + name.size() + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counting.readings = 0;
    counting.unitsRead = 0;
    Result first;
    Result second;
    EXPECT_TRUE(CreateRomanNamesFromKanjiName(c.text, &first, &second));
    EXPECT_EQ(counting.readings, c.readings);
    EXPECT_EQ(counting.unitsRead, c.unitsRead);
  }
}

TEST(JapaneseNameRomanizationTest, WithoutAnAnalyserOnlyKatakanaWithASpaceIsRomanized) {
  platform::native::MecabAnalyser missing("/nonexistent/dictionary");
  platform::ScopedService<platform::MorphologicalAnalyser> scoped(&platform::Services::morphologicalAnalyser, &missing);
  Result first = u"untouched";
  Result second = u"untouched";
  EXPECT_FALSE(CreateRomanNamesFromKanjiName(u"山田太郎", &first, &second));
  EXPECT_EQ(first, u"untouched");
  EXPECT_EQ(second, u"untouched");

  std::optional<std::string> utf8First = "untouched";
  std::optional<std::string> utf8Second = "untouched";
  EXPECT_FALSE(CreateRomanNamesFromKanjiName(std::string("山田太郎"), &utf8First, &utf8Second));
  EXPECT_EQ(utf8First, "untouched");
  EXPECT_EQ(utf8Second, "untouched");
  EXPECT_FALSE(CreateRomanNamesFromKanjiName(std::string("John"), &utf8First, &utf8Second));
  EXPECT_EQ(utf8First, nullopt);
  EXPECT_EQ(utf8Second, nullopt);

  EXPECT_TRUE(CreateRomanNamesFromKanjiName(u"ヤマダ　タロウ", &first, &second));
  EXPECT_EQ(first, u"Yamada");
  EXPECT_EQ(second, u"Tarou");
}

}  // namespace
}  // namespace ostrel
