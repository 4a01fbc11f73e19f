// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/PreferenceFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/Paths.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel::platform::native {
namespace {

using User = PreferenceUser;
using Host = PreferenceHost;
constexpr const char* kDomain = "com.corvel.loginwindow";

// Each test gets a fresh sandbox and a store with nothing loaded. The sandbox is declared first,
// so it is in place before the store is built and goes away after it.
class PreferenceFilesTest : public ::testing::Test {
 protected:
  // Reads the file itself, past the store's copy in memory, to show what another process would
  // find. A missing file, one that holds no dictionary and a missing key all give no value.
  std::optional<Value> fileValue(const std::string& key, User user, Host host) {
    auto value = readPropertyListFile(*PreferenceFiles::fileFor(kDomain, user, host));
    if (!value || !value->dictionaryValue()) return std::nullopt;
    const Value* found = value->dictionaryValue()->find(key);
    // Copied out, because the pointer leads into a value that ends with this function.
    return found ? std::optional<Value>(*found) : std::nullopt;
  }

  test::SandboxRoot sandbox_;
  PreferenceFiles store_;
};

TEST_F(PreferenceFilesTest, EachScopeIsItsOwnFileUnderTheRootOrTheHome) {
  const std::string host = *hostIdentity();
  const std::string home = currentUserHome();
  // The real machine's configuration folder never moves an embedded machine's user scope.
  ::setenv("XDG_CONFIG_HOME", "/elsewhere", 1);
  struct Case {
    User user;
    Host host;
    std::string file;
  };
  const Case cases[] = {
      {User::AnyUser, Host::AnyHost, sandbox_.root() + "/etc/ostrel/preferences/com.corvel.loginwindow.plist"},
      {User::AnyUser, Host::CurrentHost,
       sandbox_.root() + "/etc/ostrel/preferences/ByHost/com.corvel.loginwindow." + host + ".plist"},
      {User::CurrentUser, Host::AnyHost, home + "/.config/ostrel/preferences/com.corvel.loginwindow.plist"},
      {User::CurrentUser, Host::CurrentHost,
       home + "/.config/ostrel/preferences/ByHost/com.corvel.loginwindow." + host + ".plist"},
  };
  // Each scope gets its own number, so a value read from another scope's file cannot pass for the
  // right one.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(PreferenceFiles::fileFor(kDomain, c.user, c.host), c.file);
    ASSERT_TRUE(store_.setValue("which", Value(n), kDomain, c.user, c.host));
    // setValue changes only the copy in memory; the file is written here.
    ASSERT_TRUE(store_.synchronize(kDomain, c.user, c.host));
    EXPECT_EQ(fileValue("which", c.user, c.host), Value(n));
    ++n;
  }
  EXPECT_EQ(home.rfind(sandbox_.root(), 0), 0u) << "an embedded machine's home stays inside it";
  ::unsetenv("XDG_CONFIG_HOME");
}

// The user counts before the application: write 4, the global domain of the current user, already
// hides write 3, the application's own value for any user. Within one user the application's
// domain wins, and within one domain the current host.
TEST_F(PreferenceFilesTest, OrdinaryLookupGoesFromTheMostSpecificScope) {
  const std::string global(kAnyApplicationDomain);
  struct Write {
    std::string domain;
    User user;
    Host host;
  };
  // Written least specific first; after each write the lookup must see the newest one.
  const Write writes[] = {
      {global, User::AnyUser, Host::AnyHost},      {global, User::AnyUser, Host::CurrentHost},
      {kDomain, User::AnyUser, Host::AnyHost},     {kDomain, User::AnyUser, Host::CurrentHost},
      {global, User::CurrentUser, Host::AnyHost},  {global, User::CurrentUser, Host::CurrentHost},
      {kDomain, User::CurrentUser, Host::AnyHost}, {kDomain, User::CurrentUser, Host::CurrentHost},
  };
  EXPECT_EQ(store_.copyAppValue("k", kDomain), std::nullopt);
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(store_.setValue("k", Value(static_cast<int>(i)), writes[i].domain, writes[i].user, writes[i].host));
    // No synchronize is needed, since a process sees its own changes at once.
    EXPECT_EQ(store_.copyAppValue("k", kDomain), Value(static_cast<int>(i)));
  }
  // Asked for the global domain itself, the lookup ignores the application's writes. Of the global
  // ones, 0, 1, 4 and 5, the last is the most specific.
  EXPECT_EQ(store_.copyAppValue("k", global), Value(5));
}

TEST_F(PreferenceFilesTest, SynchronizeMergesWithWhatOtherProcessesWrote) {
  PreferenceFiles other;  // another process's view of the same machine
  // This also gives the store its view of the domain, from before the other process writes its
  // file.
  ASSERT_TRUE(store_.setValue("mine", Value("a"), kDomain, User::AnyUser, Host::CurrentHost));
  ASSERT_TRUE(other.setValue("theirs", Value("b"), kDomain, User::AnyUser, Host::CurrentHost));
  ASSERT_TRUE(other.synchronize(kDomain, User::AnyUser, Host::CurrentHost));
  EXPECT_EQ(store_.copyValue("theirs", kDomain, User::AnyUser, Host::CurrentHost), std::nullopt)
      << "reads come from the process's copy until it synchronizes";
  // Takes in the file as it is now and lays only this process's own changes over it, so neither
  // side's key is lost.
  ASSERT_TRUE(store_.synchronize(kDomain, User::AnyUser, Host::CurrentHost));
  EXPECT_EQ(store_.copyValue("theirs", kDomain, User::AnyUser, Host::CurrentHost), Value("b"));
  EXPECT_EQ(fileValue("mine", User::AnyUser, Host::CurrentHost), Value("a"));
  EXPECT_EQ(fileValue("theirs", User::AnyUser, Host::CurrentHost), Value("b"));

  // Setting no value removes the key, and the removal reaches the file in the same way as a
  // change.
  ASSERT_TRUE(other.setValue("mine", std::nullopt, kDomain, User::AnyUser, Host::CurrentHost));
  ASSERT_TRUE(other.synchronize(kDomain, User::AnyUser, Host::CurrentHost));
  EXPECT_EQ(fileValue("mine", User::AnyUser, Host::CurrentHost), std::nullopt);
}

TEST_F(PreferenceFilesTest, AFileThatCannotBeReadIsNeverReplaced) {
  const std::string file = *PreferenceFiles::fileFor(kDomain, User::AnyUser, Host::AnyHost);
  // The text breaks off before the value and the closing tags, so it cannot be parsed.
  sandbox_.write("/Library/Preferences/com.corvel.loginwindow.plist", "<plist><dict><key>x</key>");
  LogCapture log;
  EXPECT_EQ(store_.copyValue("x", kDomain, User::AnyUser, Host::AnyHost), std::nullopt);
  // Accepted all the same, because the change is only kept in memory until the next synchronize.
  ASSERT_TRUE(store_.setValue("x", Value(1), kDomain, User::AnyUser, Host::AnyHost));
  // Writing now would leave a file with nothing but "x" and destroy whatever could still be
  // rescued from the damaged one.
  EXPECT_FALSE(store_.synchronize(kDomain, User::AnyUser, Host::AnyHost));
  EXPECT_EQ(readWholeFile(file), "<plist><dict><key>x</key>");
  EXPECT_FALSE(log.lines().empty());

  // Once the file is mended, the kept change is written.
  ASSERT_TRUE(writePropertyListFile(file, Value(Dictionary{{"y", 2}})));
  ASSERT_TRUE(store_.synchronize(kDomain, User::AnyUser, Host::AnyHost));
  EXPECT_EQ(fileValue("x", User::AnyUser, Host::AnyHost), Value(1));
  // The key that came with the mended file survives next to the kept change.
  EXPECT_EQ(fileValue("y", User::AnyUser, Host::AnyHost), Value(2));
}

// The domain becomes part of a file name, so a separator or a dot name could lead out of the
// preferences folder. Setting, synchronizing and reading each refuse such a domain.
TEST_F(PreferenceFilesTest, DomainsThatAreNotPlainNamesAreRefused) {
  for (const char* domain : {"", ".", "..", "../escape", "a/b"}) {
    SCOPED_TRACE(domain);
    EXPECT_FALSE(store_.setValue("k", Value(1), domain, User::AnyUser, Host::AnyHost));
    EXPECT_FALSE(store_.synchronize(domain, User::AnyUser, Host::AnyHost));
    EXPECT_EQ(store_.copyValue("k", domain, User::AnyUser, Host::AnyHost), std::nullopt);
  }
  // One folder up from the preferences, which is where "../escape" would have ended.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.path("/Library/escape.plist")));
}

}  // namespace
}  // namespace ostrel::platform::native
