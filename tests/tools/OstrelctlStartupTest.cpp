// SPDX-License-Identifier: LGPL-2.1-or-later
// What ostrelctl loads: a library that only some commands need is opened by the first of them, so
// that a start pays only for what its command uses.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

// The file names of the shared objects one run of ostrelctl loaded, as the dynamic loader reports
// them (LD_DEBUG=files).
std::set<std::string> loadedBy(const test::TempDir& dir, const std::string& arguments, const std::string& input) {
  const std::string tool = std::string(OSTREL_TEST_BUILD_DIR) + "/tools/ostrelctl/ostrelctl";
  const std::string command =
      "LD_DEBUG=files " + tool + " " + arguments + " <" + dir.write("in", input) + " >/dev/null 2>" + dir.file("err");
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << arguments;
  std::set<std::string> names;
  std::ifstream err(dir.file("err"));
  for (std::string line; std::getline(err, line);) {
    const std::size_t at = line.find("file=");
    const std::size_t end = line.find(" [", at);
    if (at == std::string::npos || end == std::string::npos) continue;
    std::string name = line.substr(at + 5, end - at - 5);
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    names.insert(name);
  }
  return names;
}

bool loads(const std::set<std::string>& names, const std::string& prefix) {
  for (const std::string& name : names) {
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(OstrelctlStartupTest, CommandsLoadOnlyTheLibrariesTheyUse) {
  test::SeededMachine machine;
  test::TempDir dir;
  const std::string root = "--root " + machine.root() + " ";
  struct Case {
    std::string arguments;
    std::string input;
    std::set<std::string> used;  // prefixes of file names
  };
  const Case cases[] = {
      {"--help", "", {}},
      {root + "user show root", "", {}},
      {root + "romanize 山田太郎", "", {"ostrel-mecab.so", "libmecab"}},
      {root + "dir passwd-check bob --password-stdin",
       std::string(test::SeededMachine::kUserPassword) + "\n",
       {"libcrypt"}},
  };
  const std::string deferred[] = {"ostrel-mecab.so", "libmecab", "libicu", "libcrypt", "libsystemd", "libglib"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const std::set<std::string> names = loadedBy(dir, c.arguments, c.input);
    ASSERT_TRUE(loads(names, "libc.so")) << "no report of the dynamic loader";
    for (const std::string& library : deferred) {
      EXPECT_EQ(loads(names, library), c.used.count(library) == 1) << library;
    }
  }
}

}  // namespace
}  // namespace ostrel
