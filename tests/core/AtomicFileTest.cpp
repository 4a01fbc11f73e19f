#include "ostrel/core/AtomicFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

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

}  // namespace
}  // namespace ostrel
