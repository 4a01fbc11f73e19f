// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The interface between the library and the morphological analyser's module, a shared object in
// the resource folder (built from platform/linux/mecab/) that the library opens on first use, so
// that only the programs that analyse text load the analyser and its dictionary code. Plain C
// types only: the module and the program that opens it may each have a C++ runtime of their own.

#include <cstddef>
#include <cstdint>

#include "ostrel/platform/MorphologicalAnalyser.h"

namespace ostrel::platform::native {

// The module's file in the resource folder.
inline constexpr const char* kAnalyserModuleFile = "ostrel-mecab.so";
// The module's one exported function, of type AnalyserModuleEntry.
inline constexpr const char* kAnalyserModuleEntry = "ostrel_analyser_module";
// Changes whenever a structure below does; a module of another version is not used.
inline constexpr std::uint32_t kAnalyserModuleVersion = 1;

struct ModuleMorpheme {
  std::size_t sourceLength;    // as Morpheme::sourceLength
  const char16_t* reading;     // the context's own, valid until its next call
  std::size_t readingLength;   // in UTF-16 units
  std::uint16_t partOfSpeech;  // a MorphemeClass
};

struct ModuleAnalysis {
  int status;  // an AnalysisStatus
  std::size_t acceptedLength;
  std::size_t count;
  ModuleMorpheme morphemes[kMaxMorphemesPerAnalysis];
};

// The module's operations; none of them throws. Each context serves one thread at a time.
struct AnalyserModule {
  std::uint32_t version;
  // A new context, or nullptr when the analyser is unavailable (no usable dictionary, say).
  void* (*open)();
  void (*close)(void* context);
  // As MorphologicalAnalyser::analyse and continueAnalysis; the result's readings stay valid until
  // the context's next call.
  void (*analyse)(void* context, const char16_t* text, std::size_t length, ModuleAnalysis* result);
  void (*continueAnalysis)(void* context, ModuleAnalysis* result);
};

using AnalyserModuleEntry = const AnalyserModule* (*)();

}  // namespace ostrel::platform::native
