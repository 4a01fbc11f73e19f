// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/FSUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The start of the line a failure with errno `status` logs; the line number follows it.
std::string errorLine(int status) {
  return "### Error:" + std::to_string(status) + " File:FSUtilities Line:";
}

void makeFolder(const std::string& path) {
  std::filesystem::create_directories(path);
}

int openDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// "~" must expand to the test's own folder, not the real home.
void useHome(const std::string& home) {
  ::unsetenv("OSTREL_ROOT");
  ::setenv("HOME", home.c_str(), 1);
}

TEST(FSUtilitiesTest, PathFunctionsMeasureWhatTheyApplyToAndGiveZeroSilentlyOtherwise) {
  test::TempDir dir;
  useHome(dir.path());
  dir.write("folder/a", std::string(1000, 'a'));
  dir.write("folder/sub/b", std::string(234, 'b'));
  const std::string file = dir.write("file", std::string(4321, 'f'));
  std::filesystem::create_symlink(file, dir.file("link-to-file"));
  std::filesystem::create_symlink(dir.file("folder"), dir.file("link-to-folder"));
  struct stat fileStat {};
  ASSERT_EQ(::stat(file.c_str(), &fileStat), 0);
  const std::uint64_t allocated = static_cast<std::uint64_t>(fileStat.st_blocks) * 512;

  struct Case {
    const char* name;
    std::uint64_t (*function)(const std::string&);
    std::string path;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"logical size of a file", fileLogicalSizeAtPath, file, 4321},
      {"logical size through ~", fileLogicalSizeAtPath, "~/file", 4321},
      {"logical size follows a final link", fileLogicalSizeAtPath, dir.file("link-to-file"), 4321},
      {"logical size of a folder", fileLogicalSizeAtPath, dir.file("folder"), 0},
      {"physical size of a file", filePhysicalSizeAtPath, file, allocated},
      {"physical size through ~", filePhysicalSizeAtPath, "~/file", allocated},
      {"physical size of a folder", filePhysicalSizeAtPath, dir.file("folder"), 0},
      {"folder size of a folder", directorySizeAtPath, dir.file("folder"), 1234},
      {"folder size through ~", directorySizeAtPath, "~/folder", 1234},
      {"folder size follows a final link", directorySizeAtPath, dir.file("link-to-folder"), 1234},
      {"folder size of a file", directorySizeAtPath, file, 0},
      {"folder size of a link to a file", directorySizeAtPath, dir.file("link-to-file"), 0},
  };
  ASSERT_GT(allocated, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.function(c.path), c.expected);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(FSUtilitiesTest, FailuresGiveZeroAndLogOneLineWithTheErrno) {
  test::TempDir dir;
  const std::string missing = dir.file("missing");
  const std::string file = dir.write("file", "12345");
  const FSRef fileRef = FSRef::fromPath(file);
  ASSERT_TRUE(fileRef.isValid());

  struct Case {
    const char* name;
    std::function<std::uint64_t()> call;
    int status;
  };
  const Case cases[] = {
      {"free space, missing path", [&] { return freeSpaceAtPath(missing); }, ENOENT},
      // Not the current folder, which is what the standard form of "" would name.
      {"free space, empty path", [] { return freeSpaceAtPath(""); }, ENOENT},
      {"logical size, missing path", [&] { return fileLogicalSizeAtPath(missing); }, ENOENT},
      {"physical size, missing path", [&] { return filePhysicalSizeAtPath(missing); }, ENOENT},
      {"folder size, missing path", [&] { return directorySizeAtPath(missing); }, ENOENT},
      {"folder size, path through a file", [&] { return directorySizeAtPath(file + "/x"); }, ENOTDIR},
      {"logical size, empty reference", [] { return fileLogicalSizeAtFSRef(FSRef()); }, EBADF},
      {"physical size, empty reference", [] { return filePhysicalSizeAtFSRef(FSRef()); }, EBADF},
      {"folder size, empty reference", [] { return directorySizeForFSRef(FSRef()); }, EBADF},
      {"folder size, reference to a file", [&] { return directorySizeForFSRef(fileRef); }, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(c.call(), 0u);
    EXPECT_THAT(log.lines(), ElementsAre(StartsWith(errorLine(c.status))));
  }
  // The same reference measures fine: the failures above are about the arguments.
  EXPECT_EQ(fileLogicalSizeAtFSRef(fileRef), 5u);
}

TEST(FSUtilitiesTest, FoldersAreReadInBatchesOfFiveHundredAndCountedInFull) {
  struct Case {
    int files;
    int folders;  // sub-folders, one file each: walking them between batches must lose no entry
    std::uint64_t batches;
  };
  for (const Case c : {Case{499, 0, 1}, Case{501, 0, 2}, Case{1100, 100, 3 + 100}}) {
    SCOPED_TRACE(std::to_string(c.files) + " files, " + std::to_string(c.folders) + " folders");
    test::TempDir dir;
    std::uint64_t expected = 0;
    for (int i = 0; i < c.files + c.folders; ++i) {
      const std::size_t size = static_cast<std::size_t>(i % 13);
      dir.write(i < c.files ? "f" + std::to_string(i) : "d" + std::to_string(i) + "/f", std::string(size, 'x'));
      expected += size;
    }
    LogCapture log;
    DirectoryWalkProgress progress;
    DirectoryWalkOptions options;
    options.progress = &progress;
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), expected);
    EXPECT_EQ(progress.batches.load(), c.batches);
    EXPECT_EQ(progress.files.load(), static_cast<std::uint64_t>(c.files + c.folders));
    EXPECT_EQ(progress.bytes.load(), expected);
    EXPECT_EQ(directorySizeAtPath(dir.path()), expected);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(FSUtilitiesTest, FoldersAddNothingOfTheirOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
    std::uint64_t opened;
  };
  const Case cases[] = {
      {"empty folder", {}, 1},
      {"only empty sub-folders", {"a/b/c", "a/d", "e"}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const auto& folder : c.folders) makeFolder(dir.file(folder));
    LogCapture log;
    DirectoryWalkProgress progress;
    DirectoryWalkOptions options;
    options.progress = &progress;
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), 0u);
    EXPECT_EQ(progress.folders.load(), c.opened);
    EXPECT_EQ(directorySizeAtPath(dir.path()), 0u);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

TEST(FSUtilitiesTest, NestedTotalsCountEveryFileOnceAndLinksByTheirOwnSize) {
  test::TempDir dir;
  const std::string big = dir.write("outside/big", std::string(100000, 'b'));
  dir.write("top/one", std::string(1, '1'));
  dir.write("top/a/two", std::string(20, '2'));
  dir.write("top/a/b/three", std::string(300, '3'));
  dir.write("top/a/b/c/d/four", std::string(4000, '4'));
  dir.write("top/e/empty", "");
  makeFolder(dir.file("top/a/b/c/empty-folder"));
  // Links inside the tree are not followed: each counts the length of its target text.
  std::filesystem::create_symlink(big, dir.file("top/a/link-to-file"));
  std::filesystem::create_symlink(dir.file("outside"), dir.file("top/e/link-to-folder"));
  const std::uint64_t links = big.size() + dir.file("outside").size();

  struct Case {
    const char* path;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"top", 1 + 20 + 300 + 4000 + links},
      {"top/a", 20 + 300 + 4000 + big.size()},
      {"top/a/b", 300 + 4000},
      {"top/a/b/c", 4000},
      {"top/e", dir.file("outside").size()},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(directorySizeAtPath(dir.file(c.path)), c.expected);
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(FSUtilitiesTest, AFailedBatchEndsItsFolderAndKeepsWhatWasCountedBefore) {
  test::TempDir dir;
  dir.write("a.txt", std::string(10, 'a'));
  for (int i = 0; i < 700; ++i) dir.write("big/f" + std::to_string(i), "x");
  dir.write("other/b.txt", std::string(100, 'b'));

  struct Case {
    const char* name;
    const char* folder;  // the folder whose batch fails ("" for the top one), or null
    std::uint64_t batch;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"no failure", nullptr, 0, 10 + 700 + 100},
      {"first batch of the top folder: nothing below it is walked", "", 0, 0},
      {"second batch of a large folder: its first 500 files count", "big", 1, 10 + 500 + 100},
      {"first batch of a large folder", "big", 0, 10 + 100},
      {"only batch of a small folder", "other", 0, 10 + 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DirectoryWalkProgress progress;
    DirectoryWalkOptions options;
    options.progress = &progress;
    options.batchFault = [&c](std::string_view folder, std::uint64_t batch) {
      return c.folder != nullptr && folder == c.folder && batch == c.batch ? EIO : 0;
    };
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), c.expected);
    if (c.folder == nullptr) {
      EXPECT_THAT(log.lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.lines(), ElementsAre(StartsWith(errorLine(EIO))));
    }
    EXPECT_EQ(progress.failures.load(), c.folder == nullptr ? 0u : 1u);
  }
}

// A walk lists a batch of entries before it reads their sizes, and the whole batch before it opens
// the sub-folders in it; the fault hook removes entries in between.
TEST(FSUtilitiesTest, EntriesRemovedDuringAWalkAreLeftOutAndOnlyARemovedSubFolderLogs) {
  test::TempDir dir;
  for (int i = 0; i < 600; ++i) dir.write("files/f" + std::to_string(i), "x");
  dir.write("a/seven", std::string(7, 'a'));
  dir.write("b/seven", std::string(7, 'b'));
  std::string walkedFirst;
  DirectoryWalkOptions options;
  options.batchFault = [&](std::string_view folder, std::uint64_t batch) {
    std::error_code error;
    if (folder == "files" && batch == 1) {
      // The first 500 files are counted; the rest of the listing names files that are gone.
      for (int i = 0; i < 600; ++i) std::filesystem::remove(dir.file("files/f" + std::to_string(i)), error);
    } else if ((folder == "a" || folder == "b") && walkedFirst.empty()) {
      walkedFirst = folder;
      std::filesystem::remove_all(dir.file(folder == "a" ? "b" : "a"), error);
    }
    return 0;
  };
  LogCapture log;
  EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), 500u + 7u);
  EXPECT_FALSE(walkedFirst.empty());
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith(errorLine(ENOENT))));
}

// Permissions do not bite root, so the walk runs in a child that drops to "nobody" when the suite
// runs as root.
TEST(FSUtilitiesTest, AnUnreadableSubFolderLogsOnceAndTheRestIsCounted) {
  struct Case {
    const char* name;
    mode_t mode;
  };
  const Case cases[] = {
      {"no permissions: the folder cannot be opened", 0},
      {"read but no search: its entries cannot be read", 0444},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    dir.write("a.txt", std::string(10, 'a'));
    dir.write("readable/b.txt", std::string(200, 'b'));
    dir.write("locked/c.txt", std::string(3000, 'c'));
    dir.write("locked/sub/d.txt", std::string(40000, 'd'));
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), c.mode), 0);

    const auto run = test::runUnprivileged([&] {
      LogCapture log;
      std::string report = std::to_string(directorySizeAtPath(dir.path())) + "\n";
      for (const auto& line : log.lines()) report += line + "\n";
      return report;
    });
    ::chmod(dir.file("locked").c_str(), 0755);
    if (!run.dropped) GTEST_SKIP() << "cannot drop root privileges here";
    ASSERT_TRUE(run.exited);
    const std::string& report = run.report;

    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(report.substr(at, end - at));
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "210");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()), ElementsAre(StartsWith(errorLine(EACCES))));
  }
}

TEST(FSUtilitiesTest, PhysicalSizeIsTheAllocatedSpace) {
  test::TempDir dir;
  const std::string dense = dir.write("dense", std::string(10000, 'd'));
  const std::string sparse = dir.file("sparse");
  {
    FileDescriptor fd(::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "z", 1, (64 << 20) - 1), 1);
  }
  const std::uint64_t denseLogical = fileLogicalSizeAtPath(dense);
  const std::uint64_t densePhysical = filePhysicalSizeAtPath(dense);
  EXPECT_EQ(denseLogical, 10000u);
  EXPECT_GE(densePhysical, denseLogical);
  const std::uint64_t sparseLogical = fileLogicalSizeAtFSRef(FSRef::fromPath(sparse));
  const std::uint64_t sparsePhysical = filePhysicalSizeAtFSRef(FSRef::fromPath(sparse));
  EXPECT_EQ(sparseLogical, std::uint64_t{64} << 20);
  EXPECT_GT(sparsePhysical, 0u);
  EXPECT_LT(sparsePhysical, sparseLogical);
}

TEST(FSUtilitiesTest, FreeSpaceTakesThePathInStandardForm) {
  test::TempDir dir;
  useHome(dir.path());
  makeFolder(dir.file("sub"));
  auto available = [](const std::string& folder) {
    struct statvfs volume {};
    EXPECT_EQ(::statvfs(folder.c_str(), &volume), 0);
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  };
  struct Case {
    const char* path;
    std::string sameVolumeAs;
  };
  // ".." is taken away before the path is used, so it may follow a folder that does not exist.
  const Case cases[] = {
      {"~", dir.path()},
      {"~/sub/..", dir.path()},
      {"~/missing/../sub", dir.file("sub")},
      {"~//sub/./", dir.file("sub")},
      {"/..", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    // Other processes write to the same volumes, and a block taken and given back during the call
    // leaves the readings before and after it equal: retry until the call agrees with readings
    // taken just before and just after it. A figure of another volume or in other units never does.
    std::uint64_t before = 0;
    std::uint64_t result = 0;
    std::uint64_t after = 0;
    int attempts = 0;
    do {
      before = available(c.sameVolumeAs);
      result = freeSpaceAtPath(c.path);
      after = available(c.sameVolumeAs);
    } while (++attempts < 1000 && (before != after || result != before));
    SCOPED_TRACE(std::to_string(attempts) + " attempts");
    EXPECT_EQ(before, after) << "free space never held still";
    EXPECT_GT(result, 0u);
    EXPECT_EQ(result, before);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// Makes `depth` nested folders named <prefix>1, <prefix>2, ... below `top` (made if missing),
// without ever holding more than two descriptors or building a long path; returns the descriptor
// of the deepest.
FileDescriptor makeChain(const std::string& top, int depth, const std::string& prefix = "d") {
  makeFolder(top);
  FileDescriptor fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 1; fd && i <= depth; ++i) {
    const std::string name = prefix + std::to_string(i);
    if (::mkdirat(fd.get(), name.c_str(), 0755) != 0) return FileDescriptor();
    fd.reset(::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return fd;
}

void writeAt(int folder, const char* name, std::size_t size) {
  FileDescriptor fd(::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(fd.get(), std::string(size, 'x').data(), size), static_cast<ssize_t>(size));
}

// Removes a chain made by makeChain from the bottom up; a recursive remover would need a path or a
// descriptor per level.
void removeChain(FileDescriptor bottom, int depth) {
  FileDescriptor fd = std::move(bottom);
  for (int i = depth; fd && i >= 1; --i) {
    if (DIR* entries = ::fdopendir(::dup(fd.get()))) {
      while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_type != DT_DIR) ::unlinkat(fd.get(), entry->d_name, 0);
      }
      ::closedir(entries);
    }
    FileDescriptor parent(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) ::unlinkat(parent.get(), ("d" + std::to_string(i)).c_str(), AT_REMOVEDIR);
    fd = std::move(parent);
  }
}

TEST(FSUtilitiesTest, AVeryDeepTreeIsWalkedWithAFewDescriptors) {
  constexpr int kDepth = 10000;
  test::TempDir dir;
  FileDescriptor bottom = makeChain(dir.path(), kDepth);
  ASSERT_TRUE(bottom);
  writeAt(bottom.get(), "deepest", 7);
  FileDescriptor top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileDescriptor d1(::openat(top.get(), "d1", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d1);
  writeAt(d1.get(), "shallow", 30);
  d1.reset();
  top.reset();

  const int descriptorsBefore = openDescriptorCount();
  // A walk that kept a descriptor per level would run out of them.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = static_cast<rlim_t>(descriptorsBefore + 100);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  LogCapture log;
  DirectoryWalkProgress progress;
  DirectoryWalkOptions options;
  options.progress = &progress;
  EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), 37u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(progress.folders.load(), kDepth + 1u);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  removeChain(std::move(bottom), kDepth);
}

// Deep in a walk the upper folders have given up their descriptors and are reopened on the way
// back. A folder that no longer holds the sub-folder the walk came back from is noticed there.
TEST(FSUtilitiesTest, AFolderMovedAwayDuringAWalkIsNoticedOnTheWayBack) {
  test::TempDir dir;
  // a holds two chains, x1/x2/.../x60 and y1/.../y60, each with a file at the bottom. Whichever
  // is walked first is moved from a to the top while the walk is at its bottom, so on the way back
  // ".." leads to the top instead of a: a must not be taken to be the top, whose "x1" and "y1" are
  // decoys, and a's other chain is left out with a line.
  dir.write("x1/decoy", std::string(5000, 'x'));
  dir.write("y1/decoy", std::string(5000, 'y'));
  for (const char* prefix : {"x", "y"}) {
    FileDescriptor bottom = makeChain(dir.file("a"), 60, prefix);
    ASSERT_TRUE(bottom);
    writeAt(bottom.get(), "deepest", 1000);
  }
  bool moved = false;
  LogCapture log;
  DirectoryWalkOptions options;
  options.batchFault = [&](std::string_view folder, std::uint64_t batch) {
    if (!moved && batch == 0 && (folder == "x60" || folder == "y60")) {
      moved = true;
      const std::string chain = std::string(folder.substr(0, 1)) + "1";
      EXPECT_EQ(::rename(dir.file("a/" + chain).c_str(), dir.file("moved").c_str()), 0);
    }
    return 0;
  };
  EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), 5000u + 5000u + 1000u);
  EXPECT_TRUE(moved);
  EXPECT_THAT(log.lines(), ElementsAre(StartsWith(errorLine(ENOENT))));
}

// What a walk of `folder` must report, found independently with std::filesystem (which does not
// follow links and visits a file once per hard link).
struct Reference {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 1;  // the top one
  std::uint64_t batches = 0;
};

Reference referenceWalk(const std::string& folder) {
  Reference reference;
  std::vector<std::filesystem::path> folders{folder};
  while (!folders.empty()) {
    const std::filesystem::path current = folders.back();
    folders.pop_back();
    std::uint64_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(current)) {
      ++entries;
      if (entry.symlink_status().type() == std::filesystem::file_type::directory) {
        ++reference.folders;
        folders.push_back(entry.path());
        continue;
      }
      struct stat st {};
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0) << entry.path();
      reference.bytes += static_cast<std::uint64_t>(st.st_size);
      ++reference.files;
    }
    // A batch takes up to 500 entries and only a short one shows the end was reached.
    reference.batches += entries / kDirectoryBatchSize + 1;
  }
  return reference;
}

// A tree wide enough that a walk starts its workers: 24 x 100 small folders, a chain 100 deep
// (deeper than a worker keeps descriptors for), three folders of 600 one-byte files read in two
// batches, two "gone" folders with sub-folders, a hard link and links to a file and a folder.
// Returns the path of the chain's 90th folder.
std::string makeWideAndDeepTree(const test::TempDir& dir) {
  for (int a = 0; a < 24; ++a) {
    for (int b = 0; b < 100; ++b) {
      const std::string folder = "a" + std::to_string(a) + "/b" + std::to_string(b) + "/";
      for (int f = 0; f < 3; ++f) {
        dir.write(folder + "f" + std::to_string(f),
                  std::string(static_cast<std::size_t>((a * 7 + b * 3 + f) % 900), 'x'));
      }
    }
  }
  for (const char* big : {"a2/b2/big", "a14/b70/big", "a23/b99/big"}) {
    for (int f = 0; f < 600; ++f) dir.write(std::string(big) + "/f" + std::to_string(f), "x");
  }
  for (const char* gone : {"a4/b4/gone", "a18/b30/gone"}) {
    dir.write(std::string(gone) + "/y", std::string(10, 'y'));
    dir.write(std::string(gone) + "/sub/x", std::string(1000, 'x'));
    dir.write(std::string(gone) + "/sub/deeper/z", std::string(77, 'z'));
  }
  std::filesystem::create_hard_link(dir.file("a3/b5/f2"), dir.file("a7/b9/hard"));
  std::filesystem::create_symlink(dir.file("a3/b5/f2"), dir.file("a9/b1/link-to-file"));
  std::filesystem::create_symlink(dir.file("a0"), dir.file("a5/b5/link-to-folder"));
  FileDescriptor bottom = makeChain(dir.file("a12/b50"), 100);
  EXPECT_TRUE(bottom);
  writeAt(bottom.get(), "deepest", 4321);
  std::string d90 = dir.file("a12/b50");
  for (int i = 1; i <= 90; ++i) d90 += "/d" + std::to_string(i);
  return d90;
}

// Tells whether a walk's batches were read on more than the calling thread. Once the calling
// thread has read more batches than a walk needs before it starts workers, it waits (at most ten
// seconds) for another thread to read one, so that on a loaded machine the workers are not left
// unscheduled until the calling thread has done everything alone.
class BatchThreads {
 public:
  void saw() {
    if (others_.load()) return;
    std::unique_lock lock(mutex_);
    if (std::this_thread::get_id() != caller_) {
      others_ = true;
      wake_.notify_all();
    } else if (++callerBatches_ == 600) {
      wake_.wait_for(lock, std::chrono::seconds(10), [this] { return others_.load(); });
    }
  }
  [[nodiscard]] bool sawOthers() const { return others_.load(); }

 private:
  const std::thread::id caller_ = std::this_thread::get_id();
  std::atomic<bool> others_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  int callerBatches_ = 0;
};

TEST(FSUtilitiesTest, AWalkSharedWithWorkersCountsWhatOneThreadWould) {
  test::TempDir dir;
  makeWideAndDeepTree(dir);
  const Reference reference = referenceWalk(dir.path());
  ASSERT_GT(reference.folders, 2500u);
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    LogCapture log;
    BatchThreads threads;
    DirectoryWalkProgress progress;
    DirectoryWalkOptions options;
    options.progress = &progress;
    options.batchFault = [&threads](std::string_view, std::uint64_t) {
      threads.saw();
      return 0;
    };
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), reference.bytes);
    EXPECT_EQ(progress.bytes.load(), reference.bytes);
    EXPECT_EQ(progress.files.load(), reference.files);
    EXPECT_EQ(progress.folders.load(), reference.folders);
    EXPECT_EQ(progress.batches.load(), reference.batches);
    EXPECT_EQ(progress.failures.load(), 0u);
    EXPECT_THAT(log.lines(), IsEmpty());
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_TRUE(threads.sawOthers());
    }
  }
  EXPECT_EQ(directorySizeAtPath(dir.path()), reference.bytes);
}

TEST(FSUtilitiesTest, AWalkUsesNoMoreThreadsThanItIsGiven) {
  test::TempDir dir;
  makeWideAndDeepTree(dir);
  const std::uint64_t all = referenceWalk(dir.path()).bytes;
  for (const unsigned threads : {1u, 2u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::mutex mutex;
    std::set<std::thread::id> readers;
    DirectoryWalkOptions options;
    options.threads = threads;
    options.batchFault = [&](std::string_view, std::uint64_t) {
      std::lock_guard lock(mutex);
      readers.insert(std::this_thread::get_id());
      return 0;
    };
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), all);
    EXPECT_GE(readers.size(), 1u);
    EXPECT_LE(readers.size(), threads);
    if (threads == 1) {
      EXPECT_EQ(readers.count(std::this_thread::get_id()), 1u);
    }
  }
}

TEST(FSUtilitiesTest, AFailedBatchInASharedWalkEndsOnlyItsFolderAndLogsOnce) {
  test::TempDir dir;
  const std::string d90 = makeWideAndDeepTree(dir);
  const std::uint64_t all = referenceWalk(dir.path()).bytes;
  const std::uint64_t gone =
      referenceWalk(dir.file("a4/b4/gone")).bytes + referenceWalk(dir.file("a18/b30/gone")).bytes;

  struct Case {
    const char* name;
    const char* folder;
    std::uint64_t batch;
    std::uint64_t lost;
    std::uint64_t failures;
  };
  const Case cases[] = {
      {"second batch of each 600-file folder: 100 files each are lost", "big", 1, 3 * 100, 3},
      {"first batch of folders with sub-folders: nothing below them counts", "gone", 0, gone, 2},
      {"a folder deep in the chain, below upper levels that gave up their descriptors", "d90", 0,
       referenceWalk(d90).bytes, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    BatchThreads threads;
    DirectoryWalkProgress progress;
    DirectoryWalkOptions options;
    options.progress = &progress;
    options.batchFault = [&c, &threads](std::string_view folder, std::uint64_t batch) {
      threads.saw();
      return folder == c.folder && batch == c.batch ? EIO : 0;
    };
    EXPECT_EQ(directorySizeForFSRef(FSRef::fromPath(dir.path()), options), all - c.lost);
    EXPECT_EQ(progress.bytes.load(), all - c.lost);
    EXPECT_EQ(progress.failures.load(), c.failures);
    EXPECT_EQ(log.lines().size(), c.failures);
    for (const auto& line : log.lines()) EXPECT_THAT(line, StartsWith(errorLine(EIO)));
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_TRUE(threads.sawOthers());
    }
  }
}

}  // namespace
}  // namespace ostrel
