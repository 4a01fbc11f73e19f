// SPDX-License-Identifier: LGPL-2.1-or-later
// The account notifications as another process sees them: posted on a private system bus and
// collected there by a listener.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/accounts/User.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Posts account notifications on a private system bus and compares what a listener there collects.
// One test calls the posting method directly to examine the payload; the other makes real account
// changes and examines the names and their order. A listener is attached before anything is
// posted, and waitFor() then asks for a known number of posts. The accounts live on the seeded
// machine, so the expected uid and name are fixed.
constexpr const char* kUsers = "dsRecTypeStandard:Users";

class UserNotificationTest : public ::testing::Test {
 protected:
  // The bus comes first: the notification centre keeps the bus of its first post.
  test::PrivateBus bus_;
  test::SeededMachine machine_;
};

TEST_F(UserNotificationTest, PayloadsReachEverySessionAndStopAtTheFirstAbsentValue) {
  auto system = bus_.systemListener();
  auto session = bus_.sessionListener();
  const auto record = DSRecord::initWithRecordName_type_node("nouuid", kUsers, DSNode::openDefaultLocalNode());
  // The record is given a UniqueID and no GeneratedUID, so the account found below has nothing for
  // the third payload key.
  ASSERT_TRUE(record->createRecordWithAttributes(Dictionary{{"dsAttrTypeStandard:UniqueID", Value("620")}}));

  const auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  const auto nouuid = User::findUserByName_searchParent("nouuid", false);
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(nouuid, nullptr);
  const std::string bobUUID = bob->generatedUID().value_or("");
  ASSERT_FALSE(bobUUID.empty());

  bob->_postDistributedNotification("com.corvel.UserWasAddedNotification");
  nouuid->_postDistributedNotification("com.corvel.UserWasAddedNotification");
  const auto posts = system.waitFor(2);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].name, "com.corvel.UserWasAddedNotification");
  EXPECT_THAT(posts[0].payload.keys(), ElementsAre("uid", "name", "generatedUID"));
  EXPECT_EQ(posts[0].payload, (Dictionary{{"uid", Value(502)}, {"name", Value("bob")}, {"generatedUID", bobUUID}}));
  // Keys are added in the order uid, name, generatedUID, and the absent UUID ends the payload
  // after two of them.
  EXPECT_THAT(posts[1].payload.keys(), ElementsAre("uid", "name"));
  EXPECT_EQ(posts[1].payload, (Dictionary{{"uid", Value(620)}, {"name", Value("nouuid")}}));
  // The posts travel on the system bus; nothing may show up on the session bus as well.
  EXPECT_THAT(session.native().posts(), IsEmpty());
}

TEST_F(UserNotificationTest, ImmediateChangesAnnounceThemselves) {
  auto system = bus_.systemListener();
  const auto bob = User::findUserByName_searchParent(test::SeededMachine::kUserName, false);
  ASSERT_NE(bob, nullptr);
  // A refused change posts nothing; the next post is then the first one the listener sees.
  EXPECT_NE(bob->setPassword_oldPassword("next-pass", "wrong"), 0);
  EXPECT_EQ(bob->setPassword_oldPassword("next-pass", test::SeededMachine::kUserPassword), 0);
  ASSERT_TRUE(bob->setHintImmideately("a hint"));
  bob->disableUser();
  bob->enableUser();
  // The password, the hint, the disabling and the enabling make one post each, which gives four.
  const auto posts = system.waitFor(4);
  std::vector<std::string> names;
  for (const auto& post : posts) {
    names.push_back(post.name);
    // A missing key is compared as an empty Value, so it fails the expectation instead of
    // dereferencing a null pointer.
    EXPECT_EQ(post.payload.find("name") ? *post.payload.find("name") : Value(), Value("bob"));
    EXPECT_EQ(post.payload.find("uid") ? *post.payload.find("uid") : Value(), Value(502));
  }
  EXPECT_THAT(names,
              ElementsAre("com.corvel.UserPasswordDidChangeNotification", "com.corvel.UserHintDidChangeNotification",
                          "com.corvel.UserWasDisabledNotification", "com.corvel.UserWasEnabledNotification"));
}

}  // namespace
}  // namespace ostrel
