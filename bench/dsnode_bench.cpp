// Record lookups and listings through DSNode on the embedded local directory store, with the node
// holding 1,000, 10,000 and 100,000 users. The store of a process is bound to the system root at
// first use, so one sandbox root serves every size: the benchmarks are registered smallest size
// first, and each tops the population up to its size before it is timed.
//
// Targets: a lookup by name or by ID under 1 ms, with the median at 100,000 users at most 1.5
// times the median at 1,000; listing 10,000 users with the 23 attribute types of the account
// listing under 0.5 s, linear in the number of users.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/BenchUsers.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/platform/EmbeddedMachine.h"

namespace {

using ostrel::DSNode;

using ostrel::bench::benchUserName;
using ostrel::bench::kFirstUserID;
using ostrel::bench::kListingSet;
using ostrel::bench::kLookupSet;

const std::vector<std::string> kUsersType{"dsRecTypeStandard:Users"};

struct Machine {
  std::string root;
  std::int64_t users = 0;
  bool ready = false;
};

Machine& machine() {
  // Lives until exit, when the sandbox folder goes.
  static Machine* instance = [] {
    auto* m = new Machine;
    char pattern[] = "/tmp/ostrel-dsnode-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return m;
    m->root = pattern;
    ::setenv("OSTREL_ROOT", m->root.c_str(), 1);
    std::string error;
    m->ready = ostrel::platform::initializeEmbeddedMachine(m->root, &error) &&
               ostrel::platform::seedStandardRecords(m->root, &error);
    if (!m->ready) std::fprintf(stderr, "cannot make the sandbox machine: %s\n", error.c_str());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(machine().root, ignored);
    });
    return m;
  }();
  return *instance;
}

// Tops the node up to `count` seeded users (no passwords: hashing is not what is measured).
bool populate(std::int64_t count, benchmark::State& state) {
  Machine& m = machine();
  if (!m.ready) {
    state.SkipWithError("no sandbox machine");
    return false;
  }
  if (m.users >= count) return true;
  const auto batch = ostrel::bench::benchUsers(m.users, count);
  std::string error;
  if (!ostrel::platform::seedUsers(m.root, batch, &error)) {
    state.SkipWithError(("seeding failed: " + error).c_str());
    return false;
  }
  m.users = count;
  return true;
}

// The users looked up: spread over the whole population, the same sequence at every size.
std::int64_t pick(std::int64_t iteration, std::int64_t count) {
  return (iteration * 7919) % count;
}

void BM_FindUserByName(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (!populate(count, state)) return;
  const auto node = DSNode::openDefaultLocalNode();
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
  if (!populate(count, state)) return;
  const auto node = DSNode::openDefaultLocalNode();
  std::int64_t iteration = 0;
  for (auto _ : state) {
    const auto id = kFirstUserID + static_cast<std::uint32_t>(pick(iteration++, count));
    const auto found = node->findRecordsByID_type_attribute(id, kUsersType, "dsAttrTypeStandard:UniqueID");
    if (!found || found->size() != 1) state.SkipWithError("lookup by ID found no single user");
    benchmark::DoNotOptimize(found);
  }
}

void BM_ListAllUsers(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (!populate(count, state)) return;
  const auto node = DSNode::openDefaultLocalNode();
  for (auto _ : state) {
    const auto found = node->findRecordsWithName_type_attribute({"dsRecordsAll"}, kUsersType, kListingSet);
    // The seeded machine's "root" is a user too.
    if (!found || static_cast<std::int64_t>(found->size()) != count + 1) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(found);
  }
  state.counters["users"] = static_cast<double>(count);
  state.SetItemsProcessed(state.iterations() * count);
}

// Registered in this order on purpose: the population only grows.
BENCHMARK(BM_FindUserByName)->Arg(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindUserByID)->Arg(1000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAllUsers)->Arg(1000)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindUserByName)->Arg(10000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindUserByID)->Arg(10000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListAllUsers)->Arg(10000)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindUserByName)->Arg(100000)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindUserByID)->Arg(100000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace
