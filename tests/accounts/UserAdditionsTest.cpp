// SPDX-License-Identifier: LGPL-2.1-or-later
// Portable and encrypted homes, the master password, pairing with a directory server's account,
// the template size and the default managed settings of User, on a seeded sandbox machine with
// the real directory store and, where the helper tool answers, the real writeconfig.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/accounts/User.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DiskImageService.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/managed/BraskPrefObject.h"
#include "ostrel/util/cXMLDataConvertor.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kBob = test::SeededMachine::kUserName;
// The pairing tests stage a value under this key in the cached record and read it back to learn
// whether the account was read again.
constexpr const char* kAuthority = "dsAttrTypeStandard:AuthenticationAuthority";

// Asks the platform's authorization service for the seeded administrator's right to
// system.preferences. The check is an EXPECT because googletest's ASSERT macros return without a
// value and so cannot be used here. After a failure the caller gets whatever the service left in
// the pointer, which starts out null.
std::shared_ptr<platform::Authorization> adminAuthorization() {
  const platform::SecretBytes password(test::SeededMachine::kAdminPassword);
  std::shared_ptr<platform::Authorization> authorization;
  EXPECT_EQ(platform::services().authorization->createAuthorization(
                test::SeededMachine::kAdminName, &password, {"system.preferences"},
                platform::kAuthorizationFlagDefaults, &authorization),
            platform::errAuthorizationSuccess);
  return authorization;
}

// An account that is not in the directory, with a home folder staged.
std::shared_ptr<User> accountWithHome(const std::string& name, const std::optional<std::string>& home) {
  // The null node keeps the account apart from the directory, so the tests that use it see only
  // what they set on the object themselves.
  auto user = User::initWithRecordName_type_node(name.c_str(), kUsers, nullptr);
  user->setHomeDirectory(home);
  return user;
}

// Gives each test its own seeded machine, with no helper connection until the test calls
// connect(). Tests that need the helper call it first, while others rely on its absence or compare
// the results before and after.
class UserAdditionsTest : public ::testing::Test {
 protected:
  // Nothing here creates a socket at this sandbox path, so code that takes the system bus address
  // from the variable reaches no bus. The body may use machine_ although it is declared last,
  // because members are built before a constructor's body runs.
  UserAdditionsTest() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + machine_.path("/run/no-bus")).c_str(), 1); }
  // Looks the account up at the moment of the call. Tests that change bob's directory record
  // therefore do so first and call this afterwards, as the server account test does for each row.
  static std::shared_ptr<User> bob() {
    auto user = User::findUserByName_searchParent(kBob, false);
    EXPECT_NE(user, nullptr);
    return user;
  }
  // Starts the helper under the administrator's authorization. An empty tool() afterwards means
  // that it did not come up. A failed ASSERT leaves only this function, so the calling test still
  // runs on with its failure recorded.
  static void connect() {
    const auto liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(adminAuthorization());
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
  }

  test::SeededMachine machine_;
};

// ---- Portable homes ----------------------------------------------------------------------------

TEST_F(UserAdditionsTest, APortableHomeNamesItsVolume) {
  // The volume is the path component right after /media or /Volumes, and that prefix must match as
  // a whole component: /mediax/Data gives no volume. An empty component, as in "/media/", names
  // none either. A name with a space is taken as it stands.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"/media/Data/Users/ann", "Data"},
      {"/media/Data", "Data"},
      {"/Volumes/Data/Users/ann", "Data"},  // as another tool may have written it
      {"/media/My Disk/Users/ann", "My Disk"},
      {"/mediax/Data/Users/ann", std::nullopt},
      {"/Volumesx/Data/Users/ann", std::nullopt},
      {"/media", std::nullopt},
      {"/media/", std::nullopt},
      {"/home/ann", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [home, volume] : cases) {
    SCOPED_TRACE(home.value_or("<none>"));
    const auto user = accountWithHome("ann", home);
    EXPECT_EQ(user->portableUserVolume(), volume);
    // The proxy file lies directly in the home folder and has a path only when there is a volume.
    // Dereferencing home is sound because every row with a volume also has a home.
    EXPECT_EQ(user->pathToProxyFile(), volume ? std::optional(*home + "/.PortableUserRecord.xml") : std::nullopt);
  }
}

TEST_F(UserAdditionsTest, MovingAHomeOntoAVolumeAndBack) {
  const auto user = accountWithHome("ann", "/home/ann");
  // The default home is built from the volume and the record name: "Data" and "ann" give
  // /media/Data/Users/ann. Setting the volume below must arrive at the same path.
  EXPECT_EQ(user->defaultPortableUserHomeDirectoryOnVolume("Data"), "/media/Data/Users/ann");
  user->setPortableUserVolume("Data");
  EXPECT_EQ(user->homeDirectory(), "/media/Data/Users/ann");
  EXPECT_EQ(user->ruid(), "1");
  EXPECT_EQ(user->pathToProxyFile(), "/media/Data/Users/ann/.PortableUserRecord.xml");
  // Clearing the volume changes the home and, through it, the proxy path, but the ruid set by the
  // move stays. A caller cannot take a ruid of "1" as proof that the home is still portable.
  user->setPortableUserVolume(std::nullopt);
  EXPECT_EQ(user->homeDirectory(), "/home/ann");
  EXPECT_EQ(user->ruid(), "1") << "left as it was";
  EXPECT_EQ(user->pathToProxyFile(), std::nullopt);
  EXPECT_EQ(user->portableUserRecordDictionary(), std::nullopt);
}

// ---- Encrypted homes and homes on a file server --------------------------------------------------

TEST_F(UserAdditionsTest, TheHomeLocationTextNamesAnImageOrAServerHome) {
  // At most one of image and server is set in a row, since both are read from the single url entry
  // of the home location text.
  struct Case {
    std::optional<std::string> homeloc;
    std::optional<std::string> image;
    std::optional<std::string> server;
  };
  // An image needs a file URL with no host or with localhost, and its scheme may be in either
  // case. Escapes are decoded, so a%20b/x%25.img becomes "a b/x%.img", while a raw space, a
  // malformed %zz or an encoded zero byte rejects the whole URL. The wend scheme is returned
  // undecoded as a full URL and must be in lower case. A path entry without a url yields nothing.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"not pseudo-XML", std::nullopt, std::nullopt},
      {"<home_dir><path>/x</path></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>file:///home/ann/ann.sparsebundle</url></home_dir>", "/home/ann/ann.sparsebundle", std::nullopt},
      {"<home_dir><url>file://localhost/home/a%20b/x%25.img</url></home_dir>", "/home/a b/x%.img", std::nullopt},
      {"<home_dir><url>FILE:///home/ann/i</url></home_dir>", "/home/ann/i", std::nullopt},
      {"<home_dir><url>file://server/home/ann/i</url></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>file:///home/a b</url></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>file:///home/%zz</url></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>file:///home/a%00b</url></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>http://server/ann</url></home_dir>", std::nullopt, std::nullopt},
      {"<home_dir><url>wend://server.example.net/Users/ann</url><path>/ann</path></home_dir>", std::nullopt,
       "wend://server.example.net/Users/ann"},
      {"<home_dir><url>Wend://server/ann</url></home_dir>", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.homeloc.value_or("<none>"));
    const auto user = accountWithHome("ann", "/home/ann");
    user->setHomeloc(c.homeloc);
    EXPECT_EQ(user->encryptedDiskImagePath(), c.image);
    // The two yes-or-no answers must agree with the optionals: an account counts as encrypted, or
    // as having a server home, exactly when the matching path or URL can be read.
    EXPECT_EQ(user->isHomeDirEncrypted(), c.image.has_value());
    EXPECT_EQ(user->WendHomeDirURL(), c.server);
    EXPECT_EQ(user->hasWendHomeDir(), c.server.has_value());
  }
}

// The steps build on one account, so their order matters: a server home is replaced by an image, a
// bad path is refused, the text is cleared, and then it is built anew.
TEST_F(UserAdditionsTest, SettingTheImageKeepsTheOtherKeysAndClearingDropsThemAll) {
  const auto user = accountWithHome("ann", "/home/ann");
  user->setHomeloc("<home_dir><url>wend://server/ann</url><path>/ann</path></home_dir>");
  user->setEncryptedDiskImagePath("/home/ann/My <Image>.sparsebundle");
  const auto parsed = MutableDictionaryFromPseudoXMLString(user->homeloc().value_or(""));
  ASSERT_TRUE(parsed);
  // Comparing the parsed entries shows that only url was replaced and that path survived. The
  // space and angle brackets are stored percent-encoded, so "My <Image>" becomes My%20%3CImage%3E
  // and cannot be mistaken for tags in the pseudo-XML.
  EXPECT_EQ(*parsed,
            (Dictionary{{"url", Value("file:///home/ann/My%20%3CImage%3E.sparsebundle")}, {"path", Value("/ann")}}));
  EXPECT_THAT(*user->homeloc(), StartsWith("<home_dir>"));
  EXPECT_EQ(user->encryptedDiskImagePath(), "/home/ann/My <Image>.sparsebundle");
  // The image took over the url entry that held the wend address, so the account can no longer
  // have a server home.
  EXPECT_FALSE(user->hasWendHomeDir());

  // A path that makes no file URL changes nothing.
  const std::optional<std::string> before = user->homeloc();
  // Without a leading slash there is no absolute path to put in a file URL. The setter then keeps
  // the earlier text instead of clearing it.
  user->setEncryptedDiskImagePath("relative/image");
  EXPECT_EQ(user->homeloc(), before);

  // Turning encryption off leaves an empty string, not an absent value, and the path entry goes
  // with the url. That is why the text built a few lines further on holds a url alone.
  user->setHomeDirEncrypted(false);
  EXPECT_EQ(user->homeloc(), "");
  EXPECT_FALSE(user->isHomeDirEncrypted());
  EXPECT_EQ(user->defaultEncryptedDiskImagePath(), "/home/ann/ann.sparsebundle");
  // Turning encryption on without naming an image uses the default, which is the home folder plus
  // the record name: /home/ann and ann give /home/ann/ann.sparsebundle.
  user->setHomeDirEncrypted(true);
  EXPECT_EQ(user->homeloc(), "<home_dir><url>file:///home/ann/ann.sparsebundle</url></home_dir>");
  EXPECT_EQ(user->encryptedDiskImagePath(), "/home/ann/ann.sparsebundle");
  // An unparsable text is started afresh.
  user->setHomeloc("garbage");
  user->setEncryptedDiskImagePath("/i");
  EXPECT_EQ(user->homeloc(), "<home_dir><url>file:///i</url></home_dir>");
}

// ---- Passwords -----------------------------------------------------------------------------------

TEST_F(UserAdditionsTest, WithoutAConnectionThePasswordMessagesAreRefused) {
  // Each row pairs a call that needs the helper with the line it must log when there is no
  // connection.
  const struct {
    const char* line;
    std::function<std::int32_t()> call;
  } cases[] = {
      {"Can not change Hollin password without being authenticated first.",
       [] { return bob()->resetHollinPassword_newPassword("master", "new"); }},
      {"Can not set master password without being authenticated first.", [] { return User::setMasterPassword("m"); }},
      {"Can not change master password without being authenticated first.",
       [] { return User::changeMasterPassword_oldPassword("n", "o"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each row means that the expected line must come from this call and not
    // from an earlier one.
    LogCapture log;
    // The refusal is a plain -1, returned before any disk image status could be produced.
    EXPECT_EQ(c.call(), -1);
    EXPECT_THAT(log.lines(), Contains(c.line));
  }
  // The refused setMasterPassword("m") must leave no trace, neither in the answer about the
  // password nor on disk.
  EXPECT_FALSE(User::isMasterPasswordEnabled());
  EXPECT_FALSE(std::filesystem::exists(machine_.path("/var/lib/ostrel/master-password")));
}

// The checks form one sequence over a single stored password: a change with nothing set, an empty
// password, the first set, and then the table of changes. Moving a step alters the status expected
// of the later ones.
TEST_F(UserAdditionsTest, TheMasterPasswordIsKeptAsAHashOnlyRootReads) {
  connect();
  const std::string file = machine_.path("/var/lib/ostrel/master-password");
  ASSERT_FALSE(User::isMasterPasswordEnabled());
  EXPECT_EQ(User::changeMasterPassword_oldPassword("second-master", "first-master"), platform::kDiskImageNotSet);
  // An empty password is refused without being stored, otherwise the next call would report that a
  // password is already set.
  EXPECT_EQ(User::setMasterPassword(""), platform::kDiskImageInvalidPassword);
  ASSERT_EQ(User::setMasterPassword("first-master"), platform::kDiskImageNoError);
  EXPECT_TRUE(User::isMasterPasswordEnabled());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so exactly read and
  // write for the owner passes and nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The owner is checked only when the test itself runs as root, because a file created under
  // another user's identity would not belong to root.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 0u);
  }
  const std::string first = readWholeFile(file).value_or("");
  // The $y$ prefix marks a yescrypt hash in crypt's format. The search after it makes sure that
  // the password itself is not stored alongside.
  EXPECT_THAT(first, StartsWith("$y$"));
  EXPECT_EQ(first.find("first-master"), std::string::npos);

  // The rows run in order against the same file. The stored password stays first-master through
  // three refusals, becomes second-master in the fourth row, and becomes third-master in the last.
  // The fifth row proves that the replaced password has stopped working.
  const struct {
    const char* what;
    std::function<std::int32_t()> call;
    std::int32_t status;
  } steps[] = {
      {"a second set", [] { return User::setMasterPassword("other"); }, platform::kDiskImageAlreadySet},
      {"a wrong old password", [] { return User::changeMasterPassword_oldPassword("second-master", "guess"); },
       platform::kDiskImageAuthenticationFailed},
      {"an empty new password", [] { return User::changeMasterPassword_oldPassword("", "first-master"); },
       platform::kDiskImageInvalidPassword},
      {"the right old password", [] { return User::changeMasterPassword_oldPassword("second-master", "first-master"); },
       platform::kDiskImageNoError},
      {"the old password is no longer it",
       [] { return User::changeMasterPassword_oldPassword("third-master", "first-master"); },
       platform::kDiskImageAuthenticationFailed},
      {"the new one is", [] { return User::changeMasterPassword_oldPassword("third-master", "second-master"); },
       platform::kDiskImageNoError},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.call(), step.status);
  }
  const std::string last = readWholeFile(file).value_or("");
  EXPECT_NE(last, first) << "a fresh hash (and salt) for the new password";
  // Every password that was stored contains "master", so this one search covers all three of them.
  EXPECT_EQ(last.find("master"), std::string::npos);
  // No temporary of the replacements is left beside it.
  std::size_t files = 0;
  // Counts names that merely contain master-password, so a temporary with a prefix or suffix would
  // be found too. The expected one is the file itself.
  for (const auto& entry : std::filesystem::directory_iterator(machine_.path("/var/lib/ostrel"))) {
    files += entry.path().filename().string().find("master-password") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(UserAdditionsTest, ADamagedMasterPasswordFileIsNeitherTrustedNorReplaced) {
  connect();
  // Puts text that is not a hash in the file's place, going around the setter.
  machine_.sandbox().write("/var/lib/ostrel/master-password", "plain text\n");
  // The presence of the file is enough to count as enabled, even when its content cannot be used.
  EXPECT_TRUE(User::isMasterPasswordEnabled());
  EXPECT_EQ(User::setMasterPassword("m"), platform::kDiskImageStorageFailed);
  // The old password offered here is the file's very text, so code that compared the two directly
  // would accept it. The status is a storage failure and not a wrong password, which tells damage
  // apart from a bad guess.
  EXPECT_EQ(User::changeMasterPassword_oldPassword("n", "plain text"), platform::kDiskImageStorageFailed);
  EXPECT_EQ(readWholeFile(machine_.path("/var/lib/ostrel/master-password")), "plain text\n");
}

// The connection, the master password and the encrypted home are all in place, so the status
// cannot be blamed on a missing precondition.
TEST_F(UserAdditionsTest, ResettingAnEncryptedHomesPasswordIsNotSupportedHere) {
  connect();
  ASSERT_EQ(User::setMasterPassword("master"), platform::kDiskImageNoError);
  const auto user = bob();
  user->setHomeDirEncrypted(true);
  EXPECT_EQ(user->resetHollinPassword_newPassword("master", "new"), platform::kDiskImageNotSupported);
  EXPECT_EQ(platform::describeDiskImageStatus(platform::kDiskImageNotSupported), "not supported on this system");
}

TEST_F(UserAdditionsTest, TheHashedPasswordComesFromTheHelperOrTheNode) {
  // Read before connect(), so this value comes from the directory node. After connecting, the same
  // call must give an equal value, so callers need not care which route was taken. It holds data,
  // not a string, hence the conversion before the prefix check.
  const Value fromNode = bob()->cryptedPassword();
  ASSERT_NE(fromNode.dataValue(), nullptr);
  EXPECT_THAT(std::string(fromNode.dataValue()->begin(), fromNode.dataValue()->end()), StartsWith("$y$"));
  connect();
  EXPECT_EQ(bob()->cryptedPassword(), fromNode);
  // A name with no record in the local node gives a null value, not empty data.
  EXPECT_TRUE(
      User::initWithRecordName_type_node("ghost", kUsers, DSNode::openDefaultLocalNode())->cryptedPassword().isNull());
}

// ---- Pairing with a directory server's account ------------------------------------------------------

TEST_F(UserAdditionsTest, TheServerAccountNameComesFromTheLastFittingAuthorityPart) {
  // The authority splits at semicolons. A part fits when it begins with /LDAP and has exactly
  // three fields between colons, the middle one being the account. In the fourth row b:x:y:z has
  // four fields, so the earlier part wins and gives "first". An empty third field is accepted, as
  // in "/LDAP:ann:".
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {";ShadowHash;", std::nullopt},
      {";ShadowHash;;/LDAPv3/od.example.net:ann:4F3A", "ann"},
      {"/LDAPv3/a:first:1;/LDAPv3/b:second:2", "second"},
      {"/LDAPv3/a:first:1;/LDAPv3/b:x:y:z", "first"},
      {"/LDAPv3/a:only", std::nullopt},
      {";Kerberosv5;;/LDAP:ann:", "ann"},
      {"x/LDAP:ann:1", std::nullopt},
  };
  for (const auto& [authority, account] : cases) {
    SCOPED_TRACE(authority);
    // Rewrites bob's authority in the directory before the lookup on the next line, so that the
    // account found there carries this row's text.
    machine_.setLoginState(kBob, authority, "********");
    EXPECT_EQ(bob()->SBSAccountName(), account);
  }
  // An account with a mobile home has no server account.
  const auto user = bob();
  user->_setCachedObject_forKey(Value("1"), "dsAttrTypeStandard:CopyTimestamp");
  EXPECT_EQ(user->SBSAccountName(), std::nullopt);
}

// A stand-in for the pairing tool (this system ships none): a shell script at the tool's place
// in the sandbox that records its arguments, standard input and environment beside itself,
// prints "output" and exits with the status in "status".
class PairingToolTest : public UserAdditionsTest {
 protected:
  // The base class and its machine exist before folder_ is initialised, so systemPath can already
  // resolve the tool's place inside the sandbox.
  PairingToolTest()
      : folder_(std::filesystem::path(platform::systemPath("/System/Library/CoreServices/UpgradeUser")).parent_path()) {
    std::filesystem::create_directories(folder_);
    // The folder is written into the script as a full path, because the script may be started with
    // an empty environment and could not learn it from a variable. Arguments are recorded one to a
    // line, and a missing status file means exit 0.
    const std::string script = machine_.sandbox().write("/System/Library/CoreServices/UpgradeUser",
                                                        "#!/bin/sh\n"
                                                        "d=" +
                                                            folder_.string() +
                                                            "\n"
                                                            "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                                                            "cat > \"$d/stdin\"\n"
                                                            "env > \"$d/env\"\n"
                                                            "[ -f \"$d/output\" ] && cat \"$d/output\"\n"
                                                            "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    // The script has to be executable to be launched. The variable set afterwards marks the test's
    // own environment, so the recorded env shows whether the tool inherited it.
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    ::setenv("OSTREL_PAIRING_TEST_MARK", "1", 1);
  }
  void exitWith(int status) const { machine_.sandbox().write(recorded("status"), std::to_string(status) + "\n"); }
  // Returns the path without the sandbox root, since sandbox().write and machine_.path both add
  // it. folder_ already includes the root and would not do here.
  [[nodiscard]] std::string recorded(const std::string& name) const {
    return (std::filesystem::path(platform::linuxPath("/System/Library/CoreServices/UpgradeUser")).parent_path() / name)
        .string();
  }
  // The placeholder for an absent file keeps a tool that never ran apart from one that recorded
  // nothing.
  [[nodiscard]] std::string read(const std::string& name) const {
    return readWholeFile(machine_.path(recorded(name))).value_or("<missing>");
  }

  std::filesystem::path folder_;
};

TEST_F(PairingToolTest, PairingSendsTheFormThenThePasswordTextAndReReadsOnSuccessOnly) {
  const auto authorization = adminAuthorization();
  platform::AuthorizationExternalForm form{};
  ASSERT_EQ(authorization->makeExternalForm(&form), platform::errAuthorizationSuccess);
  // The form is binary, so the string is built with an explicit length and a zero byte does not
  // cut it short.
  const std::string formBytes(reinterpret_cast<const char*>(form.data()), form.size());
  struct Case {
    const char* what;
    std::optional<std::string> localPassword;
    int status;
    std::string passwordText;
    bool reRead;
  };
  const Case cases[] = {
      {"no local password: the server password alone", std::nullopt, 0, "server-pw", true},
      {"a local password after a line feed", "local-pw", 0, "server-pw\nlocal-pw", true},
      {"a failing tool's status, nothing re-read", std::nullopt, 3, "server-pw", false},
      {"status 1 is a failure too", std::nullopt, 1, "server-pw", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exitWith(c.status);
    const auto user = bob();
    // Stages a cached value that differs from the directory's. If the account is read again it
    // turns into ;ShadowHash;, and if not it stays ;staged;.
    user->_setCachedObject_forKey(Value(";staged;"), kAuthority);
    EXPECT_EQ(user->pairWithSBSAccount_SBSPassword_SBSNode_password_authorizationRef(
                  "ann", "server-pw", "/LDAPv3/od.example.net", c.localPassword, authorization),
              c.status);
    // The exact match also shows that neither password appears among the arguments, where other
    // processes could see it. They travel on standard input only.
    EXPECT_EQ(read("args"), "NoBackup\n/LDAPv3/od.example.net\nann\nbob\n");
    // The form comes first with no separator, as its length is fixed. With a local password the
    // rest is "server-pw\nlocal-pw", and without one there is no line feed at all.
    EXPECT_EQ(read("stdin"), formBytes + c.passwordText);
    EXPECT_THAT(read("env"), HasSubstr("OSTREL_PAIRING_TEST_MARK=1")) << "the caller's environment";
    EXPECT_EQ(user->_cachedFirstObjectForKey(kAuthority), c.reRead ? Value(";ShadowHash;") : Value(";staged;"));
  }
}

TEST_F(PairingToolTest, UnpairingSendsTheFormAloneAndReReadsOnZeroOrOne) {
  const auto authorization = adminAuthorization();
  // Status 1 leads to a new read here, whereas pairing treats it as a failure. Either way the
  // caller receives the tool's own status.
  for (const auto& [status, reRead] : {std::pair{0, true}, std::pair{1, true}, std::pair{2, false}}) {
    SCOPED_TRACE(status);
    exitWith(status);
    const auto user = bob();
    user->_setCachedObject_forKey(Value(";staged;"), kAuthority);
    EXPECT_EQ(user->unpairSBSAccountWithAuthorizationRef(authorization), status);
    EXPECT_EQ(read("args"), "Undo\nbob\n");
    // A length equal to the form's means that no password text follows it.
    EXPECT_EQ(read("stdin").size(), platform::kAuthorizationExternalFormLength);
    EXPECT_EQ(user->_cachedFirstObjectForKey(kAuthority), reRead ? Value(";ShadowHash;") : Value(";staged;"));
  }
}

TEST_F(PairingToolTest, TheNodeNameIsTrimmedAndKeptAfterTheFirstSuccess) {
  // The first run prints a usable name but exits with 1, so the result must depend on the status
  // and not on the output alone.
  exitWith(1);
  machine_.sandbox().write(recorded("output"), "  /LDAPv3/od.example.net \n\n");
  EXPECT_EQ(User::SBSNodeName(), std::nullopt);
  EXPECT_EQ(read("args"), "GetNode\n");
  EXPECT_THAT(read("env"), Not(HasSubstr("OSTREL_PAIRING_TEST_MARK"))) << "an empty environment";
  exitWith(0);
  EXPECT_EQ(User::SBSNodeName(), "/LDAPv3/od.example.net") << "a failed run is tried again";
  // With the old record removed, a second launch would show itself by writing args again. The
  // changed output below would also give a different name if the tool were asked.
  std::filesystem::remove(machine_.path(recorded("args")));
  machine_.sandbox().write(recorded("output"), "/LDAPv3/other\n");
  EXPECT_EQ(User::SBSNodeName(), "/LDAPv3/od.example.net");
  EXPECT_FALSE(std::filesystem::exists(machine_.path(recorded("args")))) << "not run again";
}

TEST_F(UserAdditionsTest, AMissingPairingToolIsLoggedAndFails) {
  const auto authorization = adminAuthorization();
  LogCapture log;
  // This call and the two after it each fail to start the tool and log the same line, which is
  // where the count of three comes from.
  EXPECT_EQ(User::SBSNodeName(), std::nullopt);
  EXPECT_EQ(bob()->pairWithSBSAccount_SBSPassword_SBSNode_password_authorizationRef("ann", "pw", "/LDAPv3/x",
                                                                                    std::nullopt, authorization),
            -1);
  EXPECT_EQ(bob()->unpairSBSAccountWithAuthorizationRef(authorization), -1);
  const std::string line = "caught exception the pairing tool " + machine_.path("/usr/libexec/ostrel/upgrade-user") +
                           " could not be started: named LaunchFailure while try to run UpgradeUser";
  std::size_t count = 0;
  for (const std::string& logged : log.lines()) count += logged == line ? 1 : 0;
  EXPECT_EQ(count, 3u);
  // A launch failure is logged after the password was handed over, so each line is searched for
  // it.
  for (const std::string& logged : log.lines()) EXPECT_EQ(logged.find("pw"), std::string::npos) << logged;
  // A null authorization gets its own status instead of the -1 of a failed launch, so it is
  // noticed before the tool is started.
  EXPECT_EQ(bob()->pairWithSBSAccount_SBSPassword_SBSNode_password_authorizationRef("ann", "pw", "/LDAPv3/x",
                                                                                    std::nullopt, nullptr),
            platform::errAuthorizationInvalidRef);
}

// ---- The home-folder template and the default managed settings -------------------------------------

TEST_F(UserAdditionsTest, WithoutAConnectionTheTemplateSizeIsZero) {
  // The template does hold a file, so the zero comes from the absent connection and not from an
  // empty folder.
  machine_.sandbox().write("/System/Library/User Template/Non_localized/.profile", std::string(100, 'p'));
  EXPECT_EQ(User::sizeOfUserHomeTemplate(), 0u);
}

TEST_F(UserAdditionsTest, TheTemplateSizeAddsTheFolderOfTheFirstLanguage) {
  connect();
  const std::string shared = std::string(100, 's');
  machine_.sandbox().write("/System/Library/User Template/Non_localized/.profile", shared);
  // The language folders differ widely in size, 1000, 20000 and 300000 bytes, so a total shows
  // which one was counted beside the shared 100.
  machine_.sandbox().write("/System/Library/User Template/English.lproj/Desktop/readme", std::string(1000, 'e'));
  machine_.sandbox().write("/System/Library/User Template/French.lproj/Desktop/lisez-moi", std::string(20000, 'f'));
  machine_.sandbox().write("/System/Library/User Template/pt_BR.lproj/Desktop/leia", std::string(300000, 'b'));
  machine_.sandbox().write("/System/Library/User Template/Klingon.lproj/x", "k");
  const std::uint32_t english = User::sizeOfUserHomeTemplate();
  ASSERT_GE(english, 1100u) << "Non_localized and English.lproj when no language is set";
  platform::PreferenceStore* store = platform::services().preferenceStore;
  const std::string global(platform::kAnyApplicationDomain);
  // Writes a language list to one scope of the preference store and synchronizes it, so the list
  // is stored before the next size is asked for.
  const auto prefer = [&](const Array& languages, platform::PreferenceUser user, platform::PreferenceHost host) {
    ASSERT_TRUE(store->setValue("CorvelLanguages", Value(languages), global, user, host));
    ASSERT_TRUE(store->synchronize(global, user, host));
  };
  prefer(Array{Value("fr")}, platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost);
  const std::uint32_t french = User::sizeOfUserHomeTemplate();
  // Swapping English for French removes 1000 bytes and adds 20000. If the English total were 1100,
  // this one must be at least 20100 and stay below 300100, which rules out the pt_BR folder.
  EXPECT_GE(french, english - 1000 + 20000);
  EXPECT_LT(french, english - 1000 + 300000);
  // The user's own list wins over the machine's; a region part matches its language's folder.
  prefer(Array{Value("pt")}, platform::PreferenceUser::CurrentUser, platform::PreferenceHost::AnyHost);
  // The machine's list still says French, whose folder is far too small to reach this bound.
  EXPECT_GE(User::sizeOfUserHomeTemplate(), english - 1000 + 300000);
  // A language without a folder falls back to English, after a scan of every folder in which a
  // name that is no language is logged and skipped.
  LogCapture log;
  prefer(Array{Value("ja")}, platform::PreferenceUser::CurrentUser, platform::PreferenceHost::AnyHost);
  // Equality with the first total shows that the machine's French list is not used as a second
  // choice, and that the Klingon folder adds nothing.
  EXPECT_EQ(User::sizeOfUserHomeTemplate(), english);
  EXPECT_THAT(log.lines(), Contains("VxBundleGetLocalizationInfoForLocalization returned false for Klingon"));
}

TEST_F(UserAdditionsTest, DefaultFamilySettingsForceLoggingAndTheChatAgentsControls) {
  const Dictionary raw = User::defaultFamilySettings();
  // Reads the raw settings back through the managed-preferences object, so the comparison covers
  // what a consumer of the domain would see. The two whitelist entries must be present as false
  // and not merely absent.
  const auto settings = BraskPrefObject::objectWithRAWDictionary(raw);
  EXPECT_EQ(settings->dictionaryForDomain("com.corvel.familycontrols.logging"),
            (Dictionary{{"applications", Value(true)}, {"web", Value(true)}, {"Chirra", Value(true)}}));
  EXPECT_EQ(settings->dictionaryForDomain("com.corvel.ChirraAgent"),
            (Dictionary{{"Setting.parentalControls", Value(true)},
                        {"Setting.parentalControls.forceChatLogging", Value(true)},
                        {"Setting.parentalControls.forceAIMWhitelist", Value(false)},
                        {"Setting.parentalControls.forceJabberWhitelist", Value(false)}}));
  // Goes to the raw form to make sure that no third domain is included, which the lookups by name
  // above could not reveal.
  const Dictionary* domains = raw.find("brask_application_data")->dictionaryValue();
  ASSERT_NE(domains, nullptr);
  EXPECT_EQ(domains->size(), 2u);
  // Each domain is stamped with the time it was set.
  const Value* forced = domains->find("com.corvel.ChirraAgent")->dictionaryValue()->find("Forced");
  ASSERT_NE(forced, nullptr);
  EXPECT_NE((*forced->arrayValue())[0].dictionaryValue()->find("brask_data_timestamp"), nullptr);
}

}  // namespace
}  // namespace ostrel
