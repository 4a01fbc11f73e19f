// SPDX-License-Identifier: LGPL-2.1-or-later
// The process's authorization authority on a seeded sandbox: whose password grants rights, and
// what a process learns when it may not check passwords at all.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;

// What each way of proving the administrator's password answers: a new authorization, asking
// for more rights on it, and the wire form a helper is sent.
std::vector<AuthorizationStatus> administratorAnswers() {
  AuthorizationAuthority& authority = *services().authorization;
  const SecretBytes password(SeededMachine::kAdminPassword);
  std::shared_ptr<Authorization> made;
  std::shared_ptr<Authorization> decoded;
  const AuthorizationWire wire{SeededMachine::kAdminName,
                               SeededMachine::kAdminID,
                               "password",
                               SecretBytes(SeededMachine::kAdminPassword),
                               {"system.preferences"}};
  return {
      authority.createAuthorization(SeededMachine::kAdminName, &password, {"system.preferences"},
                                    kAuthorizationFlagDefaults, &made),
      authority.checkSubject(SeededMachine::kAdminName, AuthorizationCredentialKind::Password, password, {},
                             kAuthorizationFlagDefaults),
      authority.decodeAuthorization(wire, SeededMachine::kAdminID, -1, &decoded),
  };
}

// Answers every password check as right, as a directory node that knows nothing of the local
// disabled states might; everything else goes to the real directory.
class EveryPasswordChecks : public DirectoryServiceWrapper {
 public:
  EveryPasswordChecks() : DirectoryServiceWrapper(*services().directory), scope_(&Services::directory, this) {}
  DirectoryStatus authenticate(NodeReference node, std::string_view method, bool checkOnly,
                               const DataBuffer& authentication, DataBuffer* response,
                               ContinuationData* continuation) override {
    if (method == kDSStdAuthNodeNativeClearTextOK) return kDirectoryNoError;
    return DirectoryServiceWrapper::authenticate(node, method, checkOnly, authentication, response, continuation);
  }

 private:
  ScopedService<DirectoryService> scope_;
};

TEST(ProcessAuthorizationTest, ADisabledAdministratorIsGrantedNothing) {
  SeededMachine machine;
  const std::vector<AuthorizationStatus> granted(3, errAuthorizationSuccess);
  const std::vector<AuthorizationStatus> denied(3, errAuthorizationDenied);
  ASSERT_EQ(administratorAnswers(), granted);
  const struct {
    const char* what;
    std::optional<std::string> authority;
    std::optional<std::string> passwordField;
  } disabled[] = {
      {"disabled as disableUser leaves it", ";basic;", "*"},
      {"a disabling authority", ";DisabledUser;", "********"},
      {"neither an authority nor a password field", std::nullopt, std::nullopt},
  };
  for (const auto& c : disabled) {
    SCOPED_TRACE(c.what);
    machine.setLoginState(SeededMachine::kAdminName, c.authority, c.passwordField);
    EXPECT_EQ(administratorAnswers(), denied);
    {
      const EveryPasswordChecks permissive;
      EXPECT_EQ(administratorAnswers(), denied) << "the authority relied on the directory's refusal alone";
    }
    machine.setLoginState(SeededMachine::kAdminName, ";ShadowHash;", "********");
    EXPECT_EQ(administratorAnswers(), granted) << "enabled again";
  }
}

// As on the real root, the records are readable and the password hashes are root's alone.
TEST(ProcessAuthorizationTest, APasswordThatCannotBeCheckedWithoutPrivilegesSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root's own password hashes and a user to drop to";
  SeededMachine machine;
  ASSERT_EQ(::chmod(machine.root().c_str(), 0755), 0);
  const UnprivilegedRun run = runUnprivileged([] {
    LogCapture log;
    const SecretBytes password(SeededMachine::kAdminPassword);
    std::shared_ptr<Authorization> authorization;
    const AuthorizationStatus status = services().authorization->createAuthorization(
        SeededMachine::kAdminName, &password, {"system.preferences"}, kAuthorizationFlagDefaults, &authorization);
    std::string report;
    if (status != errAuthorizationPrivilegeNeeded) report += "status " + std::to_string(status) + "\n";
    const auto lines = log.lines();
    const bool said = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with(
          "### Error:the password of ada cannot be checked without privileges File:LocalDirectoryServiceAuthentication "
          "Line:");
    });
    if (!said) {
      report += "no line saying so among:\n";
      for (const auto& line : lines) report += line + "\n";
    }
    return report;
  });
  EXPECT_EQ(run.problems(), "");
}

}  // namespace
}  // namespace ostrel::test
