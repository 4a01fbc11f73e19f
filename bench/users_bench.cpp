// SPDX-License-Identifier: LGPL-2.1-or-later
// The account model object on the local node of an embedded machine (its account files and the
// store's entries) with 1,000, 10,000 and 100,000
// users (the seeded machines of BenchUsers.h, made once and kept in the build tree): listing every
// local account (User::allLocalUsers), the directory query under it alone, the memory a listing
// takes, and looking one account up by name (User::findUserByName_searchParent).
// bench/compare/users runs `ostrelctl user list` beside `getent passwd` over the same accounts.
//
// The memory of a listing is taken in a fresh child process for each size, one that has listed
// nothing before: the heap the result holds (mallinfo2) and how far the child's peak resident size
// rose while it was made.
//
//   users_bench [Google Benchmark flags]
//   users_bench --machine N           prints the root of the machine of N users (seeded if missing)

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/BenchUsers.h"
#include "ostrel/accounts/User.h"
#include "ostrel/directory/DSNode.h"

namespace {

using ostrel::DSNode;
using ostrel::User;
using ostrel::bench::benchUserName;
using ostrel::bench::kListingSet;
using ostrel::bench::withSpread;

// Points the process at the machine of `count` users; false when there is none.
bool useMachine(std::int64_t count) {
  static std::map<std::int64_t, std::string> roots;
  static std::int64_t current = 0;
  auto& root = roots[count];
  if (root.empty()) root = ostrel::bench::cachedMachine(count);
  if (root.empty()) return false;
  if (current != count) {
    ::setenv("OSTREL_ROOT", root.c_str(), 1);
    DSNode::closeDefaultLocalNode();
    current = count;
  }
  return true;
}

bool ready(std::int64_t count, benchmark::State& state) {
  if (useMachine(count)) return true;
  state.SkipWithError("no seeded machine");
  return false;
}

struct ListingMemory {
  double heapMiB = 0;
  double peakRiseMiB = 0;
  std::int64_t users = 0;
};

// One listing in a child of this process, which has not listed before (these benchmarks run
// first): what the result holds on the heap and how far the peak resident size rose.
bool measureInChild(std::int64_t count, ListingMemory* memory) {
  int pipe[2];
  if (::pipe(pipe) != 0) return false;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(pipe[0]);
    ListingMemory m;
    if (useMachine(count)) {
      rusage before{};
      ::getrusage(RUSAGE_SELF, &before);
      const std::size_t heapBefore = ::mallinfo2().uordblks;
      const auto users = User::allLocalUsers();
      const std::size_t heapAfter = ::mallinfo2().uordblks;
      rusage after{};
      ::getrusage(RUSAGE_SELF, &after);
      m.users = static_cast<std::int64_t>(users.size());
      m.heapMiB = static_cast<double>(heapAfter - heapBefore) / (1 << 20);
      m.peakRiseMiB = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
    }
    [[maybe_unused]] const auto written = ::write(pipe[1], &m, sizeof m);
    std::_Exit(0);
  }
  ::close(pipe[1]);
  const bool got = ::read(pipe[0], memory, sizeof *memory) == static_cast<ssize_t>(sizeof *memory);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_AllLocalUsersMemory(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  // Seeds the machine if need be, here and not in the measuring child.
  if (!ready(count, state)) return;
  const std::int64_t expected = ostrel::bench::accountCount(count);
  for (auto _ : state) {
    ListingMemory memory;
    if (!measureInChild(count, &memory)) {
      state.SkipWithError("the measuring child failed");
      return;
    }
    if (memory.users != expected) state.SkipWithError("listing incomplete");
    state.counters["heap_MiB"] = memory.heapMiB;
    state.counters["peak_rss_rise_MiB"] = memory.peakRiseMiB;
    state.counters["heap_KiB_per_user"] = memory.heapMiB * 1024 / static_cast<double>(expected);
  }
}

void BM_AllLocalUsers(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (!ready(count, state)) return;
  const std::int64_t expected = ostrel::bench::accountCount(count);
  for (auto _ : state) {
    auto users = User::allLocalUsers();
    if (static_cast<std::int64_t>(users.size()) != expected) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(users);
  }
  state.SetItemsProcessed(state.iterations() * expected);
}

// The directory query under allLocalUsers alone, so the cost of building the User objects shows.
void BM_ListingQueryOnly(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (!ready(count, state)) return;
  const std::int64_t expected = ostrel::bench::accountCount(count);
  const auto node = DSNode::openDefaultLocalNode();
  for (auto _ : state) {
    auto found =
        node->findRecordsWithName_type_attribute({std::string(ostrel::platform::kDSRecordsAll)},
                                                 {std::string(ostrel::platform::kDSStdRecordTypeUsers)}, kListingSet);
    if (!found || static_cast<std::int64_t>(found->size()) != expected) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * expected);
}

void BM_FindUserByName(benchmark::State& state) {
  const std::int64_t count = state.range(0);
  if (!ready(count, state)) return;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    // Spread over the whole population, the same sequence every run.
    const auto user = User::findUserByName_searchParent(benchUserName((iteration++ * 7919) % count), false);
    if (!user) state.SkipWithError("lookup found no user");
    benchmark::DoNotOptimize(user);
  }
}

void registerAll() {
  // The memory benchmarks first: their children must come from a process that has not listed.
  for (const std::int64_t size : ostrel::bench::kListingSizes) {
    benchmark::RegisterBenchmark("BM_AllLocalUsersMemory", BM_AllLocalUsersMemory)
        ->Arg(size)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  // Then grouped by size, so that the node is reopened only twice.
  for (const std::int64_t size : ostrel::bench::kListingSizes) {
    withSpread(benchmark::RegisterBenchmark("BM_AllLocalUsers", BM_AllLocalUsers))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    withSpread(benchmark::RegisterBenchmark("BM_ListingQueryOnly", BM_ListingQueryOnly))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMillisecond);
    withSpread(benchmark::RegisterBenchmark("BM_FindUserByName", BM_FindUserByName))
        ->Arg(size)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
  }
}

std::int64_t sizeArgument(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  return *end == '\0' && value > 0 ? value : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--machine") == 0 && sizeArgument(argv[2]) > 0) {
    const std::string root = ostrel::bench::cachedMachine(sizeArgument(argv[2]));
    if (root.empty()) return 1;
    std::printf("%s\n", root.c_str());
    return 0;
  }
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
