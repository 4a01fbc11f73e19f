// SPDX-License-Identifier: LGPL-2.1-or-later
// In-process figures for the XML property-list reader and writer: a mid-size list of records (1.7 MB of XML)
// read (the reader as it is, and the conforming parser alone, which reads every document the direct pass gives up
// on) and written, and how fast a document nested a million levels deep is refused.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ostrel/core/PropertyList.h"
#include "ostrel/core/PropertyListReader.h"

namespace {

using ostrel::Array;
using ostrel::Dictionary;
using ostrel::Value;

// 2,000 records of the kinds a directory or preference file holds.
Value midSizeList() {
  Array records;
  records.reserve(2000);
  for (int i = 0; i < 2000; ++i) {
    // Each picture differs by record and byte, and the cast keeps the low eight bits: record 10,
    // byte 0 is 310, stored as 54.
    ostrel::Data picture(48);
    for (std::size_t j = 0; j < picture.size(); ++j)
      picture[j] = static_cast<std::uint8_t>(static_cast<std::size_t>(i) * 31 + j * 7);
    const std::string n = std::to_string(i);
    // The values cover the writer's harder cases: & and < must be escaped in XML, some text is not
    // ASCII, quota lies above the signed 64-bit range, and balance is negative up to record 240
    // (-0.5) and positive from 241 (0.75).
    records.push_back(Dictionary{
        {"name", "user" + n},
        {"realName", "Zo\u00eb & <friends> in \u6771\u4eac " + n},
        {"uid", 500 + i},
        {"quota", std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i)},
        {"balance", i * 1.25 - 300.5},
        {"created", ostrel::Date(std::chrono::seconds(1'500'000'000 + std::int64_t{i} * 3600))},
        {"active", i % 3 == 0},
        {"picture", picture},
        {"groups", Array{"staff", "admin", "group" + std::to_string(i % 17)}},
        {"settings",
         Dictionary{{"shell", "/bin/zsh"}, {"home", "/Users/user" + n}, {"scores", Array{1.5, -2.0, 3.25}}}},
    });
  }
  return Value(std::move(records));
}

void BM_ParseMidSizeList(benchmark::State& state) {
  // Made once before the loop, so only parsing is timed. The dereference relies on the list being
  // writable.
  const std::string text = *ostrel::serializePropertyList(midSizeList());
  for (auto _ : state) {
    auto value = ostrel::parsePropertyList(text);
    if (!value) state.SkipWithError("the list did not parse");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseMidSizeList)->Unit(benchmark::kMillisecond);

void BM_ParseMidSizeListParserOnly(benchmark::State& state) {
  const std::string text = *ostrel::serializePropertyList(midSizeList());
  for (auto _ : state) {
    // A new reader for each pass, so nothing carries over from the last one; its construction is
    // part of the measured time.
    ostrel::PropertyListReader reader(false);
    if (!reader.read(text)) state.SkipWithError("the list did not parse");
    auto value = reader.takeValue();
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseMidSizeListParserOnly)->Unit(benchmark::kMillisecond);

void BM_WriteMidSizeList(benchmark::State& state) {
  const Value list = midSizeList();
  // Declared outside the loop because the size is known only once a list has been written, and the
  // rate below needs it.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = ostrel::serializePropertyList(list);
    if (!text) state.SkipWithError("the list was not written");
    // A failed write counts as 0 bytes, which also avoids dereferencing an empty result.
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteMidSizeList)->Unit(benchmark::kMillisecond);

void BM_RefuseMillionLevels(benchmark::State& state) {
  constexpr std::size_t kLevels = 1'000'000;
  // The tags balance, so depth is what is left to object to. The text comes to 15,000,015 bytes:
  // 15 for each level and 15 for the plist pair.
  std::string text = "<plist>";
  for (std::size_t i = 0; i < kLevels; ++i) text += "<array>";
  for (std::size_t i = 0; i < kLevels; ++i) text += "</array>";
  text += "</plist>";
  std::string error;
  for (auto _ : state) {
    auto value = ostrel::parsePropertyList(text, &error);
    // Success is inverted here: a returned value is the failure.
    if (value) state.SkipWithError("a million levels were accepted");
    benchmark::DoNotOptimize(value);
  }
  // Counts the whole text, however early the parser gives up, so the rate is that of refusing a
  // document of this size.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RefuseMillionLevels)->Unit(benchmark::kMicrosecond);

}  // namespace
