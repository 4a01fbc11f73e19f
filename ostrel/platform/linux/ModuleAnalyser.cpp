// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/ModuleAnalyser.h"

#include <dlfcn.h>

#include <algorithm>
#include <utility>

#include "ostrel/core/Log.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::platform::native {

namespace {

// Loads a shared library that does morphological analysis and adapts its function table to the
// platform's context interface. open() fetches the table through module(), which loads the library
// on first use, and wraps a new handle in a ModuleContext; analyse() and continueAnalysis() cast
// the context back and call through the table. The context refers to the table and not to the
// ModuleAnalyser, so the library has to stay loaded while a context exists. It owns its handle and
// closes it on destruction, which is why it cannot be copied.
class ModuleContext final : public MorphologicalAnalysisContext {
 public:
  ModuleContext(const AnalyserModule& module, void* handle) : module_(module), handle_(handle) {}
  ~ModuleContext() override { module_.close(handle_); }
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  MorphemeAnalysis analyse(std::u16string_view text) {
    ModuleAnalysis result{};
    module_.analyse(handle_, text.data(), text.size(), &result);
    return copy(result);
  }
  MorphemeAnalysis continueAnalysis() {
    ModuleAnalysis result{};
    module_.continueAnalysis(handle_, &result);
    return copy(result);
  }

 private:
  static MorphemeAnalysis copy(const ModuleAnalysis& result) {
    MorphemeAnalysis analysis;
    analysis.status = static_cast<AnalysisStatus>(result.status);
    analysis.acceptedLength = result.acceptedLength;
    // A count above kMaxMorphemesPerAnalysis is cut to that limit, so the loop stays within it
    // whatever the module reports.
    const std::size_t count = std::min(result.count, kMaxMorphemesPerAnalysis);
    analysis.morphemes.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      const ModuleMorpheme& morpheme = result.morphemes[i];
      // The reading is copied by its length, so it needs no terminator and outlives the module's
      // result.
      analysis.morphemes.push_back({morpheme.sourceLength, std::u16string(morpheme.reading, morpheme.readingLength),
                                    static_cast<MorphemeClass>(morpheme.partOfSpeech)});
    }
    return analysis;
  }

  const AnalyserModule& module_;
  void* handle_;
};

}  // namespace

ModuleAnalyser::ModuleAnalyser(std::string file) : file_(std::move(file)) {}

const AnalyserModule* ModuleAnalyser::module() {
  // A refusal returns normally and so uses up the flag: later calls skip the lambda and find
  // module_ still null. An exception leaves the flag unset, and the next call tries again.
  std::call_once(loaded_, [this] {
    const std::string path = resourcePath(file_);
    const auto refuse = [](const std::string& reason) {
      OSTREL_LOG_MESSAGE("cannot load the morphological analyser: " + reason);
    };
    // Never closed: contexts of the module may live until the process exits.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();  // names the file
      return refuse(error != nullptr ? error : path);
    }
    auto* entry = reinterpret_cast<AnalyserModuleEntry>(dlsym(handle, kAnalyserModuleEntry));
    if (entry == nullptr) return refuse(path + ": no " + kAnalyserModuleEntry);
    const AnalyserModule* module = entry();
    // Nothing else in the table is used until its version matches.
    if (module == nullptr || module->version != kAnalyserModuleVersion) {
      return refuse(path + ": another version of the module");
    }
    module_ = module;
  });
  return module_;
}

std::unique_ptr<MorphologicalAnalysisContext> ModuleAnalyser::open() {
  try {
    const AnalyserModule* loaded = module();
    if (loaded == nullptr) return nullptr;
    void* handle = loaded->open();
    if (handle == nullptr) return nullptr;
    return std::make_unique<ModuleContext>(*loaded, handle);
  } catch (...) {
    return nullptr;
  }
}

MorphemeAnalysis ModuleAnalyser::analyse(MorphologicalAnalysisContext& context, std::u16string_view text) {
  auto* own = dynamic_cast<ModuleContext*>(&context);
  if (own == nullptr) return {};
  try {
    return own->analyse(text);
  } catch (...) {
    return {};
  }
}

MorphemeAnalysis ModuleAnalyser::continueAnalysis(MorphologicalAnalysisContext& context) {
  auto* own = dynamic_cast<ModuleContext*>(&context);
  if (own == nullptr) return {};
  try {
    return own->continueAnalysis();
  } catch (...) {
    return {};
  }
}

}  // namespace ostrel::platform::native
