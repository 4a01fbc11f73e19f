// SPDX-License-Identifier: LGPL-2.1-or-later
// polkit as the machine's authorization service: the machine's real polkitd on a private bus, with
// the project's policy file and the test's rules. Without logind there are no sessions, so the
// session-based defaults ("allow_active") are not exercised here; the rules decide, and the
// "allow_any" default (an administrator's password through an agent, of which there is none) is
// what a process without a rule meets.

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "ostrel/frame/DSAuthenticator.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/Polkit.h"
#include "tests/support/PolkitDaemon.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;

constexpr uid_t kDaemon = 1;  // "daemon", refused by the rules
constexpr uid_t kBin = 2;     // "bin", for whom no rule answers

const std::vector<std::string> kRules{
    R"(polkit.addRule(function(action, subject) {
  if (action.id.indexOf("org.ostrel.") != 0) return polkit.Result.NOT_HANDLED;
  if (subject.user == "nobody") return polkit.Result.YES;
  if (subject.user == "daemon") return polkit.Result.NO;
  return polkit.Result.NOT_HANDLED;
});)"};

// A child running as `uid` (its own group, no others) that stops at once and waits to be
// killed; the process a verifier is asked about.
class Peer {
 public:
  explicit Peer(uid_t uid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      ::pause();
      ::_exit(0);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Peer() {
    end();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  [[nodiscard]] int pidfd() const { return pidfd_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Runs `body` in a child as `uid` and returns its status, or a large number when it did not
// report.
AuthorizationStatus statusAs(uid_t uid, const std::function<AuthorizationStatus()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return 1000;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    const AuthorizationStatus status = body();
    (void)!::write(fds[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(fds[1]);
  AuthorizationStatus status = 1001;
  if (::read(fds[0], &status, sizeof status) != sizeof status) status = 1002;
  ::close(fds[0]);
  int exited = 0;
  ::waitpid(pid, &exited, 0);
  return status;
}

class PolkitAuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PolkitDaemon::available()) GTEST_SKIP() << "polkitd cannot run here (needs root and polkitd)";
    polkit_ = std::make_unique<PolkitDaemon>(kRules);
    ASSERT_TRUE(polkit_->serving()) << polkit_->log();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", polkit_->busAddress().c_str(), 1);
    ::setenv("OSTREL_AUTHORITY", "polkit", 1);
  }
  void TearDown() override {
    ::unsetenv("OSTREL_AUTHORITY");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  SeededMachine machine_;
  std::unique_ptr<PolkitDaemon> polkit_;
};

TEST_F(PolkitAuthorizationTest, AProcessIsGrantedWhatTheRulesSayForItsUser) {
  struct Case {
    const char* label;
    uid_t uid;
    std::vector<std::string> rights;
    AuthorizationFlags flags;
    AuthorizationStatus expected;
  };
  const Case cases[] = {
      {"a user the rules grant", kNobody, {"system.preferences"}, kAuthorizationFlagDefaults, errAuthorizationSuccess},
      {"both rights",
       kNobody,
       {"system.preferences", "com.corvel.Trevan.parental-controls"},
       kAuthorizationFlagDefaults,
       errAuthorizationSuccess},
      {"a user the rules refuse", kDaemon, {"system.preferences"}, kAuthorizationFlagDefaults, errAuthorizationDenied},
      {"no rule, no interaction",
       kBin,
       {"system.preferences"},
       kAuthorizationFlagDefaults,
       errAuthorizationInteractionNotAllowed},
      {"no rule, and no agent to ask",
       kBin,
       {"system.preferences"},
       kAuthorizationFlagInteractionAllowed,
       errAuthorizationDenied},
      {"a right no action stands for",
       kNobody,
       {"com.example.anything"},
       kAuthorizationFlagDefaults,
       errAuthorizationDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(statusAs(c.uid,
                       [&] {
                         std::shared_ptr<Authorization> made;
                         const AuthorizationStatus status = services().authorization->createAuthorization(
                             std::nullopt, nullptr, c.rights, c.flags, &made);
                         if (status != errAuthorizationSuccess) return status;
                         // Granted means: a polkit authorization of this user with exactly the rights.
                         const bool right = made && made->credentialKind() == AuthorizationCredentialKind::Polkit &&
                                            made->subjectUserID() == ::getuid() && made->rights() == c.rights &&
                                            made->encode().credentialKind == "polkit";
                         return right ? errAuthorizationSuccess : AuthorizationStatus{2000};
                       }),
              c.expected);
  }
  // Asking for more rights asks polkit again.
  EXPECT_EQ(statusAs(kNobody,
                     [] {
                       std::shared_ptr<Authorization> made;
                       if (services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                                         kAuthorizationFlagDefaults,
                                                                         &made) != errAuthorizationSuccess) {
                         return AuthorizationStatus{2001};
                       }
                       return made->copyRights({"com.example.anything"}, kAuthorizationFlagDefaults);
                     }),
            errAuthorizationDenied);
}

TEST_F(PolkitAuthorizationTest, AVerifierAsksPolkitAboutThePeersProcessNotWhatTheWireClaims) {
  const auto wireOf = [](const std::string& name, std::uint32_t uid) {
    return AuthorizationWire{name, uid, "polkit", SecretBytes(), {"system.preferences"}};
  };
  Peer granted(kNobody);
  Peer refused(kDaemon);
  ASSERT_GE(granted.pidfd(), 0);
  ASSERT_GE(refused.pidfd(), 0);
  struct Case {
    const char* label;
    AuthorizationWire wire;
    uid_t peerUser;
    int peerProcess;
    AuthorizationStatus expected;
  };
  const Case cases[] = {
      {"the granted user's own process", wireOf("nobody", kNobody), kNobody, granted.pidfd(), errAuthorizationSuccess},
      {"another user claiming the granted one", wireOf("nobody", kNobody), kDaemon, refused.pidfd(),
       errAuthorizationDenied},
      {"a refused user as itself", wireOf("daemon", kDaemon), kDaemon, refused.pidfd(), errAuthorizationDenied},
      {"a name that is not the peer's account", wireOf("daemon", kNobody), kNobody, granted.pidfd(),
       errAuthorizationDenied},
      {"no process descriptor", wireOf("nobody", kNobody), kNobody, -1, errAuthorizationDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<Authorization> decoded;
    EXPECT_EQ(services().authorization->decodeAuthorization(c.wire, c.peerUser, c.peerProcess, &decoded), c.expected);
    EXPECT_EQ(decoded != nullptr, c.expected == errAuthorizationSuccess);
  }
  // A peer that has ended names no process any more, whatever polkit would say of its ID.
  granted.end();
  std::shared_ptr<Authorization> decoded;
  EXPECT_NE(
      services().authorization->decodeAuthorization(wireOf("nobody", kNobody), kNobody, granted.pidfd(), &decoded),
      errAuthorizationSuccess);
  EXPECT_EQ(decoded, nullptr);
}

// The whole way: an unprivileged process authorized by polkit starts the helper tool, which asks
// polkit about that process again before it accepts the authorization.
TEST_F(PolkitAuthorizationTest, TheHelperToolAcceptsAPolkitAuthorizationOnlyAfterAskingPolkit) {
  TempDir tools;
  const std::string tool = tools.file("writeconfig");
  std::filesystem::copy_file(resourcePath("writeconfig"), tool);
  ASSERT_TRUE(giveToNobody(machine_.root()));
  ASSERT_TRUE(giveToNobody(tools.path()));
  const auto run = runUnprivileged([&]() -> std::string {
    ::setenv("OSTREL_RESOURCE_DIR", tools.path().c_str(), 1);
    ::setenv("OSTREL_LOG_STDERR", "1", 1);
    std::shared_ptr<Authorization> authorization;
    if (services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                      kAuthorizationFlagInteractionAllowed,
                                                      &authorization) != errAuthorizationSuccess) {
      return "polkit refused the authorization";
    }
    if (!frame::DSAuthenticator::sharedDSAuthenticator()->authenticateUsingAuthorizationSync(authorization)) {
      return "the helper tool did not accept it";
    }
    if (!frame::ToolLiaison::sharedToolLiaison()->isConnected()) return "the tool is not connected";
    return "";
  });
  EXPECT_EQ(run.problems(), "");
}

TEST(PolkitPolicyTest, EveryRightsActionIsInTheShippedPolicyFile) {
  std::ifstream in(OSTREL_TEST_SOURCE_DIR "/resources/machine/usr/share/polkit-1/actions/org.ostrel.policy");
  const std::string policy((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t count = 0;
  const native::PolkitRight* rights = native::polkitRights(&count);
  ASSERT_GT(count, 0u);
  for (std::size_t i = 0; i < count; ++i) {
    SCOPED_TRACE(std::string(rights[i].right));
    EXPECT_NE(policy.find("<action id=\"" + std::string(rights[i].action) + "\">"), std::string::npos);
    EXPECT_EQ(native::polkitActionOfRight(rights[i].right), rights[i].action);
  }
  // An administrator of an active session authenticates once for a while; anyone else each time.
  const std::regex action(
      "<action id=\"[^\"]+\">[\\s\\S]*?<allow_any>auth_admin</allow_any>[\\s\\S]*?"
      "<allow_active>auth_admin_keep</allow_active>[\\s\\S]*?</action>");
  EXPECT_EQ(static_cast<std::size_t>(
                std::distance(std::sregex_iterator(policy.begin(), policy.end(), action), std::sregex_iterator())),
            count);
}

}  // namespace
}  // namespace ostrel::test
