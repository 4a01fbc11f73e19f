// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's messages of encrypted homes, the master password and password hashes, sent to the
// built tool through the shared liaison on a seeded sandbox machine. The tool's log is read from
// its standard error, which it inherits from the test.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DiskImageService.h"
#include "ostrel/platform/Services.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel::writeconfig {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Drives the built tool as a separate process and checks its messages by what they answer and by
// what they log. Each test seeds a machine, then builds a LoggedTool, which authorizes as the
// seeded administrator, points standard error at a file, connects the shared liaison and keeps the
// proxy it hands out. Calls go through that proxy, and log() rereads the whole file after them.
// The order matters: the authorization needs the seeded account, and the tool can inherit only
// what is set before it starts.
std::shared_ptr<platform::Authorization> adminAuthorization() {
  const platform::SecretBytes password(test::SeededMachine::kAdminPassword);
  std::shared_ptr<platform::Authorization> authorization;
  // EXPECT rather than ASSERT, since a fatal assertion expands to a bare return and does not
  // compile in a function that returns a value. A failure here marks the test failed but lets it
  // run on.
  EXPECT_EQ(platform::services().authorization->createAuthorization(
                test::SeededMachine::kAdminName, &password, {"system.preferences"},
                platform::kAuthorizationFlagDefaults, &authorization),
            platform::errAuthorizationSuccess);
  return authorization;
}

// The shared liaison's tool, started with its standard error in a file of the test's. The tool
// writes a message's lines before it answers, so log() holds them once the call has returned.
class LoggedTool {
 public:
  LoggedTool() {
    ::setenv("OSTREL_LOG_STDERR", "1", 1);
    logFile_ = dir_.file("tool.log");
    savedError_ = ::dup(STDERR_FILENO);
    // O_CLOEXEC covers only this descriptor: the copy that dup2 puts on standard error does not
    // carry the flag, so it survives the exec into the tool.
    const int fd = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    liaison_->connectUsingAuthorization(adminAuthorization());
    // The tool has inherited the file; the test's own errors go back to the terminal.
    tool_ = liaison_->tool();
    restore();
  }
  ~LoggedTool() { restore(); }
  frame::WriteConfigProtocolProxy& tool() { return tool_; }
  // An unreadable file gives an empty text, which would satisfy a Not(HasSubstr) check by itself.
  // The tests that make such a check therefore also demand a line that must be present.
  [[nodiscard]] std::string log() const { return readWholeFile(logFile_).value_or(""); }

 private:
  void restore() {
    if (savedError_ >= 0) {
      ::dup2(savedError_, STDERR_FILENO);
      ::close(savedError_);
      // -1 marks the restore as done. The destructor calls this again after the constructor has,
      // and must not close a descriptor number that may have been reused since.
      savedError_ = -1;
    }
  }
  test::TempDir dir_;
  std::string logFile_;
  int savedError_ = -1;
  std::shared_ptr<frame::ToolLiaison> liaison_ = frame::ToolLiaison::sharedToolLiaison();
  frame::WriteConfigProtocolProxy tool_;
};

TEST(PortableHomeMessagesTest, AnEncryptedHomesPasswordResetIsAnsweredNotSupported) {
  test::SeededMachine machine;
  LoggedTool tool;
  ASSERT_FALSE(tool.tool().empty());
  EXPECT_EQ(tool.tool().changeHollinPassword_masterPassword_diskImagePath("new-secret", "master-secret",
                                                                          "/home/bob/bob.sparsebundle"),
            platform::kDiskImageNotSupported);
  const std::string log = tool.log();
  EXPECT_THAT(log, HasSubstr("writeconfig: changeHollinPassword:masterPassword:diskImagePath: is not supported on "
                             "this system: it has no engine of encrypted home images (image "
                             "\"/home/bob/bob.sparsebundle\" left as it is)"));
  // Both passwords sent above contain "secret", so one search covers the new one and the master
  // one.
  EXPECT_THAT(log, Not(HasSubstr("secret")));
}

TEST(PortableHomeMessagesTest, MasterPasswordsNeverReachTheLogOrTheFile) {
  test::SeededMachine machine;
  LoggedTool tool;
  ASSERT_FALSE(tool.tool().empty());
  EXPECT_EQ(tool.tool().setMasterPassword("first-secret"), platform::kDiskImageNoError);
  EXPECT_EQ(tool.tool().changeMasterPassword_oldPassword("second-secret", "wrong-secret"),
            platform::kDiskImageAuthenticationFailed);
  // The old password still works after the refused change, so the failed attempt left the stored
  // one alone.
  EXPECT_EQ(tool.tool().changeMasterPassword_oldPassword("second-secret", "first-secret"), platform::kDiskImageNoError);
  const std::string stored = readWholeFile(machine.path("/var/lib/ostrel/master-password")).value_or("");
  // The prefix of a yescrypt hash in crypt(3) format. A missing file reads as "" and fails here,
  // so the next check cannot pass unnoticed on nothing.
  EXPECT_THAT(stored, StartsWith("$y$"));
  EXPECT_THAT(stored, Not(HasSubstr("secret")));
  const std::string log = tool.log();
  EXPECT_THAT(log, HasSubstr("writeconfig: setMasterPassword: set the master password"));
  EXPECT_THAT(log, HasSubstr("writeconfig: changeMasterPassword:oldPassword: failed: the master password does not "
                             "match"));
  EXPECT_THAT(log, HasSubstr("writeconfig: changeMasterPassword:oldPassword: changed the master password"));
  EXPECT_THAT(log, Not(HasSubstr("secret")));
  EXPECT_THAT(log, Not(HasSubstr("$y$")));
}

TEST(PortableHomeMessagesTest, ARunChecksAtMostThreeWrongOldMasterPasswords) {
  test::SeededMachine machine;
  LoggedTool tool;
  ASSERT_FALSE(tool.tool().empty());
  ASSERT_EQ(tool.tool().setMasterPassword("right-secret"), platform::kDiskImageNoError);
  for (const char* guess : {"guess-1", "guess-2", "guess-3"}) {
    SCOPED_TRACE(guess);
    EXPECT_EQ(tool.tool().changeMasterPassword_oldPassword("new-secret", guess),
              platform::kDiskImageAuthenticationFailed);
  }
  // Even the right one is not checked any more in this run.
  EXPECT_EQ(tool.tool().changeMasterPassword_oldPassword("new-secret", "right-secret"),
            platform::kDiskImageAuthenticationFailed);
  // The fourth call returns the same status as a wrong guess; only this line shows that the limit
  // answered and not a comparison.
  EXPECT_THAT(tool.log(), HasSubstr("writeconfig: changeMasterPassword:oldPassword: refused: 3 old passwords did not "
                                    "match in this run; the password was not checked"));
}

TEST(PortableHomeMessagesTest, AHashIsGivenForOneNamedAccountOnly) {
  test::SeededMachine machine;
  LoggedTool tool;
  ASSERT_FALSE(tool.tool().empty());
  const Value bob = tool.tool().hashedPasswordForUser(test::SeededMachine::kUserName);
  ASSERT_NE(bob.dataValue(), nullptr);
  EXPECT_THAT(std::string(bob.dataValue()->begin(), bob.dataValue()->end()), StartsWith("$y$"));
  // Two kinds of answer: "" and "dsRecordsAll" are refused as names, while "*", "ghost" and
  // "gh\nost" end with no hash found, so "*" does not act as a wildcard. The newline is logged as
  // "?", which keeps the entry on one line.
  const struct {
    const char* name;
    const char* line;
  } refused[] = {
      {"", "writeconfig: hashedPasswordForUser: refused the name \"\""},
      {"*", "writeconfig: hashedPasswordForUser: no password hash for \"*\""},
      {"dsRecordsAll", "writeconfig: hashedPasswordForUser: refused the name \"dsRecordsAll\""},
      {"ghost", "writeconfig: hashedPasswordForUser: no password hash for \"ghost\""},
      {"gh\nost", "writeconfig: hashedPasswordForUser: no password hash for \"gh?ost\""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(tool.tool().hashedPasswordForUser(c.name).isNull());
  }
  const std::string log = tool.log();
  for (const auto& c : refused) EXPECT_THAT(log, HasSubstr(c.line));
  // The hash of the first call was handed out to the caller, so there was one that could have been
  // logged.
  EXPECT_THAT(log, Not(HasSubstr("$y$")));
}

}  // namespace
}  // namespace ostrel::writeconfig
