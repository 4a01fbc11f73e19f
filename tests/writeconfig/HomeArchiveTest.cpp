// SPDX-License-Identifier: LGPL-2.1-or-later
// The archive of a home folder, written in-process and read back with tar(1), the peer that
// must be able to read it.

#include "tools/writeconfig/HomeArchive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolRun.h"

namespace ostrel::writeconfig {
namespace {

namespace fs = std::filesystem;

// Packs a small home folder with writeHomeArchive and lets tar unpack and list the result, so the
// format is judged by an independent reader. The fixture builds a temporary root with a home, an
// archive folder and a file outside the home, and hands the writer a descriptor of that root;
// archive and source paths are resolved below it. The tests cover a good archive, refused paths,
// and a writer killed in the middle of its work.
class HomeArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.file("home/bob/Documents"));
    fs::create_directories(root_.file("var/archives"));
    root_.write("home/bob/Documents/note.txt", "hello from bob\n");
    root_.write("outside-secret", "root's own file\n");
    rootFd_.reset(::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(rootFd_);
  }
  // Owner and group are the test's own IDs, so the helper asks for no change of ownership that
  // would need root. The writer gets a real string for its error even when the caller passes none.
  bool archive(const std::string& archivePath, const std::string& source, std::string* error = nullptr) {
    HomeArchiveOptions options;
    options.owner = ::geteuid();
    options.group = ::getegid();
    std::string ignored;
    return writeHomeArchive(rootFd_.get(), archivePath, source, options, error ? error : &ignored);
  }
  // The iterator leaves out . and .. but does report other names with a leading dot, so forgotten
  // temporaries show up. Its order is unspecified, which is why callers compare with lists of at
  // most one name.
  std::vector<std::string> folderNames(const std::string& relative) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.file(relative))) names.push_back(entry.path().filename());
    return names;
  }

  test::TempDir root_;
  FileDescriptor rootFd_;
};

TEST_F(HomeArchiveTest, TarReadsBackTheHomeWithLinksAndSpecialFilesAsEntriesAndNothingFromOutside) {
  ASSERT_EQ(::symlink("/outside-secret", root_.file("home/bob/absolute-link").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside-secret", root_.file("home/bob/relative-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(root_.file("home/bob/pipe").c_str(), 0600), 0);
  std::string big(3 * 1024 * 1024, 'x');
  // Puts a letter at the start of each 4096-byte block, so neighbouring blocks differ and a lost
  // or swapped one breaks the comparison. At 4096 the remainder by 26 is 14, an o; at 8192 it is
  // 2, a c.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  root_.write("home/bob/big.bin", big);

  ASSERT_TRUE(archive("/var/archives/bob.tar.gz", "/home/bob"));
  const std::string archivePath = root_.file("var/archives/bob.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(archivePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folderNames("var/archives"), std::vector<std::string>{"bob.tar.gz"}) << "no temporary left";

  const test::TempDir out;
  const test::ToolRun extract = test::run({"/usr/bin/tar", "-xzf", archivePath, "-C", out.path()});
  ASSERT_EQ(extract.exitCode, 0) << extract.output;
  EXPECT_EQ(readWholeFile(out.file("bob/Documents/note.txt")).value_or(""), "hello from bob\n");
  EXPECT_EQ(readWholeFile(out.file("bob/big.bin")).value_or(""), big);
  EXPECT_TRUE(fs::is_symlink(out.file("bob/absolute-link")));
  EXPECT_EQ(fs::read_symlink(out.file("bob/absolute-link")), "/outside-secret");
  EXPECT_EQ(fs::read_symlink(out.file("bob/relative-link")), "../../outside-secret");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out.file("bob/pipe"))));
  const test::ToolRun list = test::run({"/usr/bin/tar", "-tzf", archivePath});
  // The listing has names only, without link targets, so this text before a line feed would mean
  // that the outside file became an entry of its own.
  EXPECT_EQ(list.output.find("outside-secret\n"), std::string::npos) << list.output;
  EXPECT_EQ(list.output.find("root's own file"), std::string::npos);
}

TEST_F(HomeArchiveTest, PathsThatLeaveTheRootOrCrossALinkAndTakenNamesAreRefused) {
  fs::create_directories(root_.file("elsewhere"));
  ASSERT_EQ(::symlink("/home/bob", root_.file("home/swapped").c_str()), 0);
  ASSERT_EQ(::symlink("/elsewhere", root_.file("var/linked").c_str()), 0);
  root_.write("var/archives/taken.tar.gz", "an older archive");
  struct Case {
    const char* archive;
    const char* source;
  };
  const Case cases[] = {
      {"/var/archives/a.tar.gz", "/home/../../etc"},               // leaves the root
      {"/var/archives/a.tar.gz", "/home/swapped"},                 // the home swapped for a link
      {"/var/archives/a.tar.gz", "/home/bob/Documents/note.txt"},  // not a folder
      {"/var/linked/a.tar.gz", "/home/bob"},                       // the archive's folder is a link
      {"/var/../../tmp/a.tar.gz", "/home/bob"},                    // the archive leaves the root
      {"/var/archives/taken.tar.gz", "/home/bob"},                 // never over an existing file
      {"/var/archives/..", "/home/bob"},
  };
  // Each refusal must also give a reason, since the error string starts out empty for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + " <- " + c.source);
    std::string error;
    EXPECT_FALSE(archive(c.archive, c.source, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_EQ(readWholeFile(root_.file("var/archives/taken.tar.gz")).value_or(""), "an older archive");
  // A single name also shows that the refused attempts left no temporaries beside the older
  // archive.
  EXPECT_EQ(folderNames("var/archives"), std::vector<std::string>{"taken.tar.gz"});
  EXPECT_TRUE(folderNames("elsewhere").empty());
}

// A writer killed halfway leaves its temporary and nothing under the final name; the next archive
// written in that folder sweeps the temporary away.
TEST_F(HomeArchiveTest, AWriterKilledHalfwayLeavesNoArchiveAndTheNextRunSweepsItsTemporary) {
  root_.write("home/bob/large.bin", std::string(16 * 1024 * 1024, 'z'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HomeArchiveOptions options;
    options.owner = ::geteuid();
    options.group = ::getegid();
    // The signal is raised inside the writer's own progress call, while the archive is unfinished.
    // SIGKILL cannot be caught, so no cleanup code gets to run. Were the callback never called,
    // the child would exit normally and the check on its status would fail.
    options.progress = [](std::uint64_t) { ::raise(SIGKILL); };
    std::string error;
    (void)writeHomeArchive(rootFd_.get(), "/var/archives/bob.tar.gz", "/home/bob", options, &error);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was to die inside the archive";
  const std::vector<std::string> left = folderNames("var/archives");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(isAtomicWriteTemporary(left[0])) << left[0];
  // The temporary's name is a dot, the final name and another dot, then a varying rest.
  EXPECT_TRUE(left[0].starts_with(".bob.tar.gz.")) << left[0];

  // The new archive has a different name on purpose: the sweep must cover temporaries of other
  // archives in the folder, not just its own.
  ASSERT_TRUE(archive("/var/archives/other.tar.gz", "/home/bob"));
  EXPECT_EQ(folderNames("var/archives"), std::vector<std::string>{"other.tar.gz"});
}

}  // namespace
}  // namespace ostrel::writeconfig
