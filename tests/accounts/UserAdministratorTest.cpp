// SPDX-License-Identifier: LGPL-2.1-or-later
// Administrator rights on a seeded sandbox machine with the real directory and membership
// resolver: nested groups, the fallback to the member list, granting and withdrawing, the
// process's own rights and root's password field.

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/MembershipResolver.h"
#include "ostrel/platform/Services.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

void seedAccount(const std::string& name, unsigned uid) {
  test::seedUser(name, Dictionary{{"dsAttrTypeStandard:UniqueID", Value(std::to_string(uid))},
                                  {"dsAttrTypeStandard:PrimaryGroupID", Value("100")}});
}

std::shared_ptr<User> user(const std::string& name) {
  std::shared_ptr<User> found = User::findUserByName_searchParent(name, false);
  EXPECT_TRUE(found) << name;
  return found;
}

// The member field of a group's line in the sandbox's etc/group: what sudo and polkit read.
std::string groupLineMembers(const test::SeededMachine& machine, const std::string& group) {
  std::ifstream in(machine.path("/etc/group"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(group + ":", 0) == 0) return line.substr(line.rfind(':') + 1);
  }
  return "(no such group)";
}

// Fails one resolver operation with a status; the others reach the real resolver. A
// fault-injecting stand-in.
class FailingResolver : public platform::MembershipResolverWrapper {
 public:
  enum class Step { uuid, group, check };
  FailingResolver(Step step, int status)
      : MembershipResolverWrapper(*platform::services().membershipResolver),
        step_(step),
        status_(status),
        scope_(&platform::Services::membershipResolver, this) {}
  int uuidFromString(const std::string& text, platform::MembershipUUID* uuid) override {
    return step_ == Step::uuid ? status_ : MembershipResolverWrapper::uuidFromString(text, uuid);
  }
  int groupUUIDForName(const std::string& name, platform::MembershipUUID* uuid) override {
    return step_ == Step::group ? status_ : MembershipResolverWrapper::groupUUIDForName(name, uuid);
  }
  int checkMembership(const platform::MembershipUUID& u, const platform::MembershipUUID& g, bool* member) override {
    return step_ == Step::check ? status_ : MembershipResolverWrapper::checkMembership(u, g, member);
  }

 private:
  Step step_;
  int status_;
  platform::ScopedService<platform::MembershipResolver> scope_;
};

class UserAdministratorTest : public ::testing::Test {
 protected:
  test::SeededMachine machine_;
};

// carol is in "ops", which "admin" nests; dave is in "crew", nested in "ops" and nesting "admin"
// back (a cycle); erin is in no group but has "admin" as her primary group.
TEST_F(UserAdministratorTest, NestedGroupsCountForTheResolverOnly) {
  seedAccount("carol", 1000);
  seedAccount("dave", 1001);
  test::seedUser("erin", Dictionary{{"dsAttrTypeStandard:UniqueID", Value("1002")},
                                    {"dsAttrTypeStandard:PrimaryGroupID", Value("80")}});
  seedAccount("fred", 1003);
  const auto admin = Group::adminGroup();
  const auto ops = Group::createGroupWithName_gid_inNode("ops", 1500, nullptr);
  const auto crew = Group::createGroupWithName_gid_inNode("crew", 1501, nullptr);
  ASSERT_TRUE(admin && ops && crew);
  ASSERT_TRUE(ops->addMember(user("carol")));
  ASSERT_TRUE(crew->addMember(user("dave")));
  ASSERT_TRUE(admin->addNestedGroup(ops));
  ASSERT_TRUE(ops->addNestedGroup(crew));
  ASSERT_TRUE(crew->addNestedGroup(admin));
  const struct {
    const char* name;
    bool administrator;
    bool direct;
  } cases[] = {
      {"ada", true, true},    {"bob", false, false},  {"carol", true, false}, {"dave", true, false},
      {"erin", false, false}, {"fred", false, false}, {"root", true, true},  // seeded into "admin"
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto account = user(c.name);
    ASSERT_TRUE(account);
    EXPECT_EQ(account->isAdministrator(), c.administrator);
    EXPECT_EQ(account->isDirectAdministrator(), c.direct);
  }
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A member UUID of no account still counts; a member name counts only as the account's own.
TEST_F(UserAdministratorTest, MembersByUUID) {
  seedAccount("gina", 1004);
  const auto gina = user("gina");
  const auto admin = Group::adminGroup();
  ASSERT_TRUE(admin && gina && gina->generatedUID());
  ASSERT_TRUE(admin->addMemberUUID_name(gina->generatedUID(), std::nullopt));
  EXPECT_TRUE(gina->isAdministrator());
  EXPECT_TRUE(gina->isDirectAdministrator());
  // The resolver is asked about the UUID alone.
  platform::MembershipResolver& resolver = *platform::services().membershipResolver;
  platform::MembershipUUID unknown{};
  platform::MembershipUUID adminUUID{};
  ASSERT_EQ(resolver.uuidFromString("0b9e1f6a-5c2d-4e8f-9a7b-3c1d2e4f5a6b", &unknown), 0);
  ASSERT_EQ(resolver.groupUUIDForName("admin", &adminUUID), 0);
  bool member = true;
  EXPECT_EQ(resolver.checkMembership(unknown, adminUUID, &member), 0);
  EXPECT_FALSE(member);
  ASSERT_TRUE(admin->addMemberUUID_name(std::string("0B9E1F6A-5C2D-4E8F-9A7B-3C1D2E4F5A6B"), std::nullopt));
  EXPECT_EQ(resolver.checkMembership(unknown, adminUUID, &member), 0);
  EXPECT_TRUE(member);
  // No group has the user's UUID as its own.
  EXPECT_EQ(resolver.checkMembership(adminUUID, unknown, &member), ENOENT);
  EXPECT_EQ(resolver.groupUUIDForName("no-such-group", &adminUUID), ENOENT);
  EXPECT_EQ(resolver.uuidFromString("0b9e1f6a5c2d4e8f9a7b3c1d2e4f5a6b", &unknown), EINVAL);
}

TEST_F(UserAdministratorTest, ResolverFailuresFallBackToTheMemberList) {
  seedAccount("carol", 1000);
  const auto ops = Group::createGroupWithName_gid_inNode("ops", 1500, nullptr);
  ASSERT_TRUE(ops && ops->addMember(user("carol")) && Group::adminGroup()->addNestedGroup(ops));
  const struct {
    FailingResolver::Step step;
    int status;
    const char* line;
  } cases[] = {
      {FailingResolver::Step::uuid, EINVAL, "mbr_string_to_uuid failed with err=22 for user name carol"},
      {FailingResolver::Step::group, ENOENT, "mbr_group_name_to_uuid failed with err=2"},
      {FailingResolver::Step::check, EIO, "mbr_check_membership failed with err=5 for user name carol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FailingResolver failing(c.step, c.status);
    LogCapture log;
    // Nested only: the member list says no.
    EXPECT_FALSE(user("carol")->isAdministrator());
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
    EXPECT_TRUE(user("ada")->isAdministrator());
  }
}

TEST_F(UserAdministratorTest, AnAccountWithoutUUIDIsJudgedByTheMemberList) {
  // Objects without a node have an empty cache: no UUID.
  for (const auto& [name, expected] : {std::pair{"ada", true}, std::pair{"bob", false}}) {
    SCOPED_TRACE(name);
    const auto account = User::initWithRecordName_type_node(name, "dsRecTypeStandard:Users", nullptr);
    ASSERT_FALSE(account->generatedUID());
    LogCapture log;
    EXPECT_EQ(account->isAdministrator(), expected);
    EXPECT_THAT(log.lines(), ElementsAre(std::string("mbr_string_to_uuid failed with err=22 for user name ") + name));
  }
}

TEST_F(UserAdministratorTest, GrantingAndWithdrawingWritesTheGroupsAtOnce) {
  // No "appserveradm" on this machine; "appserverusr" made here.
  ASSERT_TRUE(Group::createGroupWithName_gid_inNode("appserverusr", 1600, nullptr));
  const auto bob = user("bob");
  bob->setAdministrator(true);
  EXPECT_EQ(groupLineMembers(machine_, "admin"), "root,ada,bob");
  EXPECT_EQ(groupLineMembers(machine_, "appserverusr"), "bob");
  EXPECT_EQ(groupLineMembers(machine_, "appserveradm"), "(no such group)");
  // Another process's view: a fresh lookup through the directory.
  EXPECT_TRUE(user("bob")->isAdministrator());
  EXPECT_TRUE(user("bob")->isDirectAdministrator());
  bob->setAdministrator(false);
  EXPECT_EQ(groupLineMembers(machine_, "admin"), "root,ada");
  EXPECT_EQ(groupLineMembers(machine_, "appserverusr"), "");
  EXPECT_FALSE(user("bob")->isAdministrator());
  EXPECT_FALSE(user("bob")->isDirectAdministrator());
}

// Runs isCurrentUserAdministrator in a child with `groups` as its supplementary groups and
// "nobody" as its user (or root's rights kept). Returns 1 for yes, 0 for no, -1 when the child
// could not take that identity.
int administratorInChild(const std::vector<gid_t>& groups, bool keepRoot) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0) _exit(3);
    if (!keepRoot && (::setgid(test::kNobody) != 0 || ::setuid(test::kNobody) != 0)) _exit(3);
    _exit(User::isCurrentUserAdministrator() ? 1 : 0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  return WEXITSTATUS(status);
}

TEST_F(UserAdministratorTest, TheProcessRightsComeFromRootOrTheAdminGroup) {
  // The sandbox folder is private to root; a real machine's group file is readable by everyone.
  ASSERT_EQ(::chmod(machine_.root().c_str(), 0755), 0);
  std::vector<gid_t> many;
  for (gid_t id = 2000; id < 2016; ++id) many.push_back(id);
  many.push_back(80);
  const struct {
    const char* label;
    std::vector<gid_t> groups;
    bool keepRoot;
    int expected;
  } cases[] = {
      {"root without groups", {}, true, 1},
      {"admin", {100, 80}, false, 1},
      {"users only", {100}, false, 0},
      {"no groups", {}, false, 0},
      {"sixteen with admin", std::vector<gid_t>(many.end() - 16, many.end()), false, 1},
      {"seventeen with admin", many, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(administratorInChild(c.groups, c.keepRoot), c.expected);
  }
  // The group database is the machine's: here an "admin" with another ID.
  std::ifstream in(machine_.path("/etc/group"));
  std::stringstream text;
  text << in.rdbuf();
  std::string groups = text.str();
  const auto at = groups.find("admin:x:80:");
  ASSERT_NE(at, std::string::npos);
  groups.replace(at, 11, "admin:x:81:");
  machine_.sandbox().write("/etc/group", groups);
  EXPECT_EQ(administratorInChild({81}, false), 1);
  EXPECT_EQ(administratorInChild({80}, false), 0);
}

TEST_F(UserAdministratorTest, RootPasswordField) {
  // A fresh machine's root is locked: its field reads "*", which counts.
  EXPECT_TRUE(User::hasRootPasswordBeingSet());
  std::ifstream in(machine_.path("/etc/passwd"));
  std::string line;
  std::string without;
  while (std::getline(in, line)) {
    if (line.rfind("root:", 0) != 0) without += line + "\n";
  }
  machine_.sandbox().write("/etc/passwd", without);
  EXPECT_FALSE(User::hasRootPasswordBeingSet());
}

}  // namespace
}  // namespace ostrel
