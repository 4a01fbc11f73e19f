// ostrelctl as a user meets it: bad input gives a one-line message and a non-zero exit, and
// nothing on standard output.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel {
namespace {

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Runs ostrelctl with `input` on its standard input (none: /dev/null).
ToolRun ostrelctl(const test::TempDir& dir, const std::string& arguments,
                  const std::optional<std::string>& input = std::nullopt) {
  const std::string tool = std::string(OSTREL_TEST_BUILD_DIR) + "/tools/ostrelctl/ostrelctl";
  const std::string in = input ? dir.write("in", *input) : "/dev/null";
  const std::string command = tool + " " + arguments + " >" + dir.file("out") + " 2>" + dir.file("err") + " <" + in;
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

// auth and hostconfig on a seeded machine, with the real helper tool of the build tree.
TEST(OstrelctlTest, AuthReportsWhetherTheAdministratorIsAccepted) {
  test::SeededMachine machine;
  test::TempDir dir;
  const std::string admin = std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kAdminName;
  const ToolRun good = ostrelctl(dir, admin, std::string(test::SeededMachine::kAdminPassword) + "\n");
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(good.out.rfind("authenticated as ada:", 0), 0u) << good.out;

  struct Case {
    std::string arguments;
    std::string input;
  };
  const Case refused[] = {
      {admin, "not-her-password\n"},
      {std::string("auth --password-stdin --auth-user ") + test::SeededMachine::kUserName,
       std::string(test::SeededMachine::kUserPassword) + "\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.arguments);
    const ToolRun run = ostrelctl(dir, c.arguments, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("ostrelctl: authentication as ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(c.input.substr(0, c.input.size() - 1)), std::string::npos) << "the password is not shown";
  }
}

TEST(OstrelctlTest, HostconfigSetsBooleanValuesThroughTheHelper) {
  test::SeededMachine machine;
  test::TempDir dir;
  machine.sandbox().write("/etc/hostconfig", "# services\nTIMESYNC=-YES-\nAFPSERVER=-YES-\n");
  const std::string auth = std::string(" --auth-user ") + test::SeededMachine::kAdminName + " --password-stdin";
  const std::string password = std::string(test::SeededMachine::kAdminPassword) + "\n";

  const ToolRun set = ostrelctl(dir, "hostconfig set TIMESYNC -NO-" + auth, password);
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "TIMESYNC=-NO-\n");
  const ToolRun remove = ostrelctl(dir, "hostconfig remove AFPSERVER" + auth, password);
  EXPECT_EQ(remove.status, 0) << remove.err;
  std::ostringstream file;
  file << std::ifstream(machine.path("/etc/hostconfig")).rdbuf();
  EXPECT_EQ(file.str(), "# services\nTIMESYNC=-NO-\n");

  const ToolRun get = ostrelctl(dir, "hostconfig get TIMESYNC");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, "-NO-\n");
  const ToolRun missing = ostrelctl(dir, "hostconfig get AFPSERVER");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "ostrelctl: AFPSERVER is not set in /etc/hostconfig\n");
  const ToolRun unauthenticated = ostrelctl(dir, "hostconfig set TIMESYNC -YES-");
  EXPECT_EQ(unauthenticated.status, 1);
  EXPECT_EQ(unauthenticated.out, "");
}

}  // namespace
}  // namespace ostrel
