// SPDX-License-Identifier: LGPL-2.1-or-later
// Folder walks on trees made once per run in a temporary folder (warm cache): a bushy tree of
// small folders (large enough that the walk brings in its worker threads), one wide folder read in
// many batches, and a deep chain whose upper folders give up their descriptors. Reports entries per
// second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/util/FSUtilities.h"

namespace {

std::string makeTemporaryFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-fs-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void writeFile(const std::filesystem::path& path, std::size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

struct Trees {
  std::string root = makeTemporaryFolder();
  std::string bushy = root + "/bushy";  // 20 x 100 folders, 10 files each
  std::string wide = root + "/wide";    // 20,000 files in one folder
  std::string deep = root + "/deep";    // 800 folders, one in the other, a file in each

  Trees() {
    for (int a = 0; a < 20; ++a) {
      for (int b = 0; b < 100; ++b) {
        const auto folder = std::filesystem::path(bushy) / std::to_string(a) / std::to_string(b);
        std::filesystem::create_directories(folder);
        for (int f = 0; f < 10; ++f)
          writeFile(folder / ("f" + std::to_string(f)), static_cast<std::size_t>((a * 7 + b * 3 + f) % 4000));
      }
    }
    std::filesystem::create_directories(wide);
    for (int f = 0; f < 20000; ++f)
      writeFile(std::filesystem::path(wide) / ("f" + std::to_string(f)), static_cast<std::size_t>(f % 100));
    std::filesystem::create_directories(deep);
    ostrel::FileDescriptor fd(::open(deep.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; fd && i < 800; ++i) {
      if (::mkdirat(fd.get(), "d", 0755) != 0) std::abort();
      fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ostrel::FileDescriptor file(::openat(fd.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  }
  ~Trees() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

Trees& trees() {
  static Trees instance;
  return instance;
}

void walk(benchmark::State& state, const std::string& path, double entries) {
  const ostrel::FSRef ref = ostrel::FSRef::fromPath(path);
  for (auto _ : state) benchmark::DoNotOptimize(ostrel::directorySizeForFSRef(ref));
  state.counters["entries/s"] = benchmark::Counter(entries, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WalkBushyTree(benchmark::State& state) {
  walk(state, trees().bushy, 20 + 2000 + 20000);
}
BENCHMARK(BM_WalkBushyTree)->Unit(benchmark::kMillisecond);

void BM_WalkWideFolder(benchmark::State& state) {
  walk(state, trees().wide, 20000);
}
BENCHMARK(BM_WalkWideFolder)->Unit(benchmark::kMillisecond);

void BM_WalkDeepChain(benchmark::State& state) {
  walk(state, trees().deep, 2 * 800);
}
BENCHMARK(BM_WalkDeepChain)->Unit(benchmark::kMillisecond);

}  // namespace
