// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ostrel/platform/Random.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel::platform {
namespace {

// Checks how names of places are turned into paths on this machine, and the random values tested
// beside them. linuxPath maps a path through a table of rows, and systemPath puts the current root
// in front of the result. The home, tilde, resource and data functions depend on the environment,
// the root or the current user. Environment variables are shared by the whole process, so the
// tests set or clear those they rely on before they look. What must stay unchanged is tested too:
// relative paths, paths without a row, and paths already mapped.
TEST(PathsTest, SystemPathsResolveUnderTheEmbeddedRoot) {
  ::unsetenv("OSTREL_ROOT");
  // Without a root the mapping still applies: /etc/hostconfig moves under /etc/ostrel, and
  // /run/ostrel, which has no row, stays.
  EXPECT_EQ(systemRoot(), "/");
  EXPECT_EQ(systemPath("/etc/hostconfig"), "/etc/ostrel/hostconfig");
  EXPECT_EQ(systemPath("/run/ostrel"), "/run/ostrel");
  test::SandboxRoot sandbox;
  EXPECT_EQ(systemRoot(), sandbox.root());
  EXPECT_EQ(systemPath("/etc/hostconfig"), sandbox.root() + "/etc/ostrel/hostconfig");
  // A path already mapped gets the root in front but no second mapping, and the relative path
  // below gets neither.
  EXPECT_EQ(systemPath("/etc/ostrel/hostconfig"), sandbox.root() + "/etc/ostrel/hostconfig");
  EXPECT_EQ(systemPath("relative/path"), "relative/path");
  // The machine's name of a path does not depend on the root.
  EXPECT_EQ(linuxPath("/Users/bob"), "/home/bob");
  // The home of an embedded machine's user is inside the machine.
  const std::string home = geteuid() == 0 ? "/root" : "/home/" + currentUserName().value_or("");
  EXPECT_EQ(currentUserHome(), sandbox.root() + home);
  EXPECT_EQ(expandTilde("~ann/Library"), sandbox.root() + "/home/ann/Library");
  // The home of root is /root, not a folder under /home.
  EXPECT_EQ(expandTilde("~root"), sandbox.root() + "/root");
}

// The whole places table, each row once, and how a path finds its row.
TEST(PathsTest, PlacesTableMapsEachPathToItsLinuxPlace) {
  ::unsetenv("OSTREL_ROOT");
  ::unsetenv("XDG_CONFIG_HOME");
  struct Case {
    const char* path;
    const char* place;
  };
  // A * stands for one component and is carried over into the place. A leading ~ is matched as
  // written, so ~bob does not fit its row.
  const Case rows[] = {
      {"/Users", "/home"},
      {"/Users/Deleted Users", "/var/lib/ostrel/deleted-users"},
      {"/Users/*/Library/Preferences", "/home/*/.config/ostrel/preferences"},
      {"/var/root", "/root"},
      {"/var/root/Library/Preferences", "/root/.config/ostrel/preferences"},
      {"~/Library/Preferences", "~/.config/ostrel/preferences"},
      {"/var/empty", "/nonexistent"},
      {"/System/Library/User Template", "/etc/ostrel/skel"},
      {"/System/Library/User Template/Non_localized", "/etc/skel"},
      {"/System/Library/KelpDaemons", "/usr/share/ostrel/jobs"},
      {"/System/Library/CoreServices/UpgradeUser", "/usr/libexec/ostrel/upgrade-user"},
      {"/Volumes", "/media"},
      {"/Library/User Pictures", "/usr/share/ostrel/pictures"},
      {"/Library/Logs/Console", "/var/log/ostrel/console"},
      {"/Library/Preferences", "/etc/ostrel/preferences"},
      {"/Library/Preferences/SystemConfiguration/com.corvel.PowerManagement.plist",
       "/var/lib/ostrel/power/PowerManagement.plist"},
      {"/etc/kcpassword", "/etc/ostrel/kcpassword"},
      {"/etc/hostconfig", "/etc/ostrel/hostconfig"},
      {"/var/db/dslocal/nodes/Default", "/var/lib/ostrel/directory"},
      {"/var/db/ClockOffset", "/var/lib/ostrel/clock-offset"},
      {"/var/db/DynamicDNS.plist", "/etc/ostrel/dynamic-dns.plist"},
      {"/var/db/NetworkBoot", "/var/lib/ostrel/network-boot"},
      {"/var/db/nvram.plist", "/var/lib/ostrel/firmware-variables.plist"},
      {"/var/db/Startup.plist", "/var/lib/ostrel/startup.plist"},
      {"/Library/Preferences/com.corvel.RemoteManagement.kelpd", "/etc/ostrel/sharing/remote-management"},
      {"/Library/Preferences/com.corvel.ScreenSharing.kelpd", "/etc/ostrel/sharing/screen-sharing"},
      {"/etc/httpd", "/etc/apache2"},
      {"/etc/httpd/httpd.conf", "/etc/apache2/apache2.conf"},
      {"/var/run/httpd.pid", "/run/apache2/apache2.pid"},
      {"/System/Library/RemoteAdminServer/Configuration", "/etc/ostrel/remote-admin-server"},
  };
  // The rows are compared by index, so their order counts as well as their number, and a
  // difference in size has to stop the test before the loop reads past the shorter table.
  ASSERT_EQ(places().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].path);
    EXPECT_EQ(places()[i].path, rows[i].path);
    EXPECT_EQ(places()[i].linuxPlace, rows[i].place);
  }
  // Where several rows fit, the more specific one wins, and the rest of the path is kept, a
  // trailing slash included. /Users/bob/Library/Preferences/a.plist takes the row with * and not
  // /Users. /Users/Deleted Users/Library/Preferences fits that row and the literal /Users/Deleted
  // Users as well; the literal name wins although its row is shorter.
  const Case cases[] = {
      {"/Users/bob", "/home/bob"},
      {"/Users/", "/home/"},
      {"/Users/Deleted Users/bob.dmg", "/var/lib/ostrel/deleted-users/bob.dmg"},
      {"/Users/bob/Library/Preferences/a.plist", "/home/bob/.config/ostrel/preferences/a.plist"},
      {"/Users/bob/Library/Caches", "/home/bob/Library/Caches"},
      {"/Users/Deleted Users/Library/Preferences", "/var/lib/ostrel/deleted-users/Library/Preferences"},
      {"/var/root/Library/Preferences/ByHost", "/root/.config/ostrel/preferences/ByHost"},
      {"~/Library/Preferences/a.plist", "~/.config/ostrel/preferences/a.plist"},
      {"/System/Library/User Template/Non_localized/Documents", "/etc/skel/Documents"},
      {"/System/Library/User Template/fr.lproj", "/etc/ostrel/skel/fr.lproj"},
      {"/Volumes/Backup/Users/ann", "/media/Backup/Users/ann"},
      {"/Library/User Pictures/Animals/Eagle.tif", "/usr/share/ostrel/pictures/Animals/Eagle.tif"},
      {"/Library/Logs/Console/501/console.log", "/var/log/ostrel/console/501/console.log"},
      {"/Library/Preferences/DirectoryService/SearchNodeConfig.plist",
       "/etc/ostrel/preferences/DirectoryService/SearchNodeConfig.plist"},
      {"/var/db/dslocal/nodes/Default/Users/bob.plist", "/var/lib/ostrel/directory/Users/bob.plist"},
      // Component-wise: a longer name is not under the row.
      {"/Usersx/bob", "/Usersx/bob"},
      {"/etc/hostconfig.old", "/etc/hostconfig.old"},
      {"/Library/PreferencesX", "/Library/PreferencesX"},
      {"/var/rooted", "/var/rooted"},
      // No row: unchanged.
      {"/", "/"},
      {"/etc/machine-id", "/etc/machine-id"},
      {"/run/ostrel/x", "/run/ostrel/x"},
      {"/Library", "/Library"},
      {"relative/Users", "relative/Users"},
      {"", ""},
      {"~bob/Library/Preferences", "~bob/Library/Preferences"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string mapped = linuxPath(c.path);
    EXPECT_EQ(mapped, c.place);
    EXPECT_EQ(linuxPath(mapped), mapped) << "mapping twice changes nothing";
  }
  // No Linux place may itself fall under a row that leads elsewhere, or a second mapping would
  // move it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.place);
    EXPECT_EQ(linuxPath(row.place), row.place);
  }
  // The current user's scope follows XDG_CONFIG_HOME on the machine's own root.
  ::setenv("XDG_CONFIG_HOME", "/home/tester/.cfg/", 1);
  // The slash at the end of the variable is not doubled in the result.
  EXPECT_EQ(linuxPath("~/Library/Preferences/a.plist"), "/home/tester/.cfg/ostrel/preferences/a.plist");
  EXPECT_EQ(linuxPath("/home/tester/.cfg/ostrel/preferences/a.plist"), "/home/tester/.cfg/ostrel/preferences/a.plist");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // A relative XDG_CONFIG_HOME is ignored and the default .config is used.
  EXPECT_EQ(linuxPath("~/Library/Preferences"), "~/.config/ostrel/preferences");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(PathsTest, StandardFormExpandsTildeAndRemovesDotsAndSeparators) {
  ::unsetenv("OSTREL_ROOT");
  ::setenv("HOME", "/home/tester", 1);
  struct Case {
    const char* in;
    const char* out;
  };
  // Going up from the root stays at the root, so /usr/../../etc is /etc, while a relative path
  // keeps the steps it cannot cancel: in a/../../b the first .. removes a and the second stays,
  // giving ../b.
  const Case cases[] = {
      {"~", "/home/tester"},      {"~/Documents//a/./b/../c/", "/home/tester/Documents/a/c"},
      {"/usr/../../etc", "/etc"}, {"/", "/"},
      {"a/../../b", "../b"},      {".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(standardizePath(c.in), c.out);
  }
  // A tilde is expanded at the start of a path and not inside it.
  EXPECT_EQ(expandTilde("not~home"), "not~home");
}

TEST(PathsTest, HostIdentityIsTheMachineIdOfTheRoot) {
  test::SandboxRoot sandbox;
  const auto id = hostIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  // Empties the file: the next call sees the change and reports no identity rather than an empty
  // one.
  std::ofstream(sandbox.path("/etc/machine-id"), std::ios::trunc) << "";
  EXPECT_EQ(hostIdentity(), std::nullopt);
}

// Without the override, a program of the build tree finds the build tree's resource and data
// folder (an installed one finds its prefix's: InstalledPackage.BuildsAConsumer); the override wins.
TEST(PathsTest, ResourceFolderIsTheBuildTreesUnlessTheEnvironmentSaysOtherwise) {
  ::unsetenv("OSTREL_RESOURCE_DIR");
  // Both sides are made canonical, since the same folder may be spelled in two ways.
  EXPECT_EQ(std::filesystem::canonical(resourceDirectory()), std::filesystem::canonical(OSTREL_TEST_RESOURCE_DIR));
  EXPECT_TRUE(std::filesystem::is_regular_file(resourcePath("writeconfig")));
  ::setenv("OSTREL_RESOURCE_DIR", "/opt/res/", 1);
  EXPECT_EQ(resourceDirectory(), "/opt/res");
  EXPECT_EQ(resourcePath("PropertyList-1.0.dtd"), "/opt/res/PropertyList-1.0.dtd");
  // The data folder is apart: the resource override does not move it, its own does.
  ::unsetenv("OSTREL_DATA_DIR");
  // OSTREL_RESOURCE_DIR still holds /opt/res/ here, which shows that the data folder does not
  // follow it.
  EXPECT_EQ(std::filesystem::canonical(dataDirectory()), std::filesystem::canonical(OSTREL_TEST_RESOURCE_DIR));
  EXPECT_TRUE(std::filesystem::is_regular_file(dataPath("machine/etc/passwd")));
  ::setenv("OSTREL_DATA_DIR", "/opt/data/", 1);
  EXPECT_EQ(dataPath("machine/etc/group"), "/opt/data/machine/etc/group");
  ::unsetenv("OSTREL_DATA_DIR");
  ::unsetenv("OSTREL_RESOURCE_DIR");
}

TEST(RandomTest, UUIDsAreVersionFourAndDistinct) {
  const std::string a = makeUUID(), b = makeUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // The fixed 4 is the version digit, and 8, 9, A or B carries the variant bits; letters must be
  // upper case.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
  for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(7), 7u);
  // No unsigned number is below 0, so a limit of 0 is a case of its own and gives 0.
  EXPECT_EQ(randomBelow(0), 0u);
}

}  // namespace
}  // namespace ostrel::platform
