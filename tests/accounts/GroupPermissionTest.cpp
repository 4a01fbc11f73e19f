// SPDX-License-Identifier: LGPL-2.1-or-later
// Group writes as an unprivileged process sees them: the suite runs as root, which the directory
// store lets write without a session, so a forked child gives the sandbox to "nobody", drops to
// it, and checks that each write is refused (and changes no cache and posts nothing) until the
// default local node is authenticated as an administrator.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Services.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

constexpr std::string_view kMarker = "test.GroupPermissionTest.marker";

struct Step {
  const char* what;
  std::function<bool()> check;
};

// Runs the steps in a child that has dropped to "nobody"; returns the steps that failed.
std::string runStepsAsNobody(const SeededMachine& machine, const std::function<std::vector<Step>()>& makeSteps) {
  if (!giveToNobody(machine.root())) return "chown failed";
  const auto run = runUnprivileged([&] {
    std::string report;
    for (const Step& step : makeSteps()) {
      if (!step.check()) report += std::string(step.what) + "\n";
    }
    return report;
  });
  return run.problems();
}

bool holds(const Array& list, const std::string& text) {
  for (const Value& value : list) {
    if (value.stringValue() && *value.stringValue() == text) return true;
  }
  return false;
}

TEST(GroupPermissionTest, WritesAreRefusedWithoutAnAuthenticatedSession) {
  PrivateBus bus;
  auto posts = bus.systemListener();
  SeededMachine machine;
  const std::string report = runStepsAsNobody(machine, [] {
    // The objects live in the child only.
    auto bob = std::make_shared<std::shared_ptr<User>>();
    // "users" and "root" stand for the staff and wheel groups on this machine.
    auto staff = std::make_shared<std::shared_ptr<Group>>();
    auto wheel = std::make_shared<std::shared_ptr<Group>>();
    return std::vector<Step>{
        {"reads work unauthenticated",
         [=] {
           *bob = User::findUserByName_searchParent(SeededMachine::kUserName, false);
           *staff = Group::findGroupByName("users");
           *wheel = Group::findGroupByName("root");
           return *bob && *staff && *wheel && (*staff)->hasMember(*bob);
         }},
        {"create is refused", [] { return Group::createGroupWithName_gid_inNode("x1", 700, nullptr) == nullptr; }},
        {"add member is refused, cache unchanged",
         [=] { return !(*wheel)->addMember(*bob) && !holds((*wheel)->arrayOfMemberNames(), "bob"); }},
        {"remove member is refused, cache unchanged",
         [=] { return !(*staff)->removeMember(*bob) && (*staff)->hasMember(*bob); }},
        {"nesting is refused", [=] { return !(*wheel)->addNestedGroup(*staff) && !(*wheel)->hasNestedGroup(*staff); }},
        {"real name is refused", [=] { return !(*staff)->setRealName("Everyone") && (*staff)->realName() == "Staff"; }},
        {"setgid is refused", [=] { return !(*staff)->setgid(21) && (*staff)->gid() == 100; }},
        {"delete is refused", [=] { return !(*staff)->deleteGroup() && Group::findGroupByName("users") != nullptr; }},
        {"a session as an ordinary user still may not",
         [=] {
           return DSNode::openDefaultLocalNode()->authenticateName_withPassword(SeededMachine::kUserName,
                                                                                SeededMachine::kUserPassword) &&
                  !(*wheel)->addMember(*bob);
         }},
        {"an administrator's session may",
         [=] {
           const auto node = DSNode::openDefaultLocalNode();
           node->deauthenticate();
           return node->authenticateName_withPassword(SeededMachine::kAdminName, SeededMachine::kAdminPassword) &&
                  (*wheel)->addMember(*bob) && Group::createGroupWithName_gid_inNode("x2", 701, nullptr) != nullptr;
         }},
        {"marker posted",
         [] {
           platform::services().distributedNotificationCenter->post(kMarker, nullptr,
                                                                    platform::NotificationReach::allSessions);
           return true;
         }},
    };
  });
  EXPECT_EQ(report, "");
  // Only the two writes that were allowed were announced: everything the child posted before its
  // marker is taken.
  auto& listener = posts.native();
  std::vector<std::string> names;
  for (bool marked = false; !marked;) {
    names.clear();
    for (const auto& one : listener.posts()) {
      if (one.name == kMarker) {
        marked = true;
        break;
      }
      names.push_back(one.name + " " + Value(one.payload).description());
    }
    if (!marked) {
      ASSERT_TRUE(listener.waitFor(listener.posts().size() + 1, std::chrono::seconds(5)));
    }
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind(std::string(kGroupMembershipDidChangeNotification), 0), 0u) << names[0];
  EXPECT_EQ(names[1].rfind(std::string(kGroupWasAddedNotification), 0), 0u) << names[1];
}

}  // namespace
}  // namespace ostrel::test
