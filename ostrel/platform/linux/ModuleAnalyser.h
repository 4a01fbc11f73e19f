// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ostrel/platform/MorphologicalAnalyser.h"
#include "ostrel/platform/linux/AnalyserModule.h"

namespace ostrel::platform::native {

// The morphological analyser of the module in the resource folder (AnalyserModule.h), opened on
// the first open() and then kept for the life of the process. A module that cannot be opened, or
// is of another version, is logged once ("### Error:cannot load the morphological analyser: <the
// file and why> ...") and not tried again; open() then gives nullptr, as for an analyser without a
// dictionary.
class ModuleAnalyser final : public MorphologicalAnalyser {
 public:
  // `file` in the resource folder, as platform::resourcePath finds it when the module is opened.
  explicit ModuleAnalyser(std::string file = kAnalyserModuleFile);
  ModuleAnalyser(const ModuleAnalyser&) = delete;
  ModuleAnalyser& operator=(const ModuleAnalyser&) = delete;

  // A context of the module's, which may outlive this object; nullptr when the module cannot be
  // loaded or its analyser is unavailable.
  [[nodiscard]] std::unique_ptr<MorphologicalAnalysisContext> open() override;
  // A context that open() of such an analyser did not give yields failure with no morphemes.
  [[nodiscard]] MorphemeAnalysis analyse(MorphologicalAnalysisContext& context, std::u16string_view text) override;
  [[nodiscard]] MorphemeAnalysis continueAnalysis(MorphologicalAnalysisContext& context) override;

 private:
  const AnalyserModule* module();

  std::string file_;
  std::once_flag loaded_;
  const AnalyserModule* module_ = nullptr;
};

}  // namespace ostrel::platform::native
