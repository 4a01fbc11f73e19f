// SPDX-License-Identifier: LGPL-2.1-or-later
// Accounts made by the library log in as far as PAM can tell: pamtester runs pam_unix against
// the sandbox's account files, bound over /etc inside a mount namespace of its own (the real
// /etc is never changed), with a PAM service file of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "ostrel/accounts/User.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolRun.h"

namespace ostrel {
namespace {

constexpr const char* kService = "ostrel-pam-test";
// Run by unshare in a new mount namespace: $1 the root, $2 the PAM folder, $3 the user, $4 the
// password file.
constexpr const char* kScript =
    "set -e\n"
    "for f in passwd shadow group gshadow; do mount --bind \"$1/etc/$f\" \"/etc/$f\"; done\n"
    "mount --bind \"$2\" /etc/pam.d\n"
    "exec /usr/bin/pamtester ostrel-pam-test \"$3\" authenticate acct_mgmt < \"$4\"\n";

bool canRun() {
  return ::geteuid() == 0 && ::access("/usr/bin/pamtester", X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
}

TEST(UserPamTest, ANewAccountLogsInWithItsPasswordAndNoOther) {
  if (!canRun()) GTEST_SKIP() << "needs root, unshare and pamtester";
  test::SeededMachine machine;
  const test::TempDir pam;
  pam.write(kService, "auth required pam_unix.so\naccount required pam_unix.so\n");

  auto user = User::newUser();
  user->setName("pamela");
  user->setFullName("Pamela Example");
  user->setHomeDirectory("/home/pamela");
  user->setPassword("pamela-sandbox-pass");
  ASSERT_TRUE(user->commitChanges());
  auto locked = User::newUser();
  locked->setName("nopass");
  ASSERT_TRUE(locked->commitChanges());

  struct Case {
    const char* user;
    const char* password;
    bool accepted;
  };
  const Case cases[] = {
      {"pamela", "pamela-sandbox-pass", true},
      {"pamela", "not-her-password", false},
      {"nopass", "", false},  // the no-login password of fresh defaults
      {"nopass", "*", false},
      {"bob", test::SeededMachine::kUserPassword, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    const std::string passwordFile = pam.write("password", std::string(c.password) + "\n");
    const test::ToolRun run = test::run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                         kScript, "sh", machine.root(), pam.path(), c.user, passwordFile});
    EXPECT_EQ(run.exitCode == 0, c.accepted) << run.output;
    if (c.accepted) {
      EXPECT_NE(run.output.find("successfully authenticated"), std::string::npos) << run.output;
    }
  }
}

}  // namespace
}  // namespace ostrel
