// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/ScopedDir.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

// Lists a folder through a directory stream built on the caller's descriptor, then asks the kernel
// which of the two descriptors is still open. Failed opens must give an object that tests false.
TEST(ScopedDirTest, ListsAFolderAndClosesOnlyItsOwnDescriptor) {
  test::TempDir dir;
  dir.write("one", "1");
  dir.write("two", "2");
  FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  int streamFd = -1;
  std::vector<std::string> names;
  {
    ScopedDir stream = ScopedDir::duplicating(folder.get());
    ASSERT_TRUE(stream);
    // Saved now, because the stream is gone by the time fcntl checks this number.
    streamFd = ::dirfd(stream.get());
    EXPECT_NE(streamFd, folder.get());
    while (const dirent* entry = stream.next()) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
  }
  // readdir promises no order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // The stream's duplicate is closed with it; the caller's descriptor stays open.
  EXPECT_EQ(::fcntl(streamFd, F_GETFD), -1);
  EXPECT_NE(::fcntl(folder.get(), F_GETFD), -1);

  // Cleared first, so that ENOENT can only come from the failed open.
  errno = 0;
  const ScopedDir missing = ScopedDir::open(dir.file("missing").c_str());
  EXPECT_FALSE(missing);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(ScopedDir::duplicating(-1));
}

}  // namespace
}  // namespace ostrel
