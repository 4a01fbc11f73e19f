// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/AtomicFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "ostrel/core/FileDescriptor.h"
#include "tests/support/StalledWriter.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicFileTest, ReplacesTheFileWithItsModeAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.write("hostconfig", "old\n");
  std::string error;
  ASSERT_TRUE(writeFileAtomically(path, "new contents\n", {.mode = 0640}, &error)) << error;
  EXPECT_EQ(readWholeFile(path), "new contents\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"hostconfig"});
}

TEST(AtomicFileTest, FailureKeepsTheOldFileAndSaysWhy) {
  test::TempDir dir;
  std::string error;
  EXPECT_FALSE(writeFileAtomically(dir.file("missing/folder/file"), "x", {}, &error));
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

  // A folder in the way: the rename fails and the temporary is removed again.
  std::filesystem::create_directories(dir.file("taken/child"));
  EXPECT_FALSE(writeFileAtomically(dir.file("taken"), "x", {}, &error));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("taken")));
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"taken"});
}

TEST(AtomicFileTest, OnlyRegularFilesAndLinksAreReplaced) {
  test::TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string error;
  EXPECT_FALSE(writeFileAtomically(fifo, "x", {}, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"pipe"});

  // A link is replaced by the file itself; what it pointed at is left alone.
  const std::string target = dir.write("target", "kept");
  ASSERT_EQ(::symlink(target.c_str(), dir.file("link").c_str()), 0);
  ASSERT_TRUE(writeFileAtomically(dir.file("link"), "new", {}, &error)) << error;
  EXPECT_EQ(readWholeFile(target), "kept");
  EXPECT_EQ(readWholeFile(dir.file("link")), "new");
}

// A writer holds its temporary locked from its creation to its rename, so a sweep can tell the
// temporary of a writer that is still at work from one whose writer was killed; files that only
// look like temporaries, or are not regular files, are never taken.
TEST(AtomicFileTest, OnlyTemporariesWhoseWriterIsGoneAreRemoved) {
  test::TempDir dir;
  const std::string contents(4096, 'x');
  test::StalledWriter killed([&] { (void)writeFileAtomically(dir.file("killed"), contents); });
  test::StalledWriter live([&] { (void)writeFileAtomically(dir.file("live"), contents); });
  ASSERT_TRUE(killed.stopped());
  ASSERT_TRUE(live.stopped());
  const std::vector<std::string> others{".notes.tmp", ".x.0123ABCD.tmp.old", "x.0123ABCD.tmp"};
  for (const auto& name : others) dir.write(name, "");
  std::filesystem::create_directory(dir.file(".folder.0123ABCD.tmp"));
  const auto temporaries = [&] {
    std::vector<std::string> found;
    for (const auto& name : folderEntries(dir.path())) {
      if (isAtomicWriteTemporary(name)) found.push_back(name.substr(0, name.find('.', 1)));
    }
    return found;
  };
  EXPECT_EQ(temporaries(), (std::vector<std::string>{".folder", ".killed", ".live"}));

  EXPECT_EQ(removeAbandonedTemporaries(dir.path()), 0u);
  killed.kill();
  EXPECT_EQ(removeAbandonedTemporaries(dir.path()), 1u);
  EXPECT_EQ(temporaries(), (std::vector<std::string>{".folder", ".live"}));
  live.kill();
  EXPECT_EQ(removeAbandonedTemporaries(dir.path()), 1u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{".folder"});
  for (const auto& name : others) EXPECT_TRUE(std::filesystem::exists(dir.file(name))) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.file("killed")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("live")));
}

TEST(AtomicFileTest, ReadingAMissingFileNamesIt) {
  std::string error;
  EXPECT_EQ(readWholeFile("/nonexistent/ostrel-file", &error), std::nullopt);
  EXPECT_NE(error.find("/nonexistent/ostrel-file"), std::string::npos);
}

TEST(AtomicFileTest, ReadsADescriptorFromItsOffsetToItsEnd) {
  test::TempDir dir;
  const std::string text(10000, 'r');
  const std::string path = dir.write("sized", "head:" + text);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::lseek(fd.get(), 5, SEEK_SET), 5);
  std::string contents = "left over from before";
  ASSERT_TRUE(readWholeDescriptor(fd.get(), contents));
  EXPECT_EQ(contents, text);

  // The caller's fstat serves, and a file that grew since it was taken is still read to its end.
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  {
    FileDescriptor append(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(append);
    ASSERT_EQ(::write(append.get(), "+tail", 5), 5);
  }
  ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  ASSERT_TRUE(readWholeDescriptor(fd.get(), contents, &st));
  EXPECT_EQ(contents, "head:" + text + "+tail");

  // A write-only descriptor cannot be read: false, with errno set.
  FileDescriptor writeOnly(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writeOnly);
  errno = 0;
  EXPECT_FALSE(readWholeDescriptor(writeOnly.get(), contents));
  EXPECT_EQ(errno, EBADF);
}

TEST(AtomicFileTest, ReadsAPipeThatReportsNoSizeToItsEnd) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  FileDescriptor readEnd(ends[0]);
  // More than a pipe holds, in short writes, so the reader sees many short reads before the end.
  std::string sent;
  for (int i = 0; sent.size() < 300000; ++i) sent += std::to_string(i) + ",";
  std::thread writer([&sent, fd = ends[1]] {
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
      const std::size_t length = std::min<std::size_t>(1000, sent.size() - at);
      if (::write(fd, sent.data() + at, length) != static_cast<ssize_t>(length)) break;
    }
    ::close(fd);
  });
  std::string contents;
  const bool read = readWholeDescriptor(readEnd.get(), contents);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(contents, sent);
}

}  // namespace
}  // namespace ostrel
