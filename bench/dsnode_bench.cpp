// SPDX-License-Identifier: LGPL-2.1-or-later
// Record lookups and listings through DSNode on the embedded local directory store, with the node
// holding 1,000, 10,000 and 100,000 users: the seeded machines of BenchUsers.h, made once and kept
// in the build tree. The benchmarks of each size run on its own machine; the shared default local
// node is reopened when the size changes.
//
// Targets: a lookup by name or by ID under 1 ms, with the median at 100,000 users at most 1.5
// times the median at 1,000; listing 10,000 users with the 23 attribute types of the account
// listing under 0.5 s, and linear in the number of users (compare the items per second of the
// three sizes).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "bench/BenchUsers.h"
#include "ostrel/directory/DSNode.h"

namespace {

using ostrel::DSNode;

using ostrel::bench::benchUserName;
using ostrel::bench::kFirstUserID;
using ostrel::bench::kListingSet;
using ostrel::bench::kLookupSet;
using ostrel::bench::withSpread;

const std::vector<std::string> kUsersType{std::string(ostrel::platform::kDSStdRecordTypeUsers)};

// The default local node of the machine with `count` users, or null (the benchmark then skips).
std::shared_ptr<DSNode> nodeWith(std::int64_t count, benchmark::State& state) {
  static std::map<std::int64_t, std::string> roots;
  static std::int64_t current = 0;
  auto& root = roots[count];
  if (root.empty()) root = ostrel::bench::cachedMachine(count);
  if (root.empty()) {
    state.SkipWithError("no seeded machine");
    return nullptr;
  }
  if (current != count) {
    ::setenv("OSTREL_ROOT", root.c_str(), 1);
    DSNode::closeDefaultLocalNode();
    current = count;
  }
  auto node = DSNode::openDefaultLocalNode();
  if (!node) state.SkipWithError("no default local node");
  return node;
}

// The users looked up: spread over the whole population, the same sequence at every size.
std::int64_t pick(std::int64_t iteration, std::int64_t count) {
  return (iteration * 7919) % count;
}

void BM_FindUserByName(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const auto node = nodeWith(count, state);
  if (!node) return;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    const auto found =
        node->findRecordsWithName_type_attribute({benchUserName(pick(iteration++, count))}, kUsersType, kLookupSet);
    if (!found || found->size() != 1) state.SkipWithError("lookup by name found no single user");
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindUserByID(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const auto node = nodeWith(count, state);
  if (!node) return;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    const auto id = kFirstUserID + static_cast<std::uint32_t>(pick(iteration++, count));
    const auto found =
        node->findRecordsByID_type_attribute(id, kUsersType, std::string(ostrel::platform::kDS1AttrUniqueID));
    if (!found || found->size() != 1) state.SkipWithError("lookup by ID found no single user");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ListAllUsers(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  const auto node = nodeWith(count, state);
  if (!node) return;
  // The machine's system accounts are users too.
  const std::int64_t expected = ostrel::bench::accountCount(count);
  for (auto _ : state) {
    const auto found = node->findRecordsWithName_type_attribute({std::string(ostrel::platform::kDSRecordsAll)},
                                                                kUsersType, kListingSet);
    if (!found || static_cast<std::int64_t>(found->size()) != expected) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(found);
  }
  state.counters["users"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * count);
}

// Grouped by size, so that the node is reopened only twice.
void registerAll() {
  for (const std::int64_t size : ostrel::bench::kListingSizes) {
    withSpread(benchmark::RegisterBenchmark("BM_FindUserByName", BM_FindUserByName))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
    withSpread(benchmark::RegisterBenchmark("BM_FindUserByID", BM_FindUserByID))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
    withSpread(benchmark::RegisterBenchmark("BM_ListAllUsers", BM_ListAllUsers))
        ->Arg(size)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond);
  }
}
const int kRegistered = (registerAll(), 0);

}  // namespace
