// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What the account benchmarks share, so that the store, DSNode and User figures measure the same
// work: the attribute sets User's queries ask for, the seeded population of users, and the seeded
// machines themselves, made once and kept in the build tree for every later run.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ostrel/accounts/UserAttributes.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::bench {

// A set of UserAttributes.h as the directory interfaces take it.
template <std::size_t N>
std::vector<std::string> typeList(const std::array<std::string_view, N>& types) {
  return {types.begin(), types.end()};
}

// The attribute types of the listing of all local accounts, and of a lookup of one account.
inline const std::vector<std::string> kListingSet = typeList(user_attributes::kListingSet);
inline const std::vector<std::string> kLookupSet = typeList(user_attributes::kLookupSet);

// The UniqueID of the seeded user of index 0; user n has kFirstUserID + n.
inline constexpr std::uint32_t kFirstUserID = 1000;

// The name of the seeded user of index `index`: "user" and six digits.
inline std::string benchUserName(std::int64_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "user%06lld", static_cast<long long>(index));
  return name;
}

// The seeded users of indexes [first, end), with real names and without passwords (hashing is not
// what is measured).
inline std::vector<platform::SeedUser> benchUsers(std::int64_t first, std::int64_t end) {
  std::vector<platform::SeedUser> users;
  users.reserve(end > first ? static_cast<std::size_t>(end - first) : 0);
  for (std::int64_t index = first; index < end; ++index) {
    platform::SeedUser user;
    user.name = benchUserName(index);
    user.uniqueID = kFirstUserID + static_cast<std::uint32_t>(index);
    user.realName = "Bench User " + std::to_string(index);
    users.push_back(std::move(user));
  }
  return users;
}

// Adds the fastest and the slowest repetition to a benchmark's aggregates, for the spread.
inline benchmark::internal::Benchmark* withSpread(benchmark::internal::Benchmark* b) {
  return b->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

// The population sizes the listing benchmarks measure.
inline constexpr std::array<std::int64_t, 3> kListingSizes{1000, 10000, 100000};

namespace detail {

// Bumped whenever what a cached machine holds changes, so that older caches are seeded again.
// 2: the users are the machine's account files, with an entry each in the store.
inline constexpr std::string_view kMachineFormat = "ostrel bench machine 2";

inline std::string machineMarker(std::int64_t users) {
  return std::string(kMachineFormat) + ": standard records and " + std::to_string(users) + " users\n";
}

// Whether `root` is a complete cached machine of `users` users: its marker, written last, one
// passwd line for each user beside the system's, and one store entry each.
inline bool machineIsReady(const std::string& root, std::int64_t users) {
  std::ifstream in(root + "/.bench-machine");
  const std::string marker((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (marker != machineMarker(users)) return false;
  std::ifstream passwd(root + "/etc/passwd");
  std::int64_t lines = 0;
  for (std::string line; std::getline(passwd, line);) lines += line.starts_with("user") ? 1 : 0;
  std::error_code error;
  std::int64_t files = 0;
  for (std::filesystem::directory_iterator
           it(root + platform::linuxPath(platform::native::kLocalNodeFolder) + "/Users", error),
       end;
       !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".plist") ++files;
  }
  return !error && files == users && lines == users;
}

// Seeds the machine in the child process of the caller: on /dev/shm when there is one (the store
// syncs every record it writes, which on a disk takes minutes for 100,000 users), then copied into
// place without syncing (a cache may be lost) and the store's index made anew for the copy. The
// folder appears under its final name only once complete.
[[noreturn]] inline void seedMachineAndExit(const std::string& root, std::int64_t users) {
  namespace fs = std::filesystem;
  std::error_code error;
  const std::string partial = root + ".partial-" + std::to_string(::getpid());
  fs::remove_all(partial, error);
  fs::create_directories(fs::path(root).parent_path(), error);
  std::string staging = partial;
  if (::access("/dev/shm", W_OK) == 0) {
    staging = "/dev/shm/ostrel-bench-seed-" + std::to_string(::getpid());
    fs::remove_all(staging, error);
  }
  std::string text;
  const auto batch = benchUsers(0, users);
  if (!platform::initializeEmbeddedMachine(staging, &text) || !platform::seedStandardRecords(staging, &text) ||
      !platform::seedUsers(staging, batch, &text)) {
    std::fprintf(stderr, "cannot seed the machine %s: %s\n", staging.c_str(), text.c_str());
    std::_Exit(1);
  }
  if (staging != partial) {
    fs::copy(staging, partial, fs::copy_options::recursive, error);
    fs::remove_all(staging);
    if (error) {
      std::fprintf(stderr, "cannot copy the seeded machine to %s: %s\n", partial.c_str(), error.message().c_str());
      std::_Exit(1);
    }
    // The copies' folders have new modification times, which the index checks.
    platform::native::DirectoryStore store(partial + platform::linuxPath(platform::native::kLocalNodeFolder),
                                           std::string(platform::kDirectoryDefaultLocalNodeName));
    if (store.rebuildIndex() != platform::kDirectoryNoError) {
      std::fprintf(stderr, "cannot index the copied machine %s\n", partial.c_str());
      std::_Exit(1);
    }
  }
  std::ofstream(partial + "/.bench-machine") << machineMarker(users);
  fs::remove_all(root, error);
  if (::rename(partial.c_str(), root.c_str()) != 0) {
    std::perror(("cannot move the seeded machine to " + root).c_str());
    std::_Exit(1);
  }
  std::_Exit(0);
}

}  // namespace detail

// The accounts of a machine's etc/passwd: the seeded users and the system's own.
inline std::int64_t passwdEntries(const std::string& root) {
  std::ifstream passwd(root + "/etc/passwd");
  std::int64_t entries = 0;
  for (std::string line; std::getline(passwd, line);) entries += line.find(':') != std::string::npos ? 1 : 0;
  return entries;
}

// The root of a machine with the standard records and `users` seeded users (benchUsers(0, users)),
// kept under $OSTREL_BENCH_MACHINES or else the build tree's bench-machines folder and reused by
// every later run; a missing or incomplete one is seeded first, in a child process, so that the
// caller's memory figures never carry the seeding. Empty, with a line on standard error, when it
// cannot be made. Removing the folder makes the next run seed it again.
inline std::string cachedMachine(std::int64_t users) {
  const char* kept = std::getenv("OSTREL_BENCH_MACHINES");
#ifdef OSTREL_BENCH_MACHINE_DIR
  const std::string base = kept != nullptr && *kept != '\0' ? kept : OSTREL_BENCH_MACHINE_DIR;
#else
  const std::string base = kept != nullptr && *kept != '\0' ? kept : "/tmp/ostrel-bench-machines";
#endif
  const std::string root = std::filesystem::absolute(base + "/users-" + std::to_string(users)).string();
  if (detail::machineIsReady(root, users)) return root;
  std::fprintf(stderr, "seeding %lld users into %s (once; later runs reuse it)\n", static_cast<long long>(users),
               root.c_str());
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return {};
  if (child == 0) detail::seedMachineAndExit(root, users);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !detail::machineIsReady(root, users)) {
    std::fprintf(stderr, "no machine of %lld users\n", static_cast<long long>(users));
    return {};
  }
  return root;
}

// How many accounts a listing of the machine of `users` users gives.
inline std::int64_t accountCount(std::int64_t users) {
  return passwdEntries(cachedMachine(users));
}

}  // namespace ostrel::bench
