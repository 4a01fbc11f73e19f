// SPDX-License-Identifier: LGPL-2.1-or-later
// Romanizing one long name, 16k to 1M characters, to show that its time grows in proportion to its
// length: kanji names, katakana, and a mix of scripts. The peer, in the same run, is MeCab reading
// the same text in one pass (no honorific after it), which is what the analyser would cost without
// its windows: in proportion for kanji, with the square of the length for katakana, whose runs
// MeCab scans again from every character. Reports characters per second and the fitted order.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/platform/MorphologicalAnalyser.h"
#include "ostrel/platform/linux/mecab/MecabAnalyser.h"
#include "ostrel/util/JapaneseNameRomanization.h"

namespace {

using ostrel::platform::AnalysisStatus;

enum Kind : std::int64_t { kanji, katakana, mixed };

// The first `units` units of the kind's text, the same on every run.
std::u16string text(Kind kind, std::size_t units) {
  // No separator (a space, a middle dot): the whole name is read, not only what fits of its parts.
  static const std::u16string_view mix[] = {u"山田太郎", u"佐藤花子", u"鈴木",     u"東京都", u"ジョン", u"スミス",
                                            u"カタカナ", u"やまだ",   u"ひらがな", u"の",     u"abc",    u"123"};
  std::u16string out;
  std::uint32_t state = 1;
  while (out.size() < units) {
    switch (kind) {
      case kanji:
        out += u"山田太郎";
        break;
      case katakana:
        out += u"ジョンスミス";
        break;
      case mixed:
        state = state * 1664525u + 1013904223u;
        out += mix[(state >> 16) % std::size(mix)];
        break;
    }
  }
  out.resize(units);
  return out;
}

void report(benchmark::State& state, std::size_t units) {
  state.SetComplexityN(static_cast<std::int64_t>(units));
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RomanizeOneLongName(benchmark::State& state) {
  const auto units = static_cast<std::size_t>(state.range(1));
  const std::u16string name = text(static_cast<Kind>(state.range(0)), units);
  for (auto _ : state) {
    std::optional<std::u16string> first;
    std::optional<std::u16string> second;
    if (!ostrel::CreateRomanNamesFromKanjiName(name, &first, &second)) {
      state.SkipWithError("no Japanese dictionary");
      break;
    }
    // Every character gives at least a letter, unless the analyser stopped short.
    if (first.value_or(u"").size() + second.value_or(u"").size() < units) {
      state.SkipWithError("the name was not read to its end");
      break;
    }
    benchmark::DoNotOptimize(first);
  }
  report(state, units);
}

void BM_MecabReadsItInOnePass(benchmark::State& state) {
  const auto units = static_cast<std::size_t>(state.range(1));
  const std::u16string name = text(static_cast<Kind>(state.range(0)), units);
  ostrel::platform::native::MecabAnalyser onePass(units);
  const auto context = onePass.open();
  if (context == nullptr) {
    state.SkipWithError("no Japanese dictionary");
    return;
  }
  for (auto _ : state) {
    // The first result waits for the whole reading; the rest is handed out from it.
    auto analysis = onePass.analyse(*context, name);
    while (analysis.status == AnalysisStatus::moreFollows) analysis = onePass.continueAnalysis(*context);
    benchmark::DoNotOptimize(analysis);
  }
  report(state, units);
}

constexpr std::int64_t k16 = 16000, k32 = 32000, k64 = 64000, k1M = 1000000;

void lengths(benchmark::internal::Benchmark* b, Kind kind) {
  b->ArgNames({"kind", "chars"});
  for (const std::int64_t units : {k16, k32, k64, k1M}) b->Args({kind, units});
}

BENCHMARK(BM_RomanizeOneLongName)
    ->Apply([](benchmark::internal::Benchmark* b) { lengths(b, kanji); })
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_RomanizeOneLongName)
    ->Apply([](benchmark::internal::Benchmark* b) { lengths(b, katakana); })
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_RomanizeOneLongName)
    ->Apply([](benchmark::internal::Benchmark* b) { lengths(b, mixed); })
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_MecabReadsItInOnePass)
    ->Apply([](benchmark::internal::Benchmark* b) { lengths(b, kanji); })
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
// A million katakana in one pass would take MeCab minutes.
BENCHMARK(BM_MecabReadsItInOnePass)
    ->ArgNames({"kind", "chars"})
    ->Args({katakana, k16})
    ->Args({katakana, k32})
    ->Args({katakana, k64})
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
