// ostrelctl as a user meets it: bad input gives a one-line message and a non-zero exit, and
// nothing on standard output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

ToolRun ostrelctl(const test::TempDir& dir, const std::string& arguments) {
  const std::string tool = std::string(OSTREL_TEST_BUILD_DIR) + "/tools/ostrelctl/ostrelctl";
  const std::string command = tool + " " + arguments + " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
  const int raw = std::system(command.c_str());
  auto slurp = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
  };
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir.file("out")), slurp(dir.file("err"))};
}

TEST(OstrelctlTest, BadInputGivesOneLineAndAFailingStatus) {
  test::TempDir dir;
  const std::string malformed = dir.write("malformed.plist", "<plist><dict><key>a</key></dict></plist>");
  const std::string huge = dir.write("huge.plist", "<plist><integer>99999999999999999999999</integer></plist>");
  const std::string badUtf8 = dir.write("utf8.plist", "<plist><string>caf\xe9</string></plist>");
  dir.write("folder/file", "x");
  struct Case {
    std::string arguments;
    int status;
    std::string messageStart;
  };
  const Case cases[] = {
      {"plist lint " + dir.file("missing.plist"), 1, "ostrelctl: " + dir.file("missing.plist") + ": "},
      {"plist print " + malformed, 1, "ostrelctl: " + malformed + ": "},
      {"plist convert " + huge, 1, "ostrelctl: " + huge + ": "},
      {"plist lint " + badUtf8, 1, "ostrelctl: " + badUtf8 + ": "},
      {"plist print " + dir.file("folder"), 1, "ostrelctl: " + dir.file("folder") + ": "},
      {"du " + dir.file("nowhere"), 1, "ostrelctl: " + dir.file("nowhere") + ": "},
      {"no-such-command", 1, "ostrelctl: unknown command"},
      {"plist", 2, "usage: ostrelctl plist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = ostrelctl(dir, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind(c.messageStart, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

TEST(OstrelctlTest, GoodInputSucceeds) {
  test::TempDir dir;
  const std::string list = dir.write("ok.plist", "<plist><dict><key>a</key><integer>1</integer></dict></plist>");
  const ToolRun lint = ostrelctl(dir, "plist lint " + list);
  EXPECT_EQ(lint.status, 0);
  EXPECT_EQ(lint.out, list + ": OK\n");
  const ToolRun du = ostrelctl(dir, "du " + dir.path());
  EXPECT_EQ(du.status, 0);
  // The folder holds the list (61 bytes) and the two capture files, empty when du runs.
  EXPECT_EQ(du.out.substr(du.out.find('\t')), "\t" + dir.path() + "\n");
}

}  // namespace
}  // namespace ostrel
