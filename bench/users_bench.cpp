// The account model object on the embedded local directory store with 10,000 users: listing every
// local account (User::allLocalUsers, with the memory the listing takes) and looking one account up
// by name (User::findUserByName_searchParent). bench/compare/users runs this beside
// `getent passwd` over the same accounts.
//
// OSTREL_BENCH_ROOT=DIR keeps the sandbox machine in DIR (seeded on first use, kept afterwards);
// OSTREL_BENCH_PASSWD=FILE writes the listed accounts there as a passwd file, for the comparison.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUsers.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/EmbeddedMachine.h"

namespace {

using ostrel::User;
using ostrel::bench::benchUserName;
using ostrel::bench::kListingSet;

constexpr std::int64_t kUsers = 10000;

struct Machine {
  std::string root;
  bool ready = false;
};

// Seeds the machine once: the standard records and kUsers users without passwords (hashing is
// not what is measured).
Machine& machine() {
  static Machine* instance = [] {
    auto* m = new Machine;
    const char* kept = std::getenv("OSTREL_BENCH_ROOT");
    if (kept != nullptr && *kept != '\0') {
      m->root = kept;
    } else {
      char pattern[] = "/tmp/ostrel-users-bench-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) return m;
      m->root = pattern;
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(machine().root, ignored);
      });
    }
    ::setenv("OSTREL_ROOT", m->root.c_str(), 1);
    if (std::filesystem::exists(m->root + "/etc/machine-id")) {
      m->ready = true;
      return m;
    }
    std::string error;
    const auto users = ostrel::bench::benchUsers(0, kUsers);
    m->ready = ostrel::platform::initializeEmbeddedMachine(m->root, &error) &&
               ostrel::platform::seedStandardRecords(m->root, &error) &&
               ostrel::platform::seedUsers(m->root, users, &error);
    if (!m->ready) std::fprintf(stderr, "cannot make the sandbox machine: %s\n", error.c_str());
    return m;
  }();
  return *instance;
}

bool ready(benchmark::State& state) {
  if (machine().ready) return true;
  state.SkipWithError("no sandbox machine");
  return false;
}

// The listed accounts as passwd lines, for the peer's run over the same accounts.
void writePasswd(const std::vector<std::shared_ptr<User>>& users) {
  const char* path = std::getenv("OSTREL_BENCH_PASSWD");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path);
  for (const auto& user : users) {
    out << user->name() << ":x:" << user->userID() << ':' << user->groupID() << ':' << user->fullName() << ':'
        << user->homeDirectory().value_or("/") << ':' << user->shell().value_or("/bin/false") << '\n';
  }
}

// The memory of the process's first listing: bytes held by the result, and how far the peak
// resident size rose while it was made. Registered first, so no earlier listing set the peak.
void BM_AllLocalUsersMemory(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const std::size_t heapBefore = ::mallinfo2().uordblks;
    const auto users = User::allLocalUsers();
    const std::size_t heapAfter = ::mallinfo2().uordblks;
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    if (static_cast<std::int64_t>(users.size()) != kUsers + 1) state.SkipWithError("listing incomplete");
    state.counters["heap_MiB"] = static_cast<double>(heapAfter - heapBefore) / (1 << 20);
    state.counters["peak_rss_rise_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
    writePasswd(users);
  }
}

void BM_AllLocalUsers(benchmark::State& state) {
  if (!ready(state)) return;
  for (auto _ : state) {
    auto users = User::allLocalUsers();
    if (static_cast<std::int64_t>(users.size()) != kUsers + 1) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(users);
  }
  state.counters["users"] = static_cast<double>(kUsers + 1);
  state.SetItemsProcessed(state.iterations() * (kUsers + 1));
}

// The directory query under allLocalUsers alone, so the cost of building the User objects shows.
void BM_ListingQueryOnly(benchmark::State& state) {
  if (!ready(state)) return;
  const auto node = ostrel::DSNode::openDefaultLocalNode();
  for (auto _ : state) {
    auto found = node->findRecordsWithName_type_attribute({"dsRecordsAll"}, {"dsRecTypeStandard:Users"}, kListingSet);
    if (!found || static_cast<std::int64_t>(found->size()) != kUsers + 1) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindUserByName(benchmark::State& state) {
  if (!ready(state)) return;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    // Spread over the whole population, the same sequence every run.
    const auto user = User::findUserByName_searchParent(benchUserName((iteration++ * 7919) % kUsers), false);
    if (!user) state.SkipWithError("lookup found no user");
    benchmark::DoNotOptimize(user);
  }
}

BENCHMARK(BM_AllLocalUsersMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllLocalUsers)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListingQueryOnly)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindUserByName)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
