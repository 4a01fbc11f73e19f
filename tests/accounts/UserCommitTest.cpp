// SPDX-License-Identifier: LGPL-2.1-or-later
// Commit, revert and delete of accounts on a seeded machine: what lands in the account files and
// the store, what is announced on a private system bus, and (with the real helper tool) what
// userdel would remove beside the record and the archive of a deleted home.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Services.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/ToolRun.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

constexpr const char* kUsers = "dsRecTypeStandard:Users";
// userPosts() posts this last as an end marker. It has no "com.corvel." prefix, so it is filtered
// out by its exact name.
constexpr const char* kSentinel = "test.sentinel";

// Signs in as the seeded administrator for the right "system.preferences". The check is an EXPECT
// because gtest's ASSERT macros need a function returning void; a failed sign-in is therefore
// recorded and the caller still runs on with whatever pointer the call left.
std::shared_ptr<platform::Authorization> adminAuthorization() {
  const platform::SecretBytes password(test::SeededMachine::kAdminPassword);
  std::shared_ptr<platform::Authorization> authorization;
  EXPECT_EQ(platform::services().authorization->createAuthorization(
                test::SeededMachine::kAdminName, &password, {"system.preferences"},
                platform::kAuthorizationFlagDefaults, &authorization),
            platform::errAuthorizationSuccess);
  return authorization;
}

// A new account staged the way a front-end stages one.
std::shared_ptr<User> stagedUser(const std::string& name, std::int32_t uid, const std::string& fullName) {
  auto user = User::initWithRecordName_type_node(name.c_str(), kUsers, nullptr);
  user->setUserID(uid);
  user->setGroupID(100);
  user->setFullName(fullName);
  user->setShell("/bin/bash");
  user->setHomeDirectory("/home/" + name);
  // Adding the ID to 100000000000 keeps the last UUID group at twelve digits: 1500 gives
  // 100000001500. Two accounts staged with the same ID get the same UUID, so they must not exist
  // side by side.
  user->setGeneratedUID("6A1C0F2E-0000-4000-8000-" + std::to_string(100000000000 + uid));
  return user;
}

// The name goes through linuxGroupName() first, so tests can pass names such as "_lpadmin" and
// still reach the group this system uses. A missing group yields an empty list, just like a group
// without members; an entry that is no string becomes "" and still counts.
std::vector<std::string> memberNames(const std::string& group) {
  std::vector<std::string> names;
  const auto found = Group::findGroupByName(platform::linuxGroupName(group));
  if (!found) return names;
  for (const Value& name : found->arrayOfMemberNames()) names.push_back(name.stringValue() ? *name.stringValue() : "");
  return names;
}

// Members are destroyed in reverse order, so the bus declared first is up before the machine is
// seeded and outlives it.
class UserCommitTest : public ::testing::Test {
 protected:
  // The deleted-accounts list is static and shared by the whole process. Entries left by an
  // earlier test would upset the entry counts and could hand an old ID to an account staged here.
  void SetUp() override { User::_resetDeletedUsersForTesting(); }
  // The names of the account notifications posted so far (group ones left out), in order.
  std::vector<std::string> userPosts(test::PostListener& listener) {
    // The sentinel is posted after everything the test did, so once it is the newest post
    // received, the earlier ones are taken to have arrived as well.
    auto sentinel = User::initWithRecordName_type_node("sentinel", kUsers, nullptr);
    sentinel->_postDistributedNotification(kSentinel);
    std::vector<std::string> names;
    // Asks for one more post each round until the sentinel comes last. With one account post
    // before it, count 1 sees the account post and goes on, and count 2 ends on the sentinel and
    // returns one name.
    for (std::size_t count = 1; count < 200; ++count) {
      const auto posts = listener.waitFor(count);
      // Fewer posts than asked for means the wait gave up. The list then stays empty, so an
      // ElementsAre on it fails instead of the test hanging.
      if (posts.size() < count) break;
      if (posts.back().name != kSentinel) continue;
      for (const auto& post : posts) {
        if (post.name != kSentinel && !post.name.starts_with("com.corvel.Group")) names.push_back(post.name);
      }
      break;
    }
    return names;
  }
  // Returns the account's line without its newline, or "" when the file or the account is missing.
  // The newline and colon around the name stop "bob" from matching "bobby", but also mean that the
  // very first line of the file is never found.
  std::string passwdLine(const std::string& name) const {
    const std::string text = readWholeFile(machine_.path("/etc/passwd")).value_or("");
    const auto at = text.find("\n" + name + ":");
    if (at == std::string::npos) return "";
    // In "root:x\nbob:x\n" the match is at 6 and the next newline at 12, giving substr(7, 5),
    // "bob:x". Without a final newline the length is huge and substr() cuts it at the end of the
    // text.
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  }
  // A failed ASSERT leaves this helper but not the test that called it, which then carries on
  // without a helper tool.
  void connect() {
    const auto liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(adminAuthorization());
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
  }

  test::PrivateBus bus_;
  test::SeededMachine machine_;
};

TEST_F(UserCommitTest, ANewAccountGetsItsLinesItsPasswordItsGroupsAndIsAnnounced) {
  // The listener has to exist before the commit, or the announcement could go out with nobody
  // there to record it.
  auto system = bus_.systemListener();
  auto carol = stagedUser("carol", 1500, "Carol Example");
  carol->setPassword("carol-sandbox-pass");
  ASSERT_TRUE(carol->isNewUser());
  ASSERT_TRUE(carol->commitChanges());
  EXPECT_FALSE(carol->isNewUser());
  EXPECT_TRUE(carol->_modifiedFields().empty());
  EXPECT_EQ(passwdLine("carol"), "carol:x:1500:100:Carol Example:/home/carol:/bin/bash");
  const auto found = User::findUserByName_searchParent("carol", false);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->userID(), 1500);
  EXPECT_TRUE(found->verifyPassword("carol-sandbox-pass"));
  EXPECT_FALSE(found->verifyPassword("wrong"));
  // stagedUser() sets just the primary group 100, so these two memberships must come from the
  // commit itself.
  EXPECT_THAT(memberNames("staff"), Contains("carol"));
  EXPECT_THAT(memberNames("_lpadmin"), Contains("carol"));
  // ElementsAre demands exactly this one post: the password set along with a new account is not
  // announced separately, unlike the later password change of an existing one.
  EXPECT_THAT(userPosts(system), ElementsAre("com.corvel.UserWasAddedNotification"));

  std::vector<std::string> listed;
  for (const auto& user : User::allLocalUsers()) listed.push_back(user->name());
  EXPECT_THAT(listed, Contains("carol"));
}

TEST_F(UserCommitTest, AnExistingAccountIsRenamedAndItsChangesWrittenAndAnnounced) {
  auto system = bus_.systemListener();
  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  // Committed under the old name first, so that the rename below has an existing marker to carry
  // over. The list at the end of the test shows that this commit posts no account notification.
  bob->setUserCanChangePassword(true);
  ASSERT_TRUE(bob->commitChanges());
  bob->setName("robert");
  bob->setFullName("Robert Example");
  bob->setHint("the usual");
  ASSERT_TRUE(bob->commitChanges());
  EXPECT_EQ(bob->name(), "robert");
  EXPECT_EQ(passwdLine("bob"), "");
  // The home stays /home/bob: a new short name does not move the home folder.
  EXPECT_EQ(passwdLine("robert"), "robert:x:502:100:Robert Example:/home/bob:/bin/bash");
  const auto robert = User::findUserByName_searchParent("robert", false);
  ASSERT_NE(robert, nullptr);
  EXPECT_EQ(robert->hint(), "the usual");
  EXPECT_TRUE(robert->userCanChangePassword()) << "the marker names the new short name";
  EXPECT_TRUE(robert->verifyPassword(test::SeededMachine::kUserPassword));

  // Nothing staged: nothing is written, nothing announced.
  struct stat before {};
  ASSERT_EQ(::stat(machine_.path("/etc/passwd").c_str(), &before), 0);
  ASSERT_TRUE(bob->commitChanges());
  struct stat after {};
  ASSERT_EQ(::stat(machine_.path("/etc/passwd").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A pending password is set and announced on its own.
  bob->setPassword("robert-sandbox-pass");
  ASSERT_TRUE(bob->commitChanges());
  // This object was looked up before the password changed, so the check must see the present
  // password and not one remembered from the lookup.
  EXPECT_TRUE(robert->verifyPassword("robert-sandbox-pass"));
  // One post per changed property, in this order, although the first three came from a single
  // commit.
  EXPECT_THAT(userPosts(system),
              ElementsAre("com.corvel.UserNameDidChangeNotification", "com.corvel.FullUserNameDidChangeNotification",
                          "com.corvel.UserHintDidChangeNotification", "com.corvel.UserPasswordDidChangeNotification"));
}

TEST_F(UserCommitTest, RevertDropsStagedChangesAndKeepsThePendingPassword) {
  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  bob->setFullName("Not Committed");
  bob->setPassword("kept-pass");
  bob->revertChanges();
  EXPECT_NE(bob->fullName(), "Not Committed");
  EXPECT_TRUE(bob->_modifiedFields().empty());
  EXPECT_TRUE(bob->_hasPendingPassword());

  // A new account reverts to fresh defaults, the no-login password among them.
  auto fresh = User::newUser();
  fresh->setFullName("Staged Only");
  fresh->setPassword("staged-pass");
  fresh->revertChanges();
  EXPECT_EQ(fresh->fullName(), "");
  EXPECT_EQ(fresh->shell(), "/bin/bash");
  EXPECT_GE(fresh->userID(), 1000);
  ASSERT_TRUE(fresh->_hasPendingPassword());
}

TEST_F(UserCommitTest, ADeletedAccountsIDGoesToTheNextAccountOfItsShortOrFullName) {
  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  // Committed before the deletion so that the list entry carries a known full name to match
  // against.
  bob->setFullName("Bob Example");
  ASSERT_TRUE(bob->commitChanges());
  ASSERT_TRUE(bob->deleteUser());
  EXPECT_TRUE(bob->isNewUser());
  EXPECT_EQ(User::findUserByName_searchParent("bob", false), nullptr);
  auto dora = stagedUser("dora", 1601, "Dora Example");
  ASSERT_TRUE(dora->commitChanges());
  ASSERT_TRUE(dora->deleteUser());
  ASSERT_EQ(User::_deletedUsers().size(), 2u);
  // Entries are appended, so bob, deleted first, is at index 0. His ID is kept as an integer, as
  // the check below requires.
  const Dictionary* entry = User::_deletedUsers()[0].dictionaryValue();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(*entry->find("name"), Value("bob"));
  EXPECT_EQ(*entry->find("dsAttrTypeStandard:RealName"), Value("Bob Example"));
  EXPECT_EQ(*entry->find("dsAttrTypeStandard:UniqueID"), Value(std::int64_t{502}));
  ASSERT_NE(entry->find("date"), nullptr);

  // The cases run in order on one shared list, and a match uses up its entry: two entries remain
  // after "zed", one after "dorothy", none after "bob".
  struct Case {
    const char* name;
    const char* fullName;
    std::int32_t expected;
    std::size_t left;  // entries left in the list afterwards
  };
  const Case cases[] = {
      {"zed", "Zed", 1700, 2},               // neither name matches: its own ID
      {"dorothy", "Dora Example", 1601, 1},  // the same full name
      {"bob", "Someone Else", 502, 0},       // the same short name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each account is staged with 1700; the commit replaces that with the remembered ID when a
    // name matches.
    auto next = stagedUser(c.name, 1700, c.fullName);
    ASSERT_TRUE(next->commitChanges());
    EXPECT_EQ(next->userID(), c.expected);
    EXPECT_EQ(User::_deletedUsers().size(), c.left);
    ASSERT_TRUE(next->deleteUser());
    // Deleting the account has just appended its own entry, so the last one is the one to drop.
    // Left in place, it would spoil the count of the next case.
    User::_deletedUsers().erase(User::_deletedUsers().size() - 1);  // forget this one again
  }
}

TEST_F(UserCommitTest, TheDeletedAccountsListKeeps475EntriesDroppingTheEarliest) {
  Array& list = User::_deletedUsers();
  // Starts 400 days back. The latest entry is 474 hours after that, under 20 days, so all of them
  // are older than the deletion of bob below.
  const Date base = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) -
                    std::chrono::hours(24 * 400);
  for (int i = 0; i < 475; ++i) {
    // Entry 200 is the earliest, though not the first.
    const Date when = base + std::chrono::hours(i == 200 ? -1 : i);
    list.push_back(Value(Dictionary{{"name", Value("old" + std::to_string(i))},
                                    {"dsAttrTypeStandard:RealName", Value("Old")},
                                    {"dsAttrTypeStandard:UniqueID", Value(std::int64_t{3000 + i})},
                                    {"date", Value(when)}}));
  }
  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(bob->deleteUser());
  ASSERT_EQ(User::_deletedUsers().size(), 475u);
  for (const Value& entry : User::_deletedUsers()) {
    EXPECT_NE(*entry.dictionaryValue()->find("name"), Value("old200"));
  }
  // The list was full, so one entry goes and bob's lands at the end, at index 474.
  EXPECT_EQ(*User::_deletedUsers()[474].dictionaryValue()->find("name"), Value("bob"));
}

TEST_F(UserCommitTest, APrivateGroupGoesWithItsAccountOnlyWhenItIsTheAccountsAlone) {
  struct Case {
    const char* name;
    std::int32_t groupID;     // the group's own
    std::int32_t primaryGID;  // the account's primary group
    std::vector<std::string> members;
    bool deleted;
  };
  const Case cases[] = {
      {"dave", 1700, 1700, {}, true},
      {"erin", 1701, 1701, {"erin"}, true},
      {"fred", 1702, 1702, {"fred", "gwen"}, false},  // two members
      {"hank", 1703, 100, {}, false},                 // not the account's primary group
  };
  // The group bears the account's name in every case; what differs is its members and whether it
  // is the account's primary group. An empty group counts as the account's alone, and so does one
  // listing just the account itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = Group::createGroupWithName_gid_inNode(c.name, c.groupID, DSNode::openDefaultLocalNode());
    ASSERT_NE(group, nullptr);
    for (const std::string& member : c.members) ASSERT_TRUE(group->addMemberUUID_name(std::nullopt, member));
    // Derives a separate user ID for each case: group 1701 gives 1801.
    auto user = stagedUser(c.name, 1800 + c.groupID % 100, c.name);
    user->setGroupID(c.primaryGID);
    ASSERT_TRUE(user->commitChanges());
    ASSERT_TRUE(user->deleteUser());
    EXPECT_EQ(Group::findGroupByName(c.name) == nullptr, c.deleted);
  }
  EXPECT_NE(Group::adminGroup(), nullptr);
}

TEST_F(UserCommitTest, DeletingRemovesWhatUserdelRemovesBesideTheHomeAndNewAccountsGetRanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "the spool files are made for another user";
  // The two files differ on purpose: ada holds a range in subuid but none in subgid, so the new
  // account below must get a different start in each.
  machine_.sandbox().write("/etc/subuid", "ada:100000:65536\nbob:165536:65536\n");
  machine_.sandbox().write("/etc/subgid", "bob:100000:65536\n");
  const std::string spool = machine_.sandbox().write("/var/mail/bob", "mail\n");
  const std::string crontab = machine_.sandbox().write("/var/spool/cron/crontabs/bob", "* * * * * true\n");
  const std::string foreign = machine_.sandbox().write("/var/mail/carol", "not carol's\n");
  // Both files need bob's user ID, since a spool owned by someone else is left alone. The one for
  // carol keeps the ID of the test process, root.
  ASSERT_EQ(::chown(spool.c_str(), 502, 100), 0);
  ASSERT_EQ(::chown(crontab.c_str(), 502, 100), 0);
  connect();

  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  ASSERT_TRUE(bob->deleteUser());
  EXPECT_FALSE(fs::exists(spool));
  EXPECT_FALSE(fs::exists(crontab));
  EXPECT_EQ(readWholeFile(machine_.path("/etc/subuid")).value_or(""), "ada:100000:65536\n");
  EXPECT_EQ(readWholeFile(machine_.path("/etc/subgid")).value_or(""), "");

  auto carol = stagedUser("carol", 1500, "Carol");
  ASSERT_TRUE(carol->commitChanges());
  // In subuid ada's range ends at 100000 + 65536 = 165536, where carol's starts. The subgid file
  // is empty after bob's removal, so there she starts at 100000.
  EXPECT_EQ(readWholeFile(machine_.path("/etc/subuid")).value_or(""), "ada:100000:65536\ncarol:165536:65536\n");
  EXPECT_EQ(readWholeFile(machine_.path("/etc/subgid")).value_or(""), "carol:100000:65536\n");
  // A spool of that name owned by someone else is not the account's: userdel leaves it too.
  ASSERT_TRUE(carol->deleteUser());
  EXPECT_TRUE(fs::exists(foreign));
}

TEST_F(UserCommitTest, TheHomeIsArchivedUnderTheFirstFreeNameReadableByAdministratorsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the archive is given to root and admin";
  machine_.sandbox().write("/home/bob/Documents/letter.txt", "dear ada\n");
  // Changes the owner of the folder itself, not of the files in it, so the "502/100" sought in the
  // listing comes from the folder's own entry.
  ASSERT_EQ(::chown(machine_.path("/home/bob").c_str(), 502, 100), 0);
  // With the plain name and number 1 taken, the next archive has to be "bob 2.tar.gz".
  machine_.sandbox().write("/Users/Deleted Users/bob.tar.gz", "older");
  machine_.sandbox().write("/Users/Deleted Users/bob 1.tar.gz", "older");
  auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  EXPECT_FALSE(User::removeHomeFolderOfUser(bob)) << "no helper connection";
  connect();
  bob->setHomeDirectory("/home/elsewhere");
  EXPECT_FALSE(User::removeHomeFolderOfUser(bob)) << "not the standard place";
  // Drops the staged path so that the home is the standard one again; otherwise the next call
  // would be refused as well.
  bob->revertChanges();
  ASSERT_TRUE(User::removeHomeFolderOfUser(bob));
  EXPECT_FALSE(fs::exists(machine_.path("/home/bob"))) << "removed once archived";
  const std::string archive = machine_.path("/Users/Deleted Users/bob 2.tar.gz");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so the check also proves those are
  // unset. Mode 0640 lets root write, the admin group read and others do nothing.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  // Group 80 is mapped to this system's own ID first. Without a mapping the 12345 is compared
  // instead, which is not a group the archive should have, so the check fails.
  EXPECT_EQ(st.st_gid, platform::linuxGroupID(80).value_or(12345));
  const test::ToolRun list = test::run({"/usr/bin/tar", "-tzvf", archive});
  EXPECT_NE(list.output.find("bob/Documents/letter.txt"), std::string::npos) << list.output;
  EXPECT_NE(list.output.find("502/100"), std::string::npos) << "entries keep their owners: " << list.output;
}

}  // namespace
}  // namespace ostrel
