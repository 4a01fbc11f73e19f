// SPDX-License-Identifier: LGPL-2.1-or-later
// Passwords, the authentication authority and the self-change markers of User, on a seeded
// sandbox machine with the real directory store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel/accounts/User.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Services.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Checks passwords, the authentication authority that tells an enabled account from a disabled
// one, and the markers that let a holder change fields of the own account. Staged changes are
// looked up in the object's cache and list of modified fields, immediate writes through stored(),
// which reads the directory afresh. The recording centre ties successful changes to their posts
// and refused ones to silence. The last tests attempt writes in an unprivileged child process,
// where the store refuses them, and then compare the records in the parent.
constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kAuthority = "dsAttrTypeStandard:AuthenticationAuthority";
constexpr const char* kPasswordField = "dsAttrTypeStandard:Password";
constexpr const char* kBob = test::SeededMachine::kUserName;
constexpr const char* kBobPassword = test::SeededMachine::kUserPassword;

// Records what is posted and forwards it to the real centre.
class RecordingCenter : public platform::DistributedNotificationCenterWrapper {
 public:
  // Base classes are initialised first, so the wrapper holds the previous centre by the time
  // scope_ puts this object in its place.
  RecordingCenter()
      : DistributedNotificationCenterWrapper(*platform::services().distributedNotificationCenter),
        scope_(&platform::Services::distributedNotificationCenter, this) {}
  void post(std::string_view name, const Dictionary* payload, platform::NotificationReach reach) override {
    names.emplace_back(name);
    // A post without a payload adds a name and no payload, so the two lists share an index only
    // while each post carries one.
    if (payload != nullptr) payloads.push_back(*payload);
    DistributedNotificationCenterWrapper::post(name, payload, reach);
  }
  std::vector<std::string> names;
  std::vector<Dictionary> payloads;

 private:
  platform::ScopedService<platform::DistributedNotificationCenter> scope_;
};

// What the directory holds for one attribute of an account, read through a fresh object.
std::vector<std::string> stored(const std::string& name, const std::string& attributeType) {
  // Reading through a new record keeps staged or stale values of the tested object out of the
  // answer.
  const auto record = DSRecord::initWithRecordName_type_node(name.c_str(), kUsers, DSNode::openDefaultLocalNode());
  std::vector<std::string> values;
  if (const auto found = record->attributeForType_fullInfo(attributeType, false)) {
    // An absent attribute and one without values both give an empty list here. A value that has no
    // text form is shown as "<data>".
    for (const Value& value : *found) values.push_back(value.stringValue() ? *value.stringValue() : "<data>");
  }
  return values;
}

class UserPasswordsTest : public ::testing::Test {
 protected:
  UserPasswordsTest() {
    // Posts go to a bus that is not there, so no test reaches a machine bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + machine_.path("/run/no-bus")).c_str(), 1);
  }
  std::shared_ptr<User> bob() {
    auto user = User::findUserByName_searchParent(kBob, false);
    EXPECT_NE(user, nullptr);
    return user;
  }
  // An account with no node and no directory record: staging works on it, while password checks
  // and immediate writes fail.
  static std::shared_ptr<User> newAccount() { return User::initWithRecordName_type_node("", kUsers, nullptr); }
  // Uses bob's name on a network node. The top-level name .invalid is reserved and never resolves,
  // so no real server can answer.
  static std::shared_ptr<User> remoteAccount() {
    return User::initWithRecordName_type_node(kBob, kUsers, DSNode::nodeWithName("/LDAPv3/ldap.invalid"));
  }

  // The members build on each other in this order: the recorder wraps the centre in place once the
  // machine is set up, and it is removed again before the machine is.
  test::SeededMachine machine_;
  RecordingCenter center_;
  LogCapture log_;
};

// Runs one set of checks over six getter and setter pairs through member pointers. A marker is an
// attribute that holds the account's own short name when the holder may change the field, and is
// absent when not.
TEST_F(UserPasswordsTest, SelfChangeMarkers) {
  struct Marker {
    const char* what;
    bool (User::*get)();
    void (User::*set)(bool);
    std::vector<const char*> markers;  // what the setter stages
    bool seeded;                       // bob's seeded answer
    bool remoteAnswer;                 // the fixed answer outside the local directory
  };
  // The picture is the one permission that stages two markers, for the path and for the image.
  // Password and hint are the two that answer true outside the local directory.
  const Marker markers[] = {
      {"password",
       &User::userCanChangePassword,
       &User::setUserCanChangePassword,
       {"dsAttrTypeNative:_writers_passwd"},
       true,
       true},
      {"hint", &User::userCanChangeHint, &User::setUserCanChangeHint, {"dsAttrTypeNative:_writers_hint"}, true, true},
      {"full name",
       &User::userCanChangeFullName,
       &User::setUserCanChangeFullName,
       {"dsAttrTypeNative:_writers_realname"},
       true,
       false},
      {"linked identity",
       &User::userCanChangeLinkedIdentityName,
       &User::setUserCanChangeLinkedIdentityName,
       {"dsAttrTypeNative:_writers_LinkedIdentity"},
       false,
       false},
      {"certificate",
       &User::userCanChangeCertificate,
       &User::setUserCanChangeCertificate,
       {"dsAttrTypeNative:_writers_UserCertificate"},
       false,
       false},
      {"picture",
       &User::userCanChangePicture,
       &User::setUserCanChangePicture,
       {"dsAttrTypeNative:_writers_picture", "dsAttrTypeNative:_writers_jpegphoto"},
       true,
       false},
  };
  for (const Marker& m : markers) {
    SCOPED_TRACE(m.what);
    const auto user = bob();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(((*user).*m.get)(), m.seeded);
    // The opposite of the seeded answer comes first, so the first call is a real change and the
    // second returns to the start. For the password, seeded true, the order is false, then true.
    for (const bool canChange : {!m.seeded, m.seeded}) {
      ((*user).*m.set)(canChange);
      EXPECT_EQ(((*user).*m.get)(), canChange);
      for (const char* marker : m.markers) {
        // Granting stores the short name in the marker; withdrawing takes the marker out of the
        // cache instead of storing a negative value.
        EXPECT_EQ(user->_cachedFirstObjectForKey(marker), canChange ? std::optional<Value>(Value(kBob)) : std::nullopt)
            << marker;
        // The field is set twice by the end of the loop, yet it may be listed as modified just
        // once.
        EXPECT_EQ(std::count(user->_modifiedFields().begin(), user->_modifiedFields().end(), marker), 1) << marker;
      }
    }
    // One entry for a single marker and two for the picture: the setters stage nothing besides
    // their own fields.
    EXPECT_EQ(user->_modifiedFields().size(), m.markers.size());
    // The shadow-password switch leaves the markers alone.
    user->setShadowPassword(false);
    // Both sides are now staged in the same object, and the marker still gives the seeded answer.
    EXPECT_EQ(((*user).*m.get)(), m.seeded);

    // Outside the local directory the answer is fixed and the setters do nothing.
    const auto remote = remoteAccount();
    // The remote account bears bob's name as well, so the fixed answer comes from its node and not
    // from bob's markers. The setter is then given the opposite value, which would show if it had
    // any effect.
    EXPECT_EQ(((*remote).*m.get)(), m.remoteAnswer);
    ((*remote).*m.set)(!m.remoteAnswer);
    EXPECT_EQ(((*remote).*m.get)(), m.remoteAnswer);
    EXPECT_THAT(remote->_modifiedFields(), IsEmpty());
  }

  // The picture marker answers for any of its values.
  test::seedUser("pat",
                 Dictionary{{"dsAttrTypeNative:_writers_jpegphoto", Value(Array{Value("other"), Value("pat")})}});
  // Quinn's picture marker names someone else, and the password marker differs from the short name
  // in letter case alone. Neither grants anything.
  test::seedUser("quinn", Dictionary{{"dsAttrTypeNative:_writers_jpegphoto", Value("other")},
                                     {"dsAttrTypeNative:_writers_passwd", Value("QUINN")}});
  // Pat's name is the second value of the marker, so looking at the first value alone would
  // wrongly refuse.
  EXPECT_TRUE(User::findUserByName_searchParent("pat", false)->userCanChangePicture());
  EXPECT_FALSE(User::findUserByName_searchParent("quinn", false)->userCanChangePicture());
  // The marker must hold the short name exactly.
  EXPECT_FALSE(User::findUserByName_searchParent("quinn", false)->userCanChangePassword());
}

TEST_F(UserPasswordsTest, ShadowPasswordIsStagedOnlyInTheLocalDirectory) {
  const auto user = bob();
  ASSERT_TRUE(user->shadowPassword());
  user->setShadowPassword(false);
  EXPECT_FALSE(user->shadowPassword());
  // Switching off is a staged change too: the field has to be listed so that a commit can remove
  // it from the directory.
  EXPECT_THAT(user->_modifiedFields(), ElementsAre("dsAttrTypeNative:_shadow_passwd"));
  user->setShadowPassword(true);
  EXPECT_TRUE(user->shadowPassword());
  EXPECT_EQ(user->_cachedFirstObjectForKey("dsAttrTypeNative:_shadow_passwd"), Value(""));

  // An account without a node is treated as local, so the switch takes effect before the account
  // has been written anywhere.
  const auto fresh = newAccount();
  fresh->setShadowPassword(true);
  EXPECT_TRUE(fresh->shadowPassword());

  const auto remote = remoteAccount();
  remote->setShadowPassword(true);
  // Outside the local directory the setter is ignored without an error, so a caller learns of it
  // only by reading the value back.
  EXPECT_FALSE(remote->shadowPassword());
  EXPECT_THAT(remote->_modifiedFields(), IsEmpty());
}

TEST_F(UserPasswordsTest, PendingPasswordStaysOutOfTheCache) {
  const auto user = bob();
  EXPECT_FALSE(user->_hasPendingPassword());
  // Taken by value, so it stays as it was when the object's cache changes.
  const Dictionary before = user->_cache();
  user->setPassword("new-secret");
  EXPECT_TRUE(user->_hasPendingPassword());
  // The no-login password is a pending password as well; it replaces the one staged before and
  // does not cancel the staging.
  user->setNoLoginPassword();
  EXPECT_TRUE(user->_hasPendingPassword());
  EXPECT_EQ(user->_cache(), before);
  // The pending password is not listed among the modified fields. Code that decides whether there
  // is anything to commit has to ask _hasPendingPassword() too.
  EXPECT_THAT(user->_modifiedFields(), IsEmpty());
  // Staging writes nothing: the directory still checks the old password.
  EXPECT_TRUE(user->verifyPassword(kBobPassword));
}

TEST_F(UserPasswordsTest, PasswordChecks) {
  // An enabled account (an account without an authority or password field reads as disabled).
  test::seedUser("emma", Dictionary{{"dsAttrTypeStandard:UniqueID", Value("630")},
                                    {"dsAttrTypeStandard:AuthenticationAuthority", Value(";ShadowHash;")},
                                    {"dsAttrTypeStandard:Password", Value("********")}});
  // The password is set through the node once the record has been seeded, because it needs an
  // account to belong to.
  ASSERT_TRUE(DSNode::openDefaultLocalNode()->setPasswordAsRoot_forUser(std::string(), "emma"));
  const auto user = bob();
  const auto emma = User::findUserByName_searchParent("emma", false);
  const auto fresh = newAccount();
  // The calls run while the array is being built, from top to bottom. Authenticating with the
  // right password comes last, so no earlier row runs with the session it opens, and
  // deauthenticate() below has something to close.
  const struct {
    const char* what;
    bool result;
    bool expected;
  } cases[] = {
      {"the right password", user->verifyPassword(kBobPassword), true},
      {"a wrong password", user->verifyPassword("wrong"), false},
      {"the password in other letter case", user->verifyPassword("BOB-SANDBOX-PASS"), false},
      {"bob's password is not empty", user->hasEmptyPassword(), false},
      {"emma's password is empty", emma->hasEmptyPassword(), true},
      {"a new account verifies nothing", fresh->verifyPassword(""), false},
      {"a new account has no empty password", fresh->hasEmptyPassword(), false},
      {"a new account cannot authenticate", fresh->authenticate(""), false},
      {"a wrong password does not authenticate", user->authenticate("wrong"), false},
      {"the right password authenticates", user->authenticate(kBobPassword), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, c.expected);
  }
  user->deauthenticate();
  // Giving up the authentication closes the record and leaves the node open.
  EXPECT_TRUE(user->node()->isOpen());
  EXPECT_FALSE(user->isOpen());
  // Checking a password or authenticating is not a change, so nothing is announced.
  EXPECT_THAT(center_.names, IsEmpty());
}

// Each row depends on the ones before it, since the password moves on from bob's own to next-pass
// and then to third-pass. The order of the rows must be kept.
TEST_F(UserPasswordsTest, HolderChangesThePasswordAtOnce) {
  const auto user = bob();
  const struct {
    const char* what;
    const char* newPassword;
    const char* oldPassword;
    std::int32_t status;
  } cases[] = {
      {"a wrong old password", "next-pass", "wrong", platform::kDirectoryAuthenticationFailed},
      {"the right old password", "next-pass", kBobPassword, platform::kDirectoryNoError},
      {"the old one no longer checks", "third-pass", kBobPassword, platform::kDirectoryAuthenticationFailed},
      {"the new one does", "third-pass", "next-pass", platform::kDirectoryNoError},
  };
  // Counts the rows that succeeded so far. Over the four rows it reads 0, 1, 1 and 2, and the
  // number of posts has to match after each of them.
  std::size_t successes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(user->setPassword_oldPassword(c.newPassword, c.oldPassword), c.status);
    if (c.status == platform::kDirectoryNoError) ++successes;
    // Only a change that succeeded is announced.
    EXPECT_EQ(center_.names.size(), successes);
  }
  EXPECT_TRUE(user->verifyPassword("third-pass"));
  // Compares against the public constant, while the bus test spells the name out, so a changed
  // constant is noticed there.
  for (const std::string& name : center_.names) EXPECT_EQ(name, kUserPasswordDidChangeNotification);
  ASSERT_FALSE(center_.payloads.empty());
  EXPECT_EQ(*center_.payloads[0].find("name"), Value(kBob));

  // An account that is not in the directory gets a failure, never a success.
  log_.clear();
  // The log is emptied first, so that the error line expected below belongs to this call and not
  // to the refused rows above.
  EXPECT_EQ(newAccount()->setPassword_oldPassword("a", "b"), platform::kDirectoryInvalidReference);
  EXPECT_EQ(center_.names.size(), successes);
  EXPECT_THAT(log_.lines(), Contains(StartsWith("### Error:-6508 File:User Line:")));
}

TEST_F(UserPasswordsTest, DisableAndEnableWriteAtOnceAndKeepOtherStagedChanges) {
  const auto user = bob();
  // Stages an unrelated field, to show that the immediate writes neither commit it nor throw it
  // away.
  user->setFullName("Staged Name");
  user->_setCachedObject_forKey(Value("*"), kPasswordField);  // a staged change the write replaces

  user->disableUser();
  // The disabled state is a pair: the authority becomes ;basic; and the password field becomes a
  // single star. Enabling puts back ;ShadowHash; and eight stars, and both fields have to change
  // together.
  EXPECT_THAT(stored(kBob, kAuthority), ElementsAre(";basic;"));
  EXPECT_THAT(stored(kBob, kPasswordField), ElementsAre("*"));
  EXPECT_TRUE(user->isDisabledUser());
  EXPECT_TRUE(User::findUserByName_searchParent(kBob, false)->isDisabledUser());
  // The staged password field is gone from the list because the write has settled it. If it
  // stayed, a later commit could bring back an outdated value.
  EXPECT_THAT(user->_modifiedFields(), ElementsAre("dsAttrTypeStandard:RealName"));
  EXPECT_EQ(user->fullName(), "Staged Name");

  user->enableUser();
  EXPECT_THAT(stored(kBob, kAuthority), ElementsAre(";ShadowHash;"));
  EXPECT_THAT(stored(kBob, kPasswordField), ElementsAre("********"));
  EXPECT_FALSE(user->isDisabledUser());
  EXPECT_FALSE(User::findUserByName_searchParent(kBob, false)->isDisabledUser());
  // One post for each call, in the order of the calls; the staged full name is not announced.
  EXPECT_THAT(center_.names, ElementsAre(kUserWasDisabledNotification, kUserWasEnabledNotification));
}

// Counts the password checks that reach the directory, and forwards them.
class CountingPasswordChecks : public platform::DirectoryServiceWrapper {
 public:
  // Takes hold of the real directory service before scope_ installs this object, so forwarded
  // calls reach the real one.
  CountingPasswordChecks()
      : DirectoryServiceWrapper(*platform::services().directory), scope_(&platform::Services::directory, this) {}
  platform::DirectoryStatus authenticate(platform::NodeReference node, std::string_view method, bool checkOnly,
                                         const platform::DataBuffer& authentication, platform::DataBuffer* response,
                                         platform::ContinuationData* continuation) override {
    // Counts the clear-text method alone. Authentication by other methods is forwarded without
    // being counted.
    if (method == platform::kDSStdAuthNodeNativeClearTextOK) ++checks;
    return DirectoryServiceWrapper::authenticate(node, method, checkOnly, authentication, response, continuation);
  }
  int checks = 0;

 private:
  platform::ScopedService<platform::DirectoryService> scope_;
};

// The account's own object refuses before asking its node, which may be one (a network node)
// that does not know the local disabled states.
TEST_F(UserPasswordsTest, ADisabledAccountNeverAuthenticates) {
  // Installed before bob is looked up, so that directory calls made from then on pass through the
  // counter.
  CountingPasswordChecks directory;
  const auto user = bob();
  user->disableUser();
  ASSERT_TRUE(user->isDisabledUser());
  EXPECT_FALSE(user->verifyPassword(kBobPassword));
  EXPECT_FALSE(user->authenticate(kBobPassword));
  EXPECT_FALSE(User::findUserByName_searchParent(kBob, false)->verifyPassword(kBobPassword));
  // Three attempts were refused, one of them through a newly found object, and the count must
  // still be zero. The return values alone could not show this, since the node might have refused
  // as well.
  EXPECT_EQ(directory.checks, 0) << "a disabled account's password went to the node";
  // The refusal is the disabled state's: enabled again, the same password checks.
  user->enableUser();
  EXPECT_TRUE(user->verifyPassword(kBobPassword));
  EXPECT_TRUE(user->authenticate(kBobPassword));
  // verifyPassword() and authenticate() send one check each; the refused attempts add nothing to
  // the two.
  EXPECT_EQ(directory.checks, 2);
  user->deauthenticate();
}

TEST_F(UserPasswordsTest, EnableWithASavedHashPutsThePasswordBack) {
  // The hash is saved while bob still has the seeded password, before the change to the temporary
  // one.
  const auto saved = DSNode::openDefaultLocalNode()->hashedPasswordForUser(kBob);
  ASSERT_TRUE(saved.has_value());
  const auto user = bob();
  // Without this change the last checks would prove nothing, as the seeded password would work
  // whether or not the hash was put back.
  ASSERT_EQ(user->setPassword_oldPassword("temporary", kBobPassword), platform::kDirectoryNoError);
  user->disableUser();
  user->enableUserWithPassword(*saved);
  EXPECT_TRUE(user->verifyPassword(kBobPassword));
  // The saved hash replaces the temporary password instead of being accepted alongside it.
  EXPECT_FALSE(user->verifyPassword("temporary"));
  EXPECT_FALSE(user->isDisabledUser());
}

TEST_F(UserPasswordsTest, AuthorityTests) {
  // The rows fix which value counts. A password server is recognised in the first value, in either
  // letter case, and not in the second, as serversecond shows. The token and the
  // Windows-compatible hash are found in a second value too, and that hash has to be named in the
  // HASHLIST.
  const struct {
    const char* name;
    std::optional<Value> authority;
    bool passwordServer;
    bool token;
    bool smb;
  } cases[] = {
      {"none", std::nullopt, false, false, false},
      {"shadow", Value(";ShadowHash;"), false, false, false},
      {"server", Value(";CorvelPasswordServer;0x4a5b,ipv4:10.0.0.1"), true, false, false},
      {"serverlower", Value(";corvelpasswordserver;x"), true, false, false},
      {"serversecond", Value(Array{Value(";ShadowHash;"), Value(";CorvelPasswordServer;x")}), false, false, false},
      {"token", Value(Array{Value(";ShadowHash;"), Value(";PubKeyHash;abc")}), false, true, false},
      {"smbnt", Value(";ShadowHash;HASHLIST:<SALTED-SHA512,smb-nt>"), false, false, true},
      {"smblan", Value(Array{Value(";Kerberosv5;"), Value(";ShadowHash;HASHLIST:<SMB-LAN-MANAGER>")}), false, false,
       true},
  };
  // The accounts may share the UniqueID 640 because they are looked up by name. With no authority
  // in the row, the attribute is left out altogether, which differs from storing a blank one.
  for (const auto& c : cases) {
    Dictionary attributes{{"dsAttrTypeStandard:UniqueID", Value("640")}};
    if (c.authority) attributes.set(kAuthority, *c.authority);
    test::seedUser(c.name, attributes);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user = User::findUserByName_searchParent(c.name, false);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->isPasswordServerEnabled(), c.passwordServer);
    EXPECT_EQ(user->isTokenAuthenticationEnabled(), c.token);
    EXPECT_EQ(user->isSMBCompatible(), c.smb);
  }
}

TEST_F(UserPasswordsTest, WindowsCompatibleHashesSwitchThroughTheNode) {
  const auto user = bob();
  EXPECT_FALSE(user->isSMBCompatible());
  ASSERT_TRUE(user->setSMBCompatible_password(true, kBobPassword));
  EXPECT_TRUE(user->isSMBCompatible());
  // The first check asks the object that made the change and this one a new object, so the cache
  // and the directory have to agree.
  EXPECT_TRUE(User::findUserByName_searchParent(kBob, false)->isSMBCompatible());
  // Changing the set of hashes must not lock the account out: the same password has to verify
  // after switching on and again after switching off.
  EXPECT_TRUE(user->verifyPassword(kBobPassword));
  ASSERT_TRUE(user->setSMBCompatible_password(false, kBobPassword));
  EXPECT_FALSE(user->isSMBCompatible());
  EXPECT_TRUE(user->verifyPassword(kBobPassword));

  // An account without a record has no hashes to switch, so the call has to report failure.
  EXPECT_FALSE(newAccount()->setSMBCompatible_password(true, kBobPassword));
}

TEST_F(UserPasswordsTest, HintIsWrittenAtOnceWithoutTouchingTheCache) {
  const auto user = bob();
  // This read also loads the cache before the write, so the stale answer further down is a cached
  // one.
  EXPECT_EQ(user->hint(), std::nullopt);
  ASSERT_TRUE(user->setHintImmideately("the usual"));
  EXPECT_THAT(stored(kBob, "dsAttrTypeStandard:AuthenticationHint"), ElementsAre("the usual"));
  // The directory already has the hint, but this object goes on answering from its cache. A caller
  // that wants to show the new hint has to re-read it.
  EXPECT_EQ(user->hint(), std::nullopt);
  ASSERT_TRUE(user->setHintImmideately("another"));
  // The second write replaces the single value; two values here would mean that it had been added.
  EXPECT_THAT(stored(kBob, "dsAttrTypeStandard:AuthenticationHint"), ElementsAre("another"));
  EXPECT_EQ(User::findUserByName_searchParent(kBob, false)->hint(), "another");
  EXPECT_THAT(center_.names, ElementsAre(kUserHintDidChangeNotification, kUserHintDidChangeNotification));

  // Without a record the write fails and nothing is posted.
  EXPECT_FALSE(newAccount()->setHintImmideately("x"));
  EXPECT_EQ(center_.names.size(), 2u);
}

// ---- Writes the directory refuses ----
// The suite runs as root, which the store lets write without a session; the bodies below run in a
// child that has given the sandbox to "nobody" and dropped to it, so every write is refused there.
// The child's own recording centre (a copy made by fork) tells what it posted.

TEST_F(UserPasswordsTest, RefusedEnableAndDisablePostNothingAndLeaveTheRecordAsItWas) {
  // Dora is seeded in the disabled state, so enabling her would be a real change that the store
  // can refuse.
  test::seedUser("dora", Dictionary{{"dsAttrTypeStandard:UniqueID", Value("650")},
                                    {kAuthority, Value(";basic;")},
                                    {kPasswordField, Value("*")}});
  // Bob's values are read before the sandbox changes owner and serve as the reference after the
  // child has ended.
  const std::vector<std::string> bobAuthority = stored(kBob, kAuthority);
  const std::vector<std::string> bobPasswordField = stored(kBob, kPasswordField);
  ASSERT_FALSE(bobAuthority.empty());
  ASSERT_TRUE(test::giveToNobody(machine_.root()));
  // The body runs in a forked child, where a failed expectation would not be counted by the
  // parent's test run. It therefore collects its findings as text, and an empty report means that
  // all went as expected.
  const test::UnprivilegedRun run = test::runUnprivileged([this] {
    const auto enabled = User::findUserByName_searchParent(kBob, false);
    const auto disabled = User::findUserByName_searchParent("dora", false);
    if (!enabled || !disabled) return std::string("the accounts were not found\n");
    std::string report;
    enabled->disableUser();
    // The cache must not run ahead of the directory: after a refused write the object still has to
    // report the state that is stored.
    if (enabled->isDisabledUser()) report += "a refused disable reads as disabled\n";
    disabled->enableUser();
    if (!disabled->isDisabledUser()) report += "a refused enable reads as enabled\n";
    for (const std::string& name : center_.names) report += "posted " + name + "\n";
    return report;
  });
  EXPECT_EQ(run.problems(), "");
  // Read by the parent after the child has ended, so this shows what is in the directory and not
  // what the child believed.
  EXPECT_EQ(stored(kBob, kAuthority), bobAuthority);
  EXPECT_EQ(stored(kBob, kPasswordField), bobPasswordField);
  EXPECT_THAT(stored("dora", kAuthority), ElementsAre(";basic;"));
  EXPECT_THAT(stored("dora", kPasswordField), ElementsAre("*"));
}

TEST_F(UserPasswordsTest, RefusedImmediateWritesReturnNoPostNothingAndKeepTheCache) {
  ASSERT_TRUE(test::giveToNobody(machine_.root()));
  const test::UnprivilegedRun run = test::runUnprivileged([this] {
    const auto user = User::findUserByName_searchParent(kBob, false);
    if (!user) return std::string("bob was not found\n");
    (void)user->hint();  // the whole standard set is cached from here on
    // Copied after hint() has filled the cache. Taken earlier, the copy would differ merely
    // because of that load, and the comparison below would report a change that no write had made.
    const Dictionary before = user->_cache();
    std::string report;
    if (user->setHintImmideately("refused hint")) report += "the hint write was reported done\n";
    // An unprivileged caller proves that it holds the account with the current password.
    if (user->setSMBCompatible_password(true, "not bob's password")) report += "the switch was reported done\n";
    if (!(user->_cache() == before)) report += "the cache changed\n";
    for (const std::string& name : center_.names) report += "posted " + name + "\n";
    return report;
  });
  EXPECT_EQ(run.problems(), "");
  EXPECT_THAT(stored(kBob, "dsAttrTypeStandard:AuthenticationHint"), IsEmpty());
  const auto bob = User::findUserByName_searchParent(kBob, false);
  ASSERT_NE(bob, nullptr);
  // The parent repeats the check on a new object, since the child's view ended with its process.
  // The hint, the hash list and the password all have to be as seeded.
  EXPECT_FALSE(bob->isSMBCompatible());
  EXPECT_TRUE(bob->verifyPassword(kBobPassword));
}

}  // namespace
}  // namespace ostrel
