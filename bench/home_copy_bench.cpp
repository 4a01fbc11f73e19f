// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's home creation in-process on an embedded root of its own: 200 homes from one user
// template of 40 entries (files of a few KB, folders, links), as a new account's home is made.
// Reports homes per second; compare with `useradd --prefix <root> -m` on the same template
// (the account-creation comparison under compare/ runs both end to end).

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/writeconfig/HomeFolders.h"

namespace {

namespace fs = std::filesystem;

std::string makeRoot() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/ostrel-home-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  fs::create_directories(pattern + "/etc/skel");
  fs::create_directories(pattern + "/home");
  std::ofstream(pattern + "/etc/login.defs") << "UMASK 022\nHOME_MODE 0700\n";
  for (int folder = 0; folder < 4; ++folder) {
    const std::string dir = pattern + "/etc/skel/folder" + std::to_string(folder);
    fs::create_directories(dir);
    for (int file = 0; file < 8; ++file) {
      std::ofstream(dir + "/file" + std::to_string(file)) << std::string(4096, 'x');
    }
  }
  for (const char* name : {".bashrc", ".profile", ".bash_logout"}) {
    std::ofstream(pattern + "/etc/skel/" + name) << std::string(1024, '#');
  }
  fs::create_symlink("folder0/file0", pattern + "/etc/skel/link");
  return pattern;
}

void BM_CreateHomesFromTheTemplate(benchmark::State& state) {
  const std::string root = makeRoot();
  ::setenv("OSTREL_ROOT", root.c_str(), 1);
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next % 200 == 0) {
      fs::remove_all(root + "/home");
      fs::create_directories(root + "/home");
    }
    const std::string name = "user" + std::to_string(next % 200);
    ++next;
    state.ResumeTiming();
    ostrel::writeconfig::RootFiles files;
    std::string error;
    const bool made = ostrel::writeconfig::createHome(
        files, {"/Users/" + name, static_cast<uid_t>(::geteuid()), static_cast<gid_t>(::getegid()), "English"}, &error);
    if (!made) state.SkipWithError(error.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(root);
}
BENCHMARK(BM_CreateHomesFromTheTemplate)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace
