// SPDX-License-Identifier: LGPL-2.1-or-later
// Group on a seeded sandbox machine with the real directory store; every post goes to a private
// bus and is read back from it. Records are seeded and read back straight through the platform
// directory service, not through the class under test.

#include "ostrel/accounts/Group.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel/accounts/User.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Services.h"
#include "tests/platform/DirectoryClient.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SeededMachine.h"

namespace ostrel::test {
namespace {

using platform::kDirectoryNoError;

constexpr const char* kGroups = "dsRecTypeStandard:Groups";
constexpr const char* kMembership = "dsAttrTypeStandard:GroupMembership";
constexpr const char* kMembers = "dsAttrTypeStandard:GroupMembers";
constexpr const char* kNested = "dsAttrTypeStandard:NestedGroups";
constexpr const char* kGroupID = "dsAttrTypeStandard:PrimaryGroupID";
constexpr const char* kGeneratedUID = "dsAttrTypeStandard:GeneratedUID";

using Attributes = std::map<std::string, std::vector<std::string>>;

// A group record's attributes and their values, as the store holds them; nullopt when there is
// no such record.
std::optional<Attributes> storedGroup(const std::string& name) {
  DirectoryClient client;
  std::vector<FoundRecord> found;
  EXPECT_EQ(client.list({name}, kGroups, {std::string(platform::kDSAttributesAll)}, &found), kDirectoryNoError);
  if (found.empty()) return std::nullopt;
  Attributes attributes;
  for (const auto& [type, values] : found[0].attributes) {
    auto& texts = attributes[type];
    for (const FoundValue& value : values) texts.push_back(value.bytes);
  }
  return attributes;
}

std::vector<std::string> storedValues(const std::string& group, const std::string& attribute) {
  const auto stored = storedGroup(group);
  if (!stored || !stored->contains(attribute)) return {};
  return stored->at(attribute);
}

// Adds a group record with the given attributes (each with the values listed; none: an attribute
// without values).
void seedGroup(const std::string& name, const Attributes& attributes) {
  DirectoryClient client;
  ASSERT_EQ(client.service().createRecord(client.node(), kGroups, name), kDirectoryNoError);
  ASSERT_EQ(client.withRecord(kGroups, name,
                              [&](platform::RecordReference record) {
                                for (const auto& [type, values] : attributes) {
                                  std::optional<Data> first;
                                  if (!values.empty()) first = platform::dataFromText(values[0]);
                                  if (auto s = client.service().addAttribute(record, type, first); s != 0) return s;
                                  for (std::size_t i = 1; i < values.size(); ++i) {
                                    if (auto s = client.service().addAttributeValue(record, type,
                                                                                    platform::dataFromText(values[i]));
                                        s != 0) {
                                      return s;
                                    }
                                  }
                                }
                                return kDirectoryNoError;
                              }),
            kDirectoryNoError);
}

// Deletes a group record through the directory; a failure fails the calling test.
void deleteGroup(const std::string& name) {
  DirectoryClient client;
  EXPECT_EQ(client.withRecord(kGroups, name,
                              [&](platform::RecordReference record) { return client.service().deleteRecord(record); }),
            kDirectoryNoError)
      << name;
}

// The group names of the sandbox's etc/group, in file order.
std::vector<std::string> groupFileNames(const SeededMachine& machine) {
  std::ifstream in(machine.path("/etc/group"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0)
      names.push_back(line.substr(0, colon));
  }
  return names;
}

std::vector<std::string> texts(const Array& array) {
  std::vector<std::string> out;
  for (const Value& value : array) out.push_back(value.stringValue() ? *value.stringValue() : "<not text>");
  return out;
}

struct Post {
  std::string name;
  Dictionary payload;
  bool operator==(const Post&) const = default;
};

Post post(std::string_view name, std::int64_t gid, const std::string& groupName) {
  return {std::string(name), Dictionary{{"gid", Value(gid)}, {"name", Value(groupName)}}};
}

void PrintTo(const Post& post, std::ostream* out) {
  *out << post.name << ' ' << Value(post.payload).description();
}

class GroupTest : public ::testing::Test {
 protected:
  PrivateBus bus_;
  PostListener posts_ = bus_.systemListener();
  SeededMachine machine_;
  std::size_t consumed_ = 0;

  // Every post since the last call, in order: a marker is posted behind them and everything before
  // it is taken, so a post that should not have been made cannot slip by unseen.
  std::vector<Post> postsSinceLast() {
    constexpr std::string_view kMarker = "test.GroupTest.marker";
    platform::services().distributedNotificationCenter->post(kMarker, nullptr,
                                                             platform::NotificationReach::allSessions);
    auto& listener = posts_.native();
    for (;;) {
      const auto& all = listener.posts();
      for (std::size_t i = consumed_; i < all.size(); ++i) {
        if (all[i].name != kMarker) continue;
        std::vector<Post> taken;
        for (std::size_t j = consumed_; j < i; ++j) taken.push_back({all[j].name, all[j].payload});
        consumed_ = i + 1;
        return taken;
      }
      if (!listener.waitFor(all.size() + 1, std::chrono::seconds(5))) {
        ADD_FAILURE() << "the marker post did not arrive";
        return {};
      }
    }
  }

  std::shared_ptr<User> user(const char* name) {
    auto found = User::findUserByName_searchParent(name, false);
    EXPECT_TRUE(found) << name;
    return found;
  }
};

// ---- Lookup ----

TEST_F(GroupTest, FindGroupByNameIgnoresCaseAndKeepsTheAskedSpelling) {
  struct Case {
    const char* asked;
    std::int32_t gid;  // -1: not found
  };
  // "dsRecordsAll" would be every group to the directory, so it names none. The staff, printer
  // administrators' and wheel groups are "users", "lpadmin" and "root" here; Debian's own "staff"
  // is another group.
  const Case cases[] = {{"admin", 80}, {"ADMIN", 80}, {"Users", 100}, {"LPadmin", 110},    {"root", 0},
                        {"staff", 50}, {"ROOT", 0},   {"nosuch", -1}, {"dsRecordsAll", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto group = Group::findGroupByName(c.asked);
    if (c.gid < 0) {
      EXPECT_EQ(group, nullptr);
      continue;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name(), c.asked);
    EXPECT_EQ(group->gid(), c.gid);
    EXPECT_EQ(group->node(), DSNode::openDefaultLocalNode());
  }
}

TEST_F(GroupTest, AGroupFoundInAnotherLetterCaseWritesTheStoredRecordAndAnnouncesTheAskedName) {
  const auto group = Group::findGroupByName("USERS");
  ASSERT_NE(group, nullptr);
  EXPECT_TRUE(group->addMemberUUID_name(std::nullopt, "root"));
  EXPECT_EQ(storedValues("users", kMembership), (std::vector<std::string>{"ada", "bob", "root"}));
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{post(kGroupMembershipDidChangeNotification, 100, "USERS")});
}

TEST_F(GroupTest, FindGroupByIDNamesTheGroupByItsStoredName) {
  const std::pair<std::uint32_t, const char*> cases[] = {{80, "admin"}, {100, "users"},  {110, "lpadmin"},
                                                         {0, "root"},   {20, "dialout"}, {4711, nullptr}};
  for (const auto& [gid, name] : cases) {
    SCOPED_TRACE(gid);
    const auto group = Group::findGroupByID(gid);
    if (name == nullptr) {
      EXPECT_EQ(group, nullptr);
      continue;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name(), name);
    EXPECT_EQ(group->gid(), static_cast<std::int32_t>(gid));
  }
}

TEST_F(GroupTest, FindGroupByGUIDGoesThroughTheIdentityService) {
  const auto staffUUID = storedValues("users", kGeneratedUID);
  const auto bobUUID = User::findUserByName_searchParent(SeededMachine::kUserName, false)->generatedUID();
  ASSERT_EQ(staffUUID.size(), 1u);
  ASSERT_TRUE(bobUUID);
  // A group that shares its UUID with a user: only the group identity names a group.
  seedGroup("twin", {{kGroupID, {"620"}}, {kGeneratedUID, {*bobUUID}}});
  struct Case {
    const char* what;
    std::string uuid;
    const char* expected;
  };
  std::string lower = staffUUID[0];
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"a group's UUID", staffUUID[0], "users"},
      {"a UUID a user shares with a group", *bobUUID, "twin"},
      {"another letter case", lower, nullptr},
      {"no one's UUID", "0A0B0C0D-0000-4000-8000-00000000FFFF", nullptr},
      {"empty", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto group = Group::findGroupByGUID(c.uuid);
    if (c.expected == nullptr) {
      EXPECT_EQ(group, nullptr);
      continue;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name(), c.expected);
  }
  // A user's UUID alone names no group.
  const auto adaUUID = User::findUserByName_searchParent(SeededMachine::kAdminName, false)->generatedUID();
  EXPECT_EQ(Group::findGroupByGUID(*adaUUID), nullptr);
}

TEST_F(GroupTest, AllLocalGroupsListsEveryRecordWithItsCachedAttributes) {
  seedGroup("bare", {});
  std::map<std::string, std::shared_ptr<Group>> byName;
  for (const auto& group : Group::allLocalGroups()) byName[group->name()] = group;
  // Every group of the account files, and the record still being made.
  std::vector<std::string> names = groupFileNames(machine_);
  ASSERT_GT(names.size(), 30u);
  names.push_back("bare");
  std::vector<std::string> listed;
  for (const auto& [name, group] : byName) listed.push_back(name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names);
  const std::tuple<const char*, std::int32_t, std::optional<std::string>> expected[] = {
      {"admin", 80, "Administrators"}, {"users", 100, "Staff"},          {"lpadmin", 110, "Printer Administrators"},
      {"root", 0, "System Group"},     {"nogroup", 65534, std::nullopt}, {"bare", -2, std::nullopt}};
  for (const auto& [name, gid, realName] : expected) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.contains(name));
    const auto& group = byName[name];
    EXPECT_EQ(group->gid(), gid);
    EXPECT_EQ(group->realName(), realName);
    const auto stored = storedValues(name, kGeneratedUID);
    EXPECT_EQ(group->generatedUID(), stored.empty() ? std::nullopt : std::optional(stored[0]));
  }
}

TEST_F(GroupTest, AdminGroupIsKeptOnceFoundAndSearchedForUntilThen) {
  const auto first = Group::adminGroup();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->gid(), 80);
  EXPECT_EQ(Group::adminGroup(), first);
}

TEST(GroupAdminTest, AMissingAdminGroupIsSearchedForAgain) {
  PrivateBus bus;
  SandboxRoot sandbox;
  // A new machine has the group: take it away first.
  deleteGroup("admin");
  EXPECT_EQ(Group::adminGroup(), nullptr);
  ASSERT_TRUE(platform::seedStandardRecords(sandbox.root()));
  const auto found = Group::adminGroup();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name(), "admin");
  EXPECT_EQ(Group::adminGroup(), found);
}

// ---- ID, UUID, real name ----

TEST_F(GroupTest, IDsReadAsMinusTwoWhenMissingAndSetgidWritesDecimalText) {
  seedGroup("bare", {});
  seedGroup("blank", {{kGroupID, {}}});
  for (const char* name : {"bare", "blank"}) {
    SCOPED_TRACE(name);
    const auto group = Group::findGroupByName(name);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->gid(), -2);
    // The account files hold no negative ID: refused, nothing written, nothing cached.
    EXPECT_FALSE(group->setgid(-7));
    EXPECT_EQ(group->gid(), -2);
    EXPECT_TRUE(storedValues(name, kGroupID).empty());
    EXPECT_TRUE(group->setgid(700));
    EXPECT_EQ(group->gid(), 700);
    EXPECT_EQ(storedValues(name, kGroupID), std::vector<std::string>{"700"});
    EXPECT_FALSE(group->isOpen());
  }
  EXPECT_EQ(Group::findGroupByID(700)->name(), "bare");
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{});
}

TEST_F(GroupTest, UUIDAndRealNameAreReadOnceAndWrittenAsSingleValues) {
  seedGroup("bare", {});
  const auto group = Group::findGroupByName("bare");
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->generatedUID(), std::nullopt);
  EXPECT_EQ(group->realName(), std::nullopt);
  EXPECT_TRUE(group->setGeneratedUID("0A0B0C0D-0000-4000-8000-000000000001"));
  EXPECT_TRUE(group->setRealName("Bare Group"));
  EXPECT_TRUE(group->setRealName("Bare Group 2"));
  EXPECT_EQ(storedValues("bare", kGeneratedUID), std::vector<std::string>{"0A0B0C0D-0000-4000-8000-000000000001"});
  EXPECT_EQ(storedValues("bare", "dsAttrTypeStandard:RealName"), std::vector<std::string>{"Bare Group 2"});
  EXPECT_EQ(group->realName(), "Bare Group 2");
  // A cached value is not read again: a change made elsewhere is not seen by this object.
  const auto other = Group::findGroupByName("bare");
  EXPECT_TRUE(other->setRealName("Elsewhere"));
  EXPECT_EQ(group->realName(), "Bare Group 2");
  EXPECT_EQ(Group::findGroupByName("bare")->realName(), "Elsewhere");
}

// ---- Creation ----

TEST_F(GroupTest, CreateWritesTheGroupsAttributes) {
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  struct Case {
    const char* name;
    std::optional<std::string> realName;
    std::int32_t gid;
  };
  const Case cases[] = {{"devs", "Developers", 600}, {"plain", std::nullopt, 601}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto group = c.realName ? Group::createGroupWithName_realName_gid_inNode(c.name, c.realName, c.gid, nullptr)
                                  : Group::createGroupWithName_gid_inNode(c.name, c.gid, nullptr);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->name(), c.name);
    EXPECT_FALSE(group->isOpen());
    const auto stored = storedGroup(c.name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("dsAttrTypeStandard:Password"), std::vector<std::string>{"*"});
    EXPECT_EQ(stored->at(kGroupID), std::vector<std::string>{std::to_string(c.gid)});
    ASSERT_TRUE(stored->contains(kMembers));
    EXPECT_TRUE(stored->at(kMembers).empty());
    EXPECT_EQ(stored->contains("dsAttrTypeStandard:RealName"), c.realName.has_value());
    if (c.realName) {
      EXPECT_EQ(stored->at("dsAttrTypeStandard:RealName"), std::vector<std::string>{*c.realName});
    }
    ASSERT_EQ(stored->at(kGeneratedUID).size(), 1u);
    EXPECT_TRUE(std::regex_match(stored->at(kGeneratedUID)[0], uuid)) << stored->at(kGeneratedUID)[0];
    EXPECT_EQ(group->generatedUID(), stored->at(kGeneratedUID)[0]);
    EXPECT_EQ(group->gid(), c.gid);
  }
  EXPECT_NE(storedValues("devs", kGeneratedUID), storedValues("plain", kGeneratedUID));
  // The account files hold no negative ID: the group gets none and reaches no line.
  const auto negative = Group::createGroupWithName_gid_inNode("negative", -5, nullptr);
  const auto stored = storedGroup("negative");
  if (stored) {
    EXPECT_FALSE(stored->contains(kGroupID));
  }
  if (negative) {
    EXPECT_EQ(negative->gid(), -2);
  }
  std::ifstream group(machine_.path("/etc/group"));
  const std::string lines((std::istreambuf_iterator<char>(group)), std::istreambuf_iterator<char>());
  EXPECT_EQ(lines.find("negative:"), std::string::npos);
  EXPECT_NE(lines.find("\ndevs:x:600:\n"), std::string::npos);
}

TEST_F(GroupTest, CreateRefusesANameInUseAndPostsNothingForIt) {
  EXPECT_EQ(Group::createGroupWithName_gid_inNode("USERS", 700, nullptr), nullptr);
  EXPECT_EQ(storedValues("users", kGroupID), std::vector<std::string>{"100"});
  const auto made = Group::createGroupWithName_gid_inNode("fresh", 100, nullptr);
  ASSERT_NE(made, nullptr);
  // Only the second creation was announced.
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{post(kGroupWasAddedNotification, 100, "fresh")});
}

// Searches read "dsRecordsAll" as every group: a group made under that name would read another
// group's ID while writing its own record, so neither creation nor a rename gives a group the name.
TEST_F(GroupTest, NoGroupIsCreatedOrRenamedUnderTheNameThatMeansEveryGroup) {
  LogCapture capture;
  EXPECT_EQ(Group::createGroupWithName_gid_inNode("dsRecordsAll", 700, nullptr), nullptr);
  EXPECT_EQ(Group::createGroupWithName_realName_gid_inNode("DSRecordsAll", "Everyone", 701, nullptr), nullptr);
  const auto devs = Group::createGroupWithName_gid_inNode("devs", 600, nullptr);
  ASSERT_NE(devs, nullptr);
  ASSERT_TRUE(devs->open());
  EXPECT_FALSE(devs->setRecordNameTo("dsrecordsall"));
  devs->close();
  EXPECT_EQ(devs->name(), "devs");
  EXPECT_TRUE(storedGroup("devs"));
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("searches read it as every record") != std::string::npos;
                          }),
            3)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(Group::findGroupByName("dsRecordsAll"), nullptr);
  // Only the group that was made is announced.
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{post(kGroupWasAddedNotification, 600, "devs")});
}

// ---- Free group IDs ----

TEST_F(GroupTest, NextFreeGroupIDInRangeFollowsTheHighestIDThenFillsGaps) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    GroupIDRange range;
    std::int32_t expected;
    bool refused = false;  // the IDs are refused: their groups stay without one
  };
  // Debian's "nogroup" (65534) lies above every range and would send each case to the gap scan:
  // its own case comes last, with the group back.
  deleteGroup("nogroup");
  std::vector<std::string> run501to510;
  for (int id = 501; id <= 510; ++id) run501to510.push_back(std::to_string(id));
  const Case cases[] = {
      {"only the standard groups, below the range", {}, {501, 498}, 501},
      {"501 to 510", run501to510, {501, 498}, 511},
      {"501 and 600: the gap waits", {"501", "600"}, {501, 498}, 601},
      {"one past the end is still handed out", {"501", "998"}, {501, 498}, 999},
      {"past the end: the lowest gap", {"501", "999"}, {501, 498}, 502},
      {"negative and non-numeric IDs are refused and use nothing", {"-5", "x"}, {501, 498}, 501, true},
      {"a gap in a small range", {"700", "702", "703"}, {700, 3}, 701},
      {"a full range", {"700", "701", "702", "703"}, {700, 3}, 0},
      {"IDs above the range only", {"5000"}, {700, 3}, 700},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    for (const auto& id : c.ids) {
      names.push_back("g" + std::to_string(++serial));
      if (!c.refused) {
        seedGroup(names.back(), {{kGroupID, {id}}});
        continue;
      }
      seedGroup(names.back(), {});
      DirectoryClient client;
      EXPECT_EQ(client.withRecord(kGroups, names.back(),
                                  [&](platform::RecordReference record) {
                                    return client.service().addAttribute(record, kGroupID, platform::dataFromText(id));
                                  }),
                platform::kDirectoryInvalidArgument);
      EXPECT_TRUE(storedValues(names.back(), kGroupID).empty());
    }
    EXPECT_EQ(Group::nextFreeGroupIDInRange(c.range), c.expected);
    for (const auto& name : names) deleteGroup(name);
  }
  // With the machine's "nogroup" above the range, the highest ID is past its end: the lowest gap.
  DirectoryClient client;
  ASSERT_EQ(client.service().createRecord(client.node(), kGroups, "nogroup"), kDirectoryNoError);
  ASSERT_EQ(client.withRecord(kGroups, "nogroup",
                              [&](platform::RecordReference record) {
                                return client.service().addAttribute(record, kGroupID, platform::dataFromText("65534"));
                              }),
            kDirectoryNoError);
  seedGroup("g501", {{kGroupID, {"501"}}});
  seedGroup("g600", {{kGroupID, {"600"}}});
  EXPECT_EQ(Group::nextFreeGroupIDInRange({501, 498}), 502);
}

TEST(GroupFreeIDTest, NoGroupsGiveNoID) {
  PrivateBus bus;
  SandboxRoot sandbox;
  // A new machine has Debian's groups: a root whose group files are empty has none.
  (void)sandbox.write("/etc/group", "");
  (void)sandbox.write("/etc/gshadow", "");
  ASSERT_TRUE(Group::allLocalGroups().empty());
  EXPECT_EQ(Group::nextFreeGroupIDInRange({501, 498}), 0);
  EXPECT_EQ(Group::nextFreeGroupID(), 0);
}

TEST_F(GroupTest, NextFreeGroupIDHandsOutConsecutiveIDsWithoutAskingAgain) {
  EXPECT_EQ(Group::nextFreeGroupID(), 501);
  // Taken behind its back: the remembered ID is not checked again.
  seedGroup("taken", {{kGroupID, {"502"}}});
  EXPECT_EQ(Group::nextFreeGroupID(), 502);
  EXPECT_EQ(Group::nextFreeGroupID(), 503);
}

TEST_F(GroupTest, NextFreeGroupIDAsksAgainOncePast999) {
  // Debian's "nogroup" (65534) is above the range: without it the highest ID decides.
  deleteGroup("nogroup");
  seedGroup("high", {{kGroupID, {"998"}}});
  EXPECT_EQ(Group::nextFreeGroupID(), 999);
  seedGroup("top", {{kGroupID, {"999"}}});
  // 1000 is past the remembered span: the directory is asked, and with the highest ID at the end
  // of the range the lowest gap comes next.
  EXPECT_EQ(Group::nextFreeGroupID(), 501);
  EXPECT_EQ(Group::nextFreeGroupID(), 502);
}

// ---- Membership ----

TEST_F(GroupTest, AddMemberRecordsTheNameAndTheUUIDWhereTheGroupKeepsThem) {
  const auto bob = user(SeededMachine::kUserName);
  ASSERT_NE(bob, nullptr);
  const std::string bobUUID = bob->generatedUID().value_or("");
  ASSERT_FALSE(bobUUID.empty());
  ASSERT_NE(Group::createGroupWithName_gid_inNode("devs", 600, nullptr), nullptr);
  // Every group of the account files reads GroupMembers (its members' UUIDs); only a record still
  // being made (no ID yet) can be without the attribute.
  seedGroup("making", {{kMembership, {"root"}}});
  struct Case {
    const char* what;
    const char* group;
    std::optional<std::string> uuid;
    std::optional<std::string> name;
    bool result;
    std::vector<std::string> names;  // stored GroupMembership afterwards
    std::vector<std::string> uuids;  // stored GroupMembers afterwards
  };
  const Case cases[] = {
      {"a created group keeps both", "devs", bobUUID, "bob", true, {"bob"}, {bobUUID}},
      {"a member again: nothing to write", "devs", bobUUID, "bob", false, {"bob"}, {bobUUID}},
      {"no GroupMembers: the name only", "making", bobUUID, "bob", true, {"root", "bob"}, {}},
      {"no GroupMembers: a UUID alone gives NO",
       "making",
       "0A0B0C0D-0000-4000-8000-000000000002",
       std::nullopt,
       false,
       {"root", "bob"},
       {}},
      {"a name already a member, no UUID", "users", std::nullopt, "ada", false, {"ada", "bob"}, {}},
      {"a group of the files reads the UUID of a name", "root", std::nullopt, "bob", true, {"bob"}, {bobUUID}},
      {"a UUID alone where UUIDs are kept",
       "devs",
       "0A0B0C0D-0000-4000-8000-000000000003",
       std::nullopt,
       true,
       {"bob"},
       {bobUUID, "0A0B0C0D-0000-4000-8000-000000000003"}},
  };
  std::vector<Post> expected{post(kGroupWasAddedNotification, 600, "devs")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto group = Group::findGroupByName(c.group);
    ASSERT_NE(group, nullptr);
    const std::int32_t gid = group->gid();
    EXPECT_EQ(group->addMemberUUID_name(c.uuid, c.name), c.result);
    EXPECT_FALSE(group->isOpen());
    EXPECT_EQ(storedValues(c.group, kMembership), c.names);
    if (std::string(c.group) != "users") {
      EXPECT_EQ(storedValues(c.group, kMembers), c.uuids);
    }
    if (std::string(c.group) == "making") {
      EXPECT_FALSE(storedGroup("making")->contains(kMembers));
    }
    EXPECT_EQ(texts(group->arrayOfMemberNames()), c.names);
    if (c.result) expected.push_back(post(kGroupMembershipDidChangeNotification, gid, c.group));
  }
  EXPECT_FALSE(Group::findGroupByName("making")->hasMemberUUID(bobUUID));
  EXPECT_EQ(postsSinceLast(), expected);
}

TEST_F(GroupTest, AddMemberWithoutNameOrUUIDIsRefusedWithALogLine) {
  const auto group = Group::findGroupByName("users");
  LogCapture log;
  EXPECT_FALSE(group->addMemberUUID_name(std::nullopt, std::nullopt));
  EXPECT_FALSE(group->removeMemberUUID_name(std::nullopt, std::nullopt));
  EXPECT_FALSE(group->addMember(nullptr));
  EXPECT_FALSE(group->removeMember(nullptr));
  EXPECT_FALSE(group->hasMember(nullptr));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[Group addMemberUUID:name:] should have either name or UUID!",
                                                   "[Group removeMemberUUID:name:] should have either name or UUID!"}));
}

TEST_F(GroupTest, MembershipByUserNameAndByUUID) {
  const auto ada = user(SeededMachine::kAdminName);
  const auto bob = user(SeededMachine::kUserName);
  const auto devs = Group::createGroupWithName_gid_inNode("devs", 600, nullptr);
  ASSERT_NE(devs, nullptr);
  EXPECT_FALSE(devs->hasMember(bob));
  // Recorded by UUID alone, the user is still a member.
  EXPECT_TRUE(devs->addMemberUUID_name(bob->generatedUID(), std::nullopt));
  EXPECT_TRUE(devs->hasMember(bob));
  EXPECT_TRUE(devs->hasMemberUUID(bob->generatedUID()));
  EXPECT_FALSE(devs->hasMemberUUID(std::nullopt));
  EXPECT_FALSE(devs->hasMember(ada));
  EXPECT_TRUE(devs->addMember(ada));
  EXPECT_TRUE(devs->hasMember(ada));
  // A fresh object reads what was written: the UUID of an account here is kept as its name.
  const auto again = Group::findGroupByName("devs");
  EXPECT_EQ(texts(again->arrayOfMemberNames()), (std::vector<std::string>{"bob", "ada"}));
  EXPECT_EQ(texts(again->arrayOfMemberGUIDs()), (std::vector<std::string>{*bob->generatedUID(), *ada->generatedUID()}));
  // A group without GroupMembers (a record still being made) records the name only.
  seedGroup("making", {});
  EXPECT_TRUE(Group::findGroupByName("making")->addMember(bob));
  EXPECT_TRUE(Group::findGroupByName("making")->hasMember(bob));
  EXPECT_FALSE(Group::findGroupByName("making")->hasMemberUUID(bob->generatedUID()));
  // The wheel group ("root" here) reads the UUIDs of the names in the files.
  const auto wheel = Group::findGroupByName("root");
  EXPECT_TRUE(wheel->addMember(bob));
  EXPECT_TRUE(Group::findGroupByName("root")->hasMember(bob));
  EXPECT_TRUE(Group::findGroupByName("root")->hasMemberUUID(bob->generatedUID()));
}

TEST_F(GroupTest, RemoveMemberRemovesNameAndUUIDAndAlwaysAnnounces) {
  const auto bob = user(SeededMachine::kUserName);
  const std::string bobUUID = *bob->generatedUID();
  const auto adaUUID = user(SeededMachine::kAdminName)->generatedUID();
  const auto staff = Group::findGroupByName("users");
  ASSERT_EQ(texts(staff->arrayOfMemberNames()), (std::vector<std::string>{"ada", "bob"}));
  ASSERT_EQ(texts(staff->arrayOfMemberGUIDs()), (std::vector<std::string>{*adaUUID, bobUUID}));
  EXPECT_TRUE(staff->removeMember(bob));
  EXPECT_EQ(storedValues("users", kMembership), std::vector<std::string>{"ada"});
  EXPECT_EQ(storedValues("users", kMembers), std::vector<std::string>{*adaUUID});
  EXPECT_EQ(texts(staff->arrayOfMemberNames()), std::vector<std::string>{"ada"});
  EXPECT_EQ(texts(staff->arrayOfMemberGUIDs()), std::vector<std::string>{*adaUUID});
  EXPECT_FALSE(staff->hasMember(bob));
  // Not a member: still YES, still announced.
  EXPECT_TRUE(staff->removeMemberUUID_name(std::nullopt, "nobody-here"));
  // A group that keeps no UUIDs (a record still being made): the UUID is ignored, the name removed.
  seedGroup("making", {{kGroupID, {}}, {kMembership, {"root"}}});
  const auto making = Group::findGroupByName("making");
  EXPECT_TRUE(making->removeMemberUUID_name(bobUUID, "root"));
  EXPECT_TRUE(storedValues("making", kMembership).empty());
  EXPECT_EQ(postsSinceLast(), (std::vector<Post>{post(kGroupMembershipDidChangeNotification, 100, "users"),
                                                 post(kGroupMembershipDidChangeNotification, 100, "users"),
                                                 post(kGroupMembershipDidChangeNotification, -2, "making")}));
}

TEST_F(GroupTest, RemoveMemberRemovesEveryEqualValue) {
  const std::string bobUUID = *user(SeededMachine::kUserName)->generatedUID();
  const std::string adaUUID = *user(SeededMachine::kAdminName)->generatedUID();
  // The files hold each member once; the UUIDs of no account here ("U1", "U2") stay in the store.
  seedGroup("dups", {{kGroupID, {"610"}}, {kMembership, {"bob", "ada", "bob"}}, {kMembers, {"U1", "U2", "U1"}}});
  ASSERT_EQ(storedValues("dups", kMembership), (std::vector<std::string>{"bob", "ada"}));
  ASSERT_EQ(storedValues("dups", kMembers), (std::vector<std::string>{bobUUID, adaUUID, "U1", "U2"}));
  const auto dups = Group::findGroupByName("dups");
  EXPECT_TRUE(dups->removeMemberUUID_name("U1", "bob"));
  EXPECT_EQ(storedValues("dups", kMembership), std::vector<std::string>{"ada"});
  EXPECT_EQ(storedValues("dups", kMembers), (std::vector<std::string>{adaUUID, "U2"}));
  // Twice-held values of a record still being made go all at once too.
  seedGroup("making", {{kMembership, {"bob", "ada", "bob"}}, {kMembers, {"U1", "U2", "U1"}}});
  EXPECT_TRUE(Group::findGroupByName("making")->removeMemberUUID_name("U1", "bob"));
  EXPECT_EQ(storedValues("making", kMembership), std::vector<std::string>{"ada"});
  EXPECT_EQ(storedValues("making", kMembers), std::vector<std::string>{"U2"});
}

TEST_F(GroupTest, NestedGroupsByUUID) {
  const auto outer = Group::createGroupWithName_gid_inNode("outer", 600, nullptr);
  const auto inner = Group::createGroupWithName_gid_inNode("inner", 601, nullptr);
  // Every group of the account files has a UUID (stored or derived): only a record still being
  // made (no ID yet) can be without one.
  seedGroup("nouuid", {});
  const auto noUUID = Group::findGroupByName("nouuid");
  ASSERT_TRUE(outer && inner && noUUID);
  const std::string innerUUID = *inner->generatedUID();
  EXPECT_FALSE(outer->hasNestedGroup(inner));
  EXPECT_FALSE(outer->hasNestedGroup(nullptr));
  struct Step {
    const char* what;
    std::function<bool()> run;
    bool result;
    std::vector<std::string> stored;
  };
  const Step steps[] = {
      {"add", [&] { return outer->addNestedGroup(inner); }, true, {innerUUID}},
      {"add again", [&] { return outer->addNestedGroup(inner); }, false, {innerUUID}},
      {"add null", [&] { return outer->addNestedGroup(nullptr); }, false, {innerUUID}},
      {"add without UUID", [&] { return outer->addNestedGroup(noUUID); }, false, {innerUUID}},
      {"has", [&] { return outer->hasNestedGroup(inner); }, true, {innerUUID}},
      {"remove without UUID", [&] { return outer->removeNestedGroup(noUUID); }, false, {innerUUID}},
      {"remove", [&] { return outer->removeNestedGroup(inner); }, true, {}},
      {"remove again", [&] { return outer->removeNestedGroup(inner); }, false, {}},
      {"remove null", [&] { return outer->removeNestedGroup(nullptr); }, false, {}},
      {"has after removal", [&] { return outer->hasNestedGroup(inner); }, false, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.run(), step.result);
    EXPECT_EQ(storedValues("outer", kNested), step.stored);
    EXPECT_EQ(texts(outer->arrayOfNestedGUIDs()), step.stored);
  }
  const auto posted = postsSinceLast();
  EXPECT_EQ(posted, (std::vector<Post>{post(kGroupWasAddedNotification, 600, "outer"),
                                       post(kGroupWasAddedNotification, 601, "inner"),
                                       post(kGroupMembershipDidChangeNotification, 600, "outer"),
                                       post(kGroupMembershipDidChangeNotification, 600, "outer")}));
}

// ---- Notifications ----

TEST_F(GroupTest, EveryChangeIsAnnouncedToAllSessionsWithTheGroupPayload) {
  const auto bob = user(SeededMachine::kUserName);
  const auto devs = Group::createGroupWithName_realName_gid_inNode("devs", "Developers", 600, nullptr);
  ASSERT_NE(devs, nullptr);
  EXPECT_TRUE(devs->setRealName("Developers Inc."));
  EXPECT_TRUE(devs->addMember(bob));
  EXPECT_FALSE(devs->addMember(bob));  // nothing to write, nothing posted
  EXPECT_TRUE(devs->addNestedGroup(Group::findGroupByName("users")));
  ASSERT_TRUE(devs->open());
  EXPECT_TRUE(devs->setRecordNameTo("coders"));
  devs->close();
  EXPECT_TRUE(devs->removeMember(bob));
  EXPECT_TRUE(devs->deleteGroup());
  EXPECT_EQ(devs->node(), nullptr);
  EXPECT_EQ(devs->name(), "coders");
  EXPECT_FALSE(storedGroup("coders"));
  EXPECT_EQ(postsSinceLast(), (std::vector<Post>{
                                  post(kGroupWasAddedNotification, 600, "devs"),
                                  post(kGroupRealNameDidChangeNotification, 600, "devs"),
                                  post(kGroupMembershipDidChangeNotification, 600, "devs"),
                                  post(kGroupMembershipDidChangeNotification, 600, "devs"),
                                  post(kGroupNameDidChangeNotification, 600, "coders"),
                                  post(kGroupMembershipDidChangeNotification, 600, "coders"),
                                  post(kGroupWasRemovedNotification, 600, "coders"),
                              }));
  for (const auto& one : posts_.native().posts()) {
    EXPECT_EQ(one.interface, "com.corvel.DistributedNotificationCenter");
    EXPECT_EQ(one.path, "/com/corvel/DistributedNotificationCenter");
  }
}

TEST_F(GroupTest, DeletingAGroupWhoseIDWasNeverReadAnnouncesMinusTwo) {
  const auto lpadmin = Group::findGroupByName("lpadmin");
  LogCapture log;
  EXPECT_TRUE(lpadmin->deleteGroup());
  EXPECT_FALSE(storedGroup("lpadmin"));
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{post(kGroupWasRemovedNotification, -2, "lpadmin")});
  // The late read of the ID fails, and says so.
  bool errorLogged = false;
  for (const auto& line : log.lines()) errorLogged = errorLogged || line.starts_with("### Error:");
  EXPECT_TRUE(errorLogged);
  // A failed delete posts nothing.
  EXPECT_FALSE(lpadmin->deleteGroup());
}

TEST(GroupPayloadTest, PayloadHoldsTheIDAndTheNameWhenThereIsOne) {
  EXPECT_EQ(Group::_notificationPayload(600, "devs"), (Dictionary{{"gid", Value(600)}, {"name", Value("devs")}}));
  EXPECT_EQ(Group::_notificationPayload(-2, std::nullopt), (Dictionary{{"gid", Value(-2)}}));
}

// ---- The User operations that need groups ----

TEST_F(GroupTest, UserGroupNameAndUsersOfAPrimaryGroup) {
  EXPECT_EQ(user(SeededMachine::kUserName)->groupName(), "users");
  EXPECT_EQ(user("root")->groupName(), "root");
  const auto names = User::allLocalUserNamesWithPrimaryGroup(Group::findGroupByName("users"));
  ASSERT_TRUE(names);
  EXPECT_EQ(texts(*names), (std::vector<std::string>{"ada", "bob"}));
  const auto none = User::allLocalUserNamesWithPrimaryGroup(Group::findGroupByName("lpadmin"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  seedGroup("bare", {});
  EXPECT_EQ(User::allLocalUserNamesWithPrimaryGroup(Group::findGroupByName("bare")), std::nullopt);
  EXPECT_EQ(User::allLocalUserNamesWithPrimaryGroup(nullptr), std::nullopt);
  // A primary group ID that no group holds names no group. The account's line cannot lose its
  // group ID, so the value is replaced in place.
  DirectoryClient client;
  std::vector<FoundRecord> found;
  ASSERT_EQ(client.list({SeededMachine::kUserName}, "dsRecTypeStandard:Users", {kGroupID}, &found), kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].attributes[kGroupID].size(), 1u);
  const platform::AttributeValueID valueID = found[0].attributes[kGroupID][0].id;
  ASSERT_EQ(client.withRecord(
                "dsRecTypeStandard:Users", SeededMachine::kUserName,
                [&](platform::RecordReference record) {
                  EXPECT_EQ(client.service().removeAttribute(record, kGroupID), platform::kDirectoryInvalidArgument);
                  return client.service().setAttributeValue(record, kGroupID, valueID, platform::dataFromText("4711"));
                }),
            kDirectoryNoError);
  EXPECT_EQ(user(SeededMachine::kUserName)->groupName(), std::nullopt);
}

TEST_F(GroupTest, ANameWrittenBeforeARefusedUUIDIsCachedAndNotWrittenAgain) {
  const auto devs = Group::createGroupWithName_gid_inNode("devs", 600, nullptr);
  ASSERT_NE(devs, nullptr);
  (void)postsSinceLast();
  const std::string bobUUID = *user(SeededMachine::kUserName)->generatedUID();
  // The store refuses a value beyond its 16 MiB bound before it writes anything.
  const std::string refusedUUID((16u << 20) + 1, 'A');
  LogCapture log;
  for (const char* attempt : {"first", "retry"}) {
    SCOPED_TRACE(attempt);
    EXPECT_FALSE(devs->addMemberUUID_name(refusedUUID, "bob"));
    EXPECT_EQ(storedValues("devs", kMembership), std::vector<std::string>{"bob"});
    EXPECT_EQ(texts(devs->arrayOfMemberNames()), std::vector<std::string>{"bob"});
    // The name in the files reads as its account's UUID; the refused one is nowhere.
    EXPECT_EQ(storedValues("devs", kMembers), std::vector<std::string>{bobUUID});
    EXPECT_EQ(texts(devs->arrayOfMemberGUIDs()), std::vector<std::string>{bobUUID});
  }
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{});
}

TEST_F(GroupTest, AGroupFoundOrCreatedInAGivenNodeIsBoundToThatNodeObject) {
  // A node object of its own for the local node, distinct from the shared one.
  const auto node = DSNode::nodeWithName("/Local/Default");
  ASSERT_NE(node, nullptr);
  ASSERT_TRUE(node->open());
  ASSERT_NE(node, DSNode::openDefaultLocalNode());
  const auto staff = Group::findGroupByName_node("USERS", node);
  ASSERT_NE(staff, nullptr);
  EXPECT_EQ(staff->node(), node);
  EXPECT_EQ(staff->name(), "USERS");
  EXPECT_EQ(staff->gid(), 100);
  EXPECT_EQ(Group::findGroupByName_node("nosuch", node), nullptr);

  const auto devs = Group::createGroupWithName_realName_gid_inNode("devs", "Developers", 600, node);
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(devs->node(), node);
  const auto ops = Group::createGroupWithName_gid_inNode("ops", 601, node);
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->node(), node);
  EXPECT_EQ(storedValues("devs", kGroupID), std::vector<std::string>{"600"});
  EXPECT_EQ(storedValues("ops", kGroupID), std::vector<std::string>{"601"});
  // Writes through the group go to that node.
  EXPECT_TRUE(devs->addMemberUUID_name(std::nullopt, "bob"));
  EXPECT_EQ(storedValues("devs", kMembership), std::vector<std::string>{"bob"});
}

TEST_F(GroupTest, ARenameThroughADSRecordReferenceIsAnnounced) {
  const auto devs = Group::createGroupWithName_gid_inNode("devs", 600, nullptr);
  ASSERT_NE(devs, nullptr);
  (void)postsSinceLast();
  DSRecord& record = *devs;
  ASSERT_TRUE(record.open());
  EXPECT_TRUE(record.setRecordNameTo("coders"));
  record.close();
  EXPECT_TRUE(storedGroup("coders"));
  EXPECT_EQ(postsSinceLast(), std::vector<Post>{post(kGroupNameDidChangeNotification, 600, "coders")});
}

}  // namespace
}  // namespace ostrel::test
