// SPDX-License-Identifier: LGPL-2.1-or-later
// The analyser as the library reaches it: through its module in the resource folder.

#include "ostrel/platform/linux/ModuleAnalyser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"
#include "ostrel/util/JapaneseNameRomanization.h"
#include "tests/support/TempDir.h"

namespace ostrel::platform::native {
namespace {

// Every result of one reading of `text`, as text, so that two analysers' can be compared whole.
std::vector<std::string> readAll(MorphologicalAnalyser& analyser, std::u16string_view text) {
  std::vector<std::string> results;
  const auto context = analyser.open();
  if (context == nullptr) return results;
  MorphemeAnalysis analysis = analyser.analyse(*context, text);
  for (;;) {
    std::string result =
        std::to_string(static_cast<int>(analysis.status)) + " " + std::to_string(analysis.acceptedLength) + ":";
    for (const Morpheme& morpheme : analysis.morphemes) {
      result += " " + std::to_string(morpheme.sourceLength) + "/" +
                std::to_string(static_cast<int>(morpheme.partOfSpeech)) + "/";
      for (const char16_t unit : morpheme.reading) result += std::to_string(unit) + ",";
    }
    results.push_back(result);
    if (analysis.status != AnalysisStatus::moreFollows) break;
    analysis = analyser.continueAnalysis(*context);
  }
  // What follows the end of a reading, too.
  results.push_back(std::to_string(analyser.continueAnalysis(*context).morphemes.size()));
  return results;
}

TEST(ModuleAnalyserTest, ReadsAsTheAnalyserInItsModule) {
  ModuleAnalyser module;
  MecabAnalyser inProcess;
  std::u16string repeated;
  for (int i = 0; i < 7; ++i) repeated += u"山田太郎";
  const std::u16string texts[] = {
      u"山田  太郎😀 ABC\xD800 ",  // lengths in bytes, a pair and a lone surrogate
      repeated + u"サン",         // more than one result
      u"山田𠮷男",                // a failure after the first morpheme
      u"",
  };
  for (const std::u16string& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " units");
    const std::vector<std::string> expected = readAll(inProcess, text);
    ASSERT_GE(expected.size(), 2u);
    EXPECT_EQ(readAll(module, text), expected);
  }
}

TEST(ModuleAnalyserTest, RefusesAContextItDidNotOpen) {
  ModuleAnalyser module;
  MecabAnalyser inProcess;
  const auto foreign = inProcess.open();
  ASSERT_NE(foreign, nullptr);
  const MorphemeAnalysis analysis = module.analyse(*foreign, u"山田");
  EXPECT_EQ(analysis.status, AnalysisStatus::failure);
  EXPECT_TRUE(analysis.morphemes.empty());
  EXPECT_EQ(module.continueAnalysis(*foreign).status, AnalysisStatus::failure);
}

// The resource folder of the process for the life of the object.
class ScopedResourceFolder {
 public:
  explicit ScopedResourceFolder(const std::string& path) {
    if (const char* value = ::getenv("OSTREL_RESOURCE_DIR")) previous_ = value;
    ::setenv("OSTREL_RESOURCE_DIR", path.c_str(), 1);
  }
  ~ScopedResourceFolder() {
    if (previous_) {
      ::setenv("OSTREL_RESOURCE_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("OSTREL_RESOURCE_DIR");
    }
  }
  ScopedResourceFolder(const ScopedResourceFolder&) = delete;
  ScopedResourceFolder& operator=(const ScopedResourceFolder&) = delete;

 private:
  std::optional<std::string> previous_;
};

TEST(ModuleAnalyserTest, WithoutTheModuleNothingOpensAndTheLogSaysWhy) {
  test::TempDir dir;
  const std::string copy = dir.file("resources");
  std::filesystem::copy(resourceDirectory(), copy, std::filesystem::copy_options::recursive);
  ASSERT_TRUE(std::filesystem::remove(copy + "/" + kAnalyserModuleFile));
  const ScopedResourceFolder folder(copy);

  LogCapture log;
  ModuleAnalyser module;
  EXPECT_EQ(module.open(), nullptr);
  EXPECT_EQ(module.open(), nullptr);
  const std::string expected = "### Error:cannot load the morphological analyser: " + copy + "/" + kAnalyserModuleFile +
                               ": cannot open shared object file: No such file or directory File:ModuleAnalyser Line:";
  ASSERT_EQ(log.lines().size(), 1u) << "logged once, not at every open()";
  EXPECT_EQ(log.lines()[0].rfind(expected, 0), 0u) << log.lines()[0];

  // The romanization, which reaches the analyser through the registry, fails as without one.
  std::optional<std::string> first = "untouched";
  std::optional<std::string> second = "untouched";
  EXPECT_FALSE(CreateRomanNamesFromKanjiName(std::string("山田太郎"), &first, &second));
  EXPECT_EQ(first, "untouched");
  EXPECT_EQ(second, "untouched");
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace ostrel::platform::native
