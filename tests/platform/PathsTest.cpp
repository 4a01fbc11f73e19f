// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "ostrel/platform/Random.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel::platform {
namespace {

TEST(PathsTest, SystemPathsResolveUnderTheEmbeddedRoot) {
  ::unsetenv("OSTREL_ROOT");
  EXPECT_EQ(systemRoot(), "/");
  EXPECT_EQ(systemPath("/etc/hostconfig"), "/etc/hostconfig");
  test::SandboxRoot sandbox;
  EXPECT_EQ(systemRoot(), sandbox.root());
  EXPECT_EQ(systemPath("/etc/hostconfig"), sandbox.root() + "/etc/hostconfig");
  EXPECT_EQ(systemPath("relative/path"), "relative/path");
  // The home of an embedded machine's user is inside the machine.
  EXPECT_EQ(currentUserHome(), sandbox.root() + "/Users/" + currentUserName().value_or("root"));
  EXPECT_EQ(expandTilde("~ann/Library"), sandbox.root() + "/Users/ann/Library");
}

TEST(PathsTest, StandardFormExpandsTildeAndRemovesDotsAndSeparators) {
  ::unsetenv("OSTREL_ROOT");
  ::setenv("HOME", "/home/tester", 1);
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"~", "/home/tester"},      {"~/Documents//a/./b/../c/", "/home/tester/Documents/a/c"},
      {"/usr/../../etc", "/etc"}, {"/", "/"},
      {"a/../../b", "../b"},      {".", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(standardizePath(c.in), c.out);
  }
  EXPECT_EQ(expandTilde("not~home"), "not~home");
}

TEST(PathsTest, HostIdentityIsTheMachineIdOfTheRoot) {
  test::SandboxRoot sandbox;
  const auto id = hostIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  std::ofstream(sandbox.path("/etc/machine-id"), std::ios::trunc) << "";
  EXPECT_EQ(hostIdentity(), std::nullopt);
}

// Without the override, a program of the build tree finds the build tree's resource folder (an
// installed one finds its prefix's: InstalledPackage.BuildsAConsumer); the override wins.
TEST(PathsTest, ResourceFolderIsTheBuildTreesUnlessTheEnvironmentSaysOtherwise) {
  ::unsetenv("OSTREL_RESOURCE_DIR");
  EXPECT_EQ(std::filesystem::canonical(resourceDirectory()), std::filesystem::canonical(OSTREL_TEST_RESOURCE_DIR));
  EXPECT_TRUE(std::filesystem::is_regular_file(resourcePath("writeconfig")));
  ::setenv("OSTREL_RESOURCE_DIR", "/opt/res/", 1);
  EXPECT_EQ(resourceDirectory(), "/opt/res");
  EXPECT_EQ(resourcePath("PropertyList-1.0.dtd"), "/opt/res/PropertyList-1.0.dtd");
}

TEST(RandomTest, UUIDsAreVersionFourAndDistinct) {
  const std::string a = makeUUID(), b = makeUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << a;
  for (int i = 0; i < 1000; ++i) EXPECT_LT(randomBelow(7), 7u);
  EXPECT_EQ(randomBelow(0), 0u);
}

}  // namespace
}  // namespace ostrel::platform
