// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/UserUtilities.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/LoginSessions.h"
#include "ostrel/platform/PreferenceStore.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using Lines = std::vector<std::string>;

// With no tool connected every gated operation logs its own line (or nothing) and returns its
// failure value; none of them launches a tool.
TEST(UserUtilitiesTest, AClosedGateGivesEachOperationsRefusalAndFailureValue) {
  test::SeededMachine machine;
  // A domain is given so that the null-domain test passes and each setter gets as far as the gate;
  // nullopt would bring out the other message, as the next test shows.
  const std::optional<std::string> domain = std::string("com.corvel.loginwindow");
  struct Case {
    const char* name;
    std::function<bool()> call;  // true when the result is the failure value
    Lines lines;
  };
  // The void operations give nothing to compare, so their lambdas return true and the log alone
  // decides the case. The others return whether they got their failure value: false from
  // copyPath:toPath:, 0 from directorySizeAtPath:, -1 from launchFibreConfig:.
  const Case cases[] = {
      {"setMachineBOOLValue",
       [&] {
         UserUtilities::setMachineBOOLValue_forKey_inDomain(true, "k", domain);
         return true;
       },
       {"Cannot setMachineBOOLValue without first being authenticated"}},
      {"setMachineIntValue",
       [&] {
         UserUtilities::setMachineIntValue_forKey_inDomain(7, "k", domain);
         return true;
       },
       {"Cannot setMachineIntValue without first being authenticated"}},
      {"setMachineString",
       [&] {
         UserUtilities::setMachineString_forKey_inDomain("v", "k", domain);
         return true;
       },
       {"Cannot setMachineString without first being authenticated"}},
      {"setMachineArray",
       [&] {
         UserUtilities::setMachineArray_forKey_inDomain(Array{}, "k", domain);
         return true;
       },
       {"Cannot setMachineArray without first being authenticated"}},
      {"setMachineDictionary",
       [&] {
         // A null dictionary with a valid domain still meets the gate's line, so the missing value
         // is not reported in its place.
         UserUtilities::setMachineDictionary_forKey_inDomain(std::nullopt, "k", domain);
         return true;
       },
       {"Cannot setMachineDictionary without first being authenticated"}},
      {"setMachinePreferencesForDomain",
       [&] {
         UserUtilities::setMachinePreferencesForDomain(std::string(platform::kAnyApplicationDomain));
         return true;
       },
       {"Cannot setMachinePreferencesForDomain without first being authenticated"}},
      {"copyPath:toPath:",
       [] { return !UserUtilities::copyPath_toPath("/a", "/b"); },
       {"Cannot copyPath:toPath without first being authenticated"}},
      {"movePath:toPath:",
       [] { return !UserUtilities::movePath_toPath("/a", "/b"); },
       {"Cannot movePath:toPath without first being authenticated"}},
      {"removeFileAtPath:",
       [] { return !UserUtilities::removeFileAtPath("/a"); },
       {"Cannot removeFileAtPath without first being authenticated"}},
      {"createFileWithContents:path:attributes:",
       [] {
         return !UserUtilities::createFileWithContents_path_attributes(Data{1, 2}, "/a", std::nullopt);
       },
       {"Cannot createFileWithContents without first being authenticated"}},
      {"killProcessID:withSignal:",
       [] {
         // Signal 0 makes kill check the process without delivering anything, so the test process
         // would survive even if the gate let the call through.
         UserUtilities::killProcessID_withSignal(::getpid(), 0);
         return true;
       },
       {"Cannot killProcessID without first being authenticated"}},
      {"createPath:attributes: is silent",
       [] {
         UserUtilities::createPath_attributes("/Users/x", std::nullopt);
         return true;
       },
       {}},
      {"setOwner:group:forDirectory: is silent",
       [] {
         UserUtilities::setOwner_group_forDirectory(Value("bob"), Value("staff"), "/Users/bob");
         return true;
       },
       {}},
      {"setOwner:forDirectory: is silent",
       [] {
         UserUtilities::setOwner_forDirectory(Value("bob"), "/Users/bob");
         return true;
       },
       {}},
      {"renameHomeFolder:to: is silent",
       [] {
         UserUtilities::renameHomeFolder_to("/Users/bob", "/Users/bobby");
         return true;
       },
       {}},
      {"directorySizeAtPath: is 0", [] { return UserUtilities::directorySizeAtPath("/Users") == 0; }, {}},
      {"launchFibreConfig: is -1", [] { return UserUtilities::launchFibreConfig(Value()) == -1; }, {}},
      {"setLockSecurePrefs:authString: is silent",
       [] {
         UserUtilities::setLockSecurePrefs_authString(true, "x");
         return true;
       },
       {}},
      {"setVarrowLockEnclosureState: is silent",
       [] {
         UserUtilities::setVarrowLockEnclosureState(true);
         return true;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the lines of earlier calls out of the comparison. An
    // empty expected list demands that nothing at all was logged.
    LogCapture log;
    EXPECT_TRUE(c.call());
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// The null-domain test comes before the gate: the closed gate's line is not logged then.
TEST(UserUtilitiesTest, ANullDomainIsRefusedBeforeTheGate) {
  test::SeededMachine machine;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"setMachineBOOLValue recieved NULL for domain",
       [] { UserUtilities::setMachineBOOLValue_forKey_inDomain(true, "k", std::nullopt); }},
      {"setMachineIntValue recieved NULL for domain",
       [] { UserUtilities::setMachineIntValue_forKey_inDomain(1, "k", std::nullopt); }},
      {"setMachineString recieved NULL for domain",
       [] { UserUtilities::setMachineString_forKey_inDomain("v", "k", std::nullopt); }},
      {"setMachineArray recieved NULL for domain",
       [] { UserUtilities::setMachineArray_forKey_inDomain(Array{}, "k", std::nullopt); }},
      {"setMachineDictionary recieved NULL for domain",
       [] { UserUtilities::setMachineDictionary_forKey_inDomain(Dictionary{}, "k", std::nullopt); }},
      {"setMachinePreferencesForDomain recieved NULL for domain",
       [] { UserUtilities::setMachinePreferencesForDomain(std::nullopt); }},
  };
  for (const auto& [line, call] : cases) {
    SCOPED_TRACE(line);
    LogCapture log;
    call();
    // One line and no more: if the gate were asked as well, its "Cannot ..." line would make two
    // and fail the comparison.
    EXPECT_EQ(log.lines(), Lines{line});
  }
}

// ---- Other console users, from the embedded machine's utmp ----

utmp entry(short type, const char* line, const char* user) {
  // Value-initialization zeroes the record, so the process id, times and host stay zero and the
  // unused bytes of both name fields are NUL.
  utmp u{};
  u.ut_type = type;
  // strncpy fills the fixed-width field: "tty1" is padded with NUL to the end, while a name as
  // long as the field would be stored without a terminator, which utmp permits.
  std::strncpy(u.ut_line, line, sizeof u.ut_line);
  std::strncpy(u.ut_user, user, sizeof u.ut_user);
  return u;
}

// Replaces the file at path with raw records laid end to end, the layout of a utmp file, then
// trailingBytes bytes of filler. The stream closes on return, so a reader called next sees the
// complete contents.
void writeUtmp(const std::string& path, const std::vector<utmp>& entries, std::size_t trailingBytes = 0) {
  // An ofstream does not create missing directories; without this the open would fail and the
  // records would be lost without an exception.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const utmp& u : entries) out.write(reinterpret_cast<const char*>(&u), sizeof u);
  // A record cut short (a writer caught halfway) is no session.
  const std::vector<char> partial(trailingBytes, 'x');
  out.write(partial.data(), static_cast<std::streamsize>(partial.size()));
}

TEST(UserUtilitiesTest, OtherConsoleUsersAreCountedFromCompletedLogins) {
  test::SeededMachine machine;
  const std::string utmpPath = machine.root() + "/run/utmp";
  // A missing list is no error: copyLoginSessions gives null for it, while hasOtherConsolerUsers
  // simply answers false.
  EXPECT_FALSE(UserUtilities::hasOtherConsolerUsers()) << "no session list";
  EXPECT_FALSE(platform::copyLoginSessions().has_value());

  // Of these types USER_PROCESS alone stands for a completed login. The DEAD_PROCESS record still
  // carries a user name, so a reader that went by a filled name field instead of the type would
  // count it.
  const utmp boot = entry(BOOT_TIME, "~", "reboot");
  const utmp getty = entry(LOGIN_PROCESS, "tty2", "LOGIN");
  const utmp ended = entry(DEAD_PROCESS, "tty3", "carl");
  const utmp ada = entry(USER_PROCESS, "tty1", "ada");
  const utmp bob = entry(USER_PROCESS, ":0", "bob");
  struct Case {
    const char* name;
    std::vector<utmp> entries;
    std::size_t trailing;
    bool expected;
  };
  // One login gives false and two give true, so a miscount by one shows. The third case has four
  // records but two logins. In the last, half a record follows the one login, and taking it for a
  // session would turn the answer to true.
  const Case cases[] = {
      {"no entries", {}, 0, false},
      {"one login among other records", {boot, getty, ada, ended}, 0, false},
      {"two logins", {boot, ada, getty, bob}, 0, true},
      {"one login and a partial record", {ada}, sizeof(utmp) / 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeUtmp(utmpPath, c.entries, c.trailing);
    EXPECT_EQ(UserUtilities::hasOtherConsolerUsers(), c.expected);
  }
  // The ended session lies between the two logins. It must be skipped without leaving a gap, so
  // that the sessions have the indexes 0 and 1 in file order.
  writeUtmp(utmpPath, {ada, ended, bob});
  const auto sessions = platform::copyLoginSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  EXPECT_EQ((*sessions)[0].userName, "ada");
  EXPECT_EQ((*sessions)[0].id, "tty1");
  EXPECT_EQ((*sessions)[1].userName, "bob");
  EXPECT_TRUE((*sessions)[1].loginDone);
}

}  // namespace
}  // namespace ostrel
