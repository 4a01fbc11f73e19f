// SPDX-License-Identifier: LGPL-2.1-or-later
// The analyser's module: MecabAnalyser behind the plain interface of AnalyserModule.h.

#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/platform/linux/AnalyserModule.h"
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"

namespace ostrel::platform::native {
namespace {

struct Context {
  std::unique_ptr<MorphologicalAnalysisContext> context;
  MorphemeAnalysis last;  // holds the readings the last result points at
};

MecabAnalyser& analyser() {
  // Never destroyed: contexts may still be open when the process exits.
  static MecabAnalyser* const shared = new MecabAnalyser;
  return *shared;
}

void hand(Context& context, MorphemeAnalysis&& analysis, ModuleAnalysis* result) {
  context.last = std::move(analysis);
  result->status = static_cast<int>(context.last.status);
  result->acceptedLength = context.last.acceptedLength;
  result->count = 0;
  for (const Morpheme& morpheme : context.last.morphemes) {
    if (result->count == kMaxMorphemesPerAnalysis) break;
    result->morphemes[result->count++] = {morpheme.sourceLength, morpheme.reading.data(), morpheme.reading.size(),
                                          static_cast<std::uint16_t>(morpheme.partOfSpeech)};
  }
}

void fail(ModuleAnalysis* result) {
  result->status = static_cast<int>(AnalysisStatus::failure);
  result->acceptedLength = 0;
  result->count = 0;
}

// Closed contexts kept for the next open: a caller that opens one per name (the romanizer does)
// would otherwise make and free the context, its lattice hold and its buffers every time. A
// context starts every reading afresh, so a kept one reads as a new one would.
class SpareContexts {
 public:
  SpareContexts() { spare_.reserve(kMax); }
  std::unique_ptr<Context> take() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<Context> context = std::move(spare_.back());
    spare_.pop_back();
    return context;
  }
  // Keeps `context` when there is room (capacity is reserved, so this never allocates).
  void give(std::unique_ptr<Context> context) noexcept {
    const std::lock_guard lock(mutex_);
    if (spare_.size() < kMax) spare_.push_back(std::move(context));
  }

 private:
  static constexpr std::size_t kMax = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Context>> spare_;
};

SpareContexts& spareContexts() {
  // Never destroyed, like the analyser its contexts belong to.
  static SpareContexts* const shared = new SpareContexts;
  return *shared;
}

void* open() {
  try {
    if (std::unique_ptr<Context> kept = spareContexts().take()) return kept.release();
    std::unique_ptr<MorphologicalAnalysisContext> opened = analyser().open();
    if (!opened) return nullptr;
    return new Context{std::move(opened), {}};
  } catch (...) {
    return nullptr;
  }
}

void close(void* context) {
  std::unique_ptr<Context> closed(static_cast<Context*>(context));
  if (closed) spareContexts().give(std::move(closed));
}

void analyse(void* context, const char16_t* text, std::size_t length, ModuleAnalysis* result) {
  auto& own = *static_cast<Context*>(context);
  try {
    hand(own, analyser().analyse(*own.context, std::u16string_view(text, length)), result);
  } catch (...) {
    fail(result);
  }
}

void continueAnalysis(void* context, ModuleAnalysis* result) {
  auto& own = *static_cast<Context*>(context);
  try {
    hand(own, analyser().continueAnalysis(*own.context), result);
  } catch (...) {
    fail(result);
  }
}

constexpr AnalyserModule kModule{kAnalyserModuleVersion, open, close, analyse, continueAnalysis};

}  // namespace
}  // namespace ostrel::platform::native

extern "C" OSTREL_EXPORT const ostrel::platform::native::AnalyserModule* ostrel_analyser_module() {
  return &ostrel::platform::native::kModule;
}
