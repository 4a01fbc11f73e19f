// SPDX-License-Identifier: LGPL-2.1-or-later
// The tool's home creation in-process, where a hook can swap the home under it at the one moment
// between making the folder and filling it.

#include "tools/writeconfig/HomeFolders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/SandboxRoot.h"
#include "tests/support/TempDir.h"

namespace ostrel::writeconfig {
namespace {

namespace fs = std::filesystem;

TEST(HomeFoldersTest, AHomeSwappedForALinkWhileItIsFilledIsNotGivenAwayAndNothingOutsideChanges) {
  test::SandboxRoot machine;
  test::TempDir outside;
  machine.write("/etc/skel/.profile", "profile");
  machine.write("/etc/skel/Documents/note", "note");
  fs::create_directories(machine.root() + "/home");
  RootFiles files;
  ASSERT_TRUE(files.valid()) << files.error();
  const std::string home = machine.root() + "/home/ann";
  bool swapped = false;
  std::string error;
  const bool made = createHome(files, {"/Users/ann", 4321, 100, "English"}, &error, [&] {
    fs::rename(home, home + ".aside");
    fs::create_directory_symlink(outside.path(), home);
    swapped = true;
  });
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(made);
  EXPECT_NE(error.find("replaced while it was filled"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_empty(outside.path())) << "the copy followed the link";
  EXPECT_TRUE(fs::is_symlink(home)) << "what took the home's place is left alone";
  // The folder moved aside was filled through its descriptor but never given to the account.
  struct stat aside {};
  ASSERT_EQ(::stat((home + ".aside").c_str(), &aside), 0);
  EXPECT_EQ(aside.st_uid, ::geteuid());
  EXPECT_EQ(aside.st_mode & 07777, 0700u);
}

TEST(HomeFoldersTest, TheHomeModeComesFromLoginDefinitionsAsUseraddReadsThem) {
  test::SandboxRoot machine;
  const struct {
    const char* file;
    mode_t mode;
  } cases[] = {
      {"UMASK 022\nHOME_MODE 0700\n", 0700},
      {"UMASK 027\n", 0750},
      {"#HOME_MODE 0700\nUMASK\t\t077\n", 0700},
      {"", 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    machine.write("/etc/login.defs", c.file);
    RootFiles files;
    EXPECT_EQ(homeFolderMode(files), c.mode);
  }
}

}  // namespace
}  // namespace ostrel::writeconfig
