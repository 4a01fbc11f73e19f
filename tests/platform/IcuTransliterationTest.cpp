// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/IcuTransliteration.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ostrel/platform/linux/lazy/LazyICU.h"

namespace ostrel::platform::native {
namespace {

// The steps run in order: convert to Latin script, split accents off as separate marks,
// lower-case, then drop what is outside the set, which also removes those marks. "Jörg Müller"
// loses its diaereses, capitals and space and becomes "jorgmuller".
constexpr const char* kShortName = "Latin; NFD; Lower; [^-_a-z0-9] Remove";

TEST(IcuTransliterationTest, IcuIsOpenedByTheFirstCall) {
  // The test program links no ICU, so only the first call can have opened it.
  ASSERT_EQ(dlopen(lazy::icuI18nLibrary.soname(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // RTLD_NOLOAD gives a handle only for a library already in the process, so null before this call
  // and non-null after it show that transliterate did the loading.
  IcuTransliteration icu;
  EXPECT_EQ(icu.transliterate(kShortName, "Ada"), "ada");
  void* loaded = dlopen(lazy::icuI18nLibrary.soname(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(loaded, nullptr);
  // A successful RTLD_NOLOAD open still adds a reference, which is given back here.
  if (loaded != nullptr) dlclose(loaded);
}

TEST(IcuTransliterationTest, CompoundTransforms) {
  IcuTransliteration icu;
  const struct {
    const char* transform;
    std::string text;
    std::optional<std::string> expected;
  } cases[] = {
      {kShortName, "Jörg Müller", "jorgmuller"},
      {kShortName, "Αλέξης Иван", "alexesivan"},
      {kShortName, "Ñandú_2-b", "nandu_2-b"},
      {kShortName, "", ""},
      // An ill-formed byte reads as U+FFFD, which the transform removes.
      {kShortName,
       std::string("a\xff"
                   "b"),
       "ab"},
      // Longer than the input: each kanji becomes a syllable.
      {kShortName, "山田太郎", "shantiantailang"},
      {"Any-Upper", "straße", "STRASSE"},
      {"No-Such-Transform", "abc", std::nullopt},
      {"Latin; [", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.transform) + " " + c.text);
    EXPECT_EQ(icu.transliterate(c.transform, c.text), c.expected);
  }
  // A long result must come back whole, not cut to some buffer size.
  const std::string many(10000, 'A');
  EXPECT_EQ(icu.transliterate(kShortName, many), std::string(10000, 'a'));
}

TEST(IcuTransliterationTest, LanguageCodes) {
  IcuTransliteration icu;
  const struct {
    const char* identifier;
    std::optional<std::string> code;
  } cases[] = {
      {"ja", "ja"},         {"ja-JP", "ja"},         {"ja_JP", "ja"},       {"zh-Hans", "zh"},
      {"zh_Hant_TW", "zh"}, {"EN-us", "en"},         {"pt-BR", "pt"},       {"", std::nullopt},
      {"!!", std::nullopt}, {"ja JP", std::nullopt}, {"-ja", std::nullopt},
  };
  // Separator and letter case do not matter ("EN-us" gives "en"), while an empty, malformed or
  // language-less identifier gives nullopt, not an empty string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(icu.languageCode(c.identifier), c.code);
  }
}

}  // namespace
}  // namespace ostrel::platform::native
