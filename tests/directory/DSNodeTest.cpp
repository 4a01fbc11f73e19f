// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/DSNode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "ostrel/directory/DSRecord.h"
#include "tests/directory/DirectoryTestSupport.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

using test::HasLineStartingWith;
using test::text;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs directory nodes against a seeded machine and checks three things for most operations: the
// result, the request that reached the directory service, and the lines logged. Tests seed records
// or passwords, call a node, then read what the recording directory noted, such as the method, the
// item data or the buffer sizes. A refused request shows up as a false or empty result together
// with a log line that carries the status number. The default local node and the search node are
// shared objects, so tests that need a closed or separate node create one by name.
constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kRecordName = "dsAttrTypeStandard:RecordName";
constexpr const char* kUniqueID = "dsAttrTypeStandard:UniqueID";
constexpr const char* kRealName = "dsAttrTypeStandard:RealName";

// The "attributeValue" of each value entry of one attribute of a record dictionary.
std::vector<Value> valuesOf(const Value& record, const std::string& attributeType) {
  std::vector<Value> values;
  // A missing attribute, or one that is not an array, gives an empty list instead of a failed
  // dereference.
  const Value* entries = record.dictionaryValue() ? record.dictionaryValue()->find(attributeType) : nullptr;
  if (entries == nullptr || entries->arrayValue() == nullptr) return values;
  for (const Value& entry : *entries->arrayValue()) {
    const Value* value = entry.dictionaryValue() ? entry.dictionaryValue()->find("attributeValue") : nullptr;
    // An entry without a value still adds a null, so positions in the result match those of the
    // entries.
    values.push_back(value ? *value : Value());
  }
  return values;
}

// GoogleTest builds a new fixture for each test, so counts and log lines start afresh. Members are
// destroyed in reverse order, which means the log capture and the recording directory go before
// the machine.
class DSNodeTest : public ::testing::Test {
 protected:
  test::SeededMachine machine_;
  test::RecordingDirectory directory_;
  LogCapture log_;
};

TEST_F(DSNodeTest, SharedNodesAreOpenedOnceAndDefaultLocalNodeCanBeDropped) {
  const auto local = DSNode::openDefaultLocalNode();
  ASSERT_NE(local, nullptr);
  EXPECT_TRUE(local->isOpen());
  EXPECT_EQ(local->nodeName(), "/Local/Default");
  EXPECT_EQ(local->directoryService(), OstrelDirectoryService::sharedDirectoryService());
  // Comparing the pointers shows that a second request returns the same object, not an equal one.
  EXPECT_EQ(DSNode::openDefaultLocalNode(), local);
  const auto search = DSNode::openSearchNode();
  ASSERT_NE(search, nullptr);
  EXPECT_TRUE(search->isOpen());
  EXPECT_EQ(search->nodeName(), "/Search");
  EXPECT_EQ(DSNode::openSearchNode(), search);

  DSNode::closeDefaultLocalNode();
  // The test still holds the old node, which stays a valid object but is now closed.
  EXPECT_FALSE(local->isOpen());
  const auto fresh = DSNode::openDefaultLocalNode();
  // As the old node is still alive, the new one cannot happen to get the same address, so the
  // comparison is reliable.
  EXPECT_NE(fresh, local);
  EXPECT_TRUE(fresh->isOpen());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSNodeTest, NodeOpensByNameAndUnknownNodeFailsSilently) {
  const auto node = DSNode::nodeWithName("/Local/Default");
  // A node made by name starts closed; its reference is 0 until open succeeds, and again after
  // close.
  EXPECT_FALSE(node->isOpen());
  EXPECT_TRUE(node->open());
  EXPECT_NE(node->dirNodeReference(), 0u);
  node->close();
  EXPECT_EQ(node->dirNodeReference(), 0u);
  // Closing a node that is already closed must be harmless.
  node->close();

  const auto unknown = DSNode::nodeWithName("/Nowhere/Node");
  // A failed open is reported by the return value alone: the reference stays 0 and nothing is
  // logged.
  EXPECT_FALSE(unknown->open());
  EXPECT_EQ(unknown->dirNodeReference(), 0u);
  // Without a name there is no node object at all, unlike an unknown name, which gives a node that
  // fails to open.
  EXPECT_EQ(DSNode::nodeWithName(std::nullopt), nullptr);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSNodeTest, IsDovraNodeByNamePrefix) {
  const struct {
    const char* name;
    bool local;
  } cases[] = {{"/Local/Default", true},
               {"/Local", true},
               {"/Dovra/Other", true},
               {"/LDAPv3/ldap.example", false},
               {"/Search", false},
               {"Local/Default", false},
               {"", false},
               {"/local/default", false}};
  for (const auto& c : cases) {
    // The nodes are never opened here, so the answer depends on the name alone. The match is
    // case-sensitive and needs the leading slash: "/Local" passes, while "/local/default" and
    // "Local/Default" do not.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DSNode::nodeWithName(c.name)->isDovraNode(), c.local);
  }
}

TEST_F(DSNodeTest, FindsRecordsByNameWithoutRegardToCase) {
  test::seedRecord(kUsers, "Alice", {{kUniqueID, {text("601")}}, {kRealName, {text("Alice Liddell")}}});
  const auto node = DSNode::openDefaultLocalNode();
  for (const char* asked : {"Alice", "alice", "ALICE"}) {
    SCOPED_TRACE(asked);
    const auto found = node->findRecordsWithName_type_attribute({asked}, {kUsers}, {kRecordName, kRealName});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    // The record name comes back as it was stored, whatever case was used to ask.
    EXPECT_THAT(valuesOf((*found)[0], kRecordName), ElementsAre(Value("Alice")));
    EXPECT_THAT(valuesOf((*found)[0], kRealName), ElementsAre(Value("Alice Liddell")));
    const Dictionary& entry = *(*found)[0].dictionaryValue()->find(kRealName)->arrayValue()->at(0)->dictionaryValue();
    // Each entry holds just the value and its ID, and the ID must be readable as an unsigned
    // integer.
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_TRUE(entry.find("attributeValueID") && entry.find("attributeValueID")->unsignedValue());
  }
  const auto none = node->findRecordsWithName_type_attribute({"Alicia"}, {kUsers}, {kRecordName});
  // No match is a successful search with an empty list; an absent result would mean something
  // else.
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST_F(DSNodeTest, ResultsLargerThanTheBufferAreReadThroughDoublingAndContinuations) {
  constexpr int kUsersCount = 60;
  const auto node = DSNode::openDefaultLocalNode();
  // The seeded machine's own users (its base system accounts, root and two accounts) come with them.
  const auto own = node->findRecordsWithName_type_attribute({"dsRecordsAll"}, {kUsers}, {kRecordName});
  ASSERT_TRUE(own);
  ASSERT_GT(own->size(), 3u);
  // Forgets the query made for the machine's own users, so that the sizes and statuses below
  // belong to the large search only.
  directory_.queryBufferSizes.clear();
  directory_.queryStatuses.clear();
  for (int i = 0; i < kUsersCount; ++i) {
    const std::string name = "user" + std::to_string(100 + i);
    // One record alone is larger than the first two buffer sizes.
    const std::string realName = i == 30 ? std::string(9000, 'r') : "Full Name of " + name;
    // Accounts of the account files: the primary group, given last, writes each one's line.
    test::seedRecord(kUsers, name,
                     {{kUniqueID, {text(std::to_string(1000 + i))}},
                      {kRealName, {text(realName)}},
                      {"dsAttrTypeStandard:PrimaryGroupID", {text("100")}}});
  }
  const auto found = node->findRecordsWithName_type_attribute({"dsRecordsAll"}, {kUsers}, {kRecordName, kRealName});
  ASSERT_TRUE(found);
  // The total and the set of names work together: if one user were delivered twice and another
  // skipped, the total would still fit, but the set would hold 59 names instead of 60.
  ASSERT_EQ(found->size(), static_cast<std::size_t>(kUsersCount) + own->size());
  std::set<std::string> names;
  for (const Value& record : *found) {
    const auto name = valuesOf(record, kRecordName);
    ASSERT_EQ(name.size(), 1u);
    if (name[0].stringValue()->starts_with("user")) names.insert(*name[0].stringValue());
    if (*name[0].stringValue() == "user130") {
      // The long value must arrive whole, although the first two buffer sizes cannot hold it.
      EXPECT_EQ(valuesOf(record, kRealName)[0], Value(std::string(9000, 'r')));
    }
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kUsersCount));

  const auto& sizes = directory_.queryBufferSizes;
  const auto& statuses = directory_.queryStatuses;
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 3072u);
  // More than two successful reads mean that the result came in several parts, each continuing
  // from the one before.
  EXPECT_GT(std::count(statuses.begin(), statuses.end(), platform::kDirectoryNoError), 2);
  // Two doublings from 3072 pass through 6144 to 12288, the first of these sizes that can hold the
  // 9000-byte name.
  EXPECT_THAT(sizes, ::testing::Contains(12288u));
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    // Each size follows from the status before it: a buffer that was too small is doubled, and
    // otherwise the size is kept. It therefore never shrinks again after the large record.
    EXPECT_EQ(sizes[i + 1], statuses[i] == platform::kDirectoryBufferTooSmall ? 2 * sizes[i] : sizes[i]);
  }
  EXPECT_EQ(statuses.back(), platform::kDirectoryNoError);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSNodeTest, FindsRecordsByIDAsDecimalText) {
  test::seedRecord(kUsers, "bert", {{kUniqueID, {text("602")}}});
  test::seedRecord(kUsers, "nobody2", {{kUniqueID, {text("4294967294")}}});
  // This ID starts with the digits 602, so a search for 602 that matched prefixes would return two
  // records instead of one.
  test::seedRecord(kUsers, "berty", {{kUniqueID, {text("6020")}}});
  const auto node = DSNode::openDefaultLocalNode();
  const struct {
    std::uint32_t id;
    const char* text;
    // The second ID does not fit a signed 32-bit integer; formatted as one it would be sent as -2
    // instead of 4294967294. A null name marks an ID that no record has.
    const char* name;
  } cases[] = {{602, "602", "bert"}, {4294967294u, "4294967294", "nobody2"}, {609, "609", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto found = node->findRecordsByID_type_attribute(c.id, {kUsers}, kUniqueID);
    ASSERT_TRUE(found);
    EXPECT_EQ(directory_.lastSearchValue, text(c.text));
    if (c.name == nullptr) {
      EXPECT_THAT(*found, IsEmpty());
      continue;
    }
    ASSERT_EQ(found->size(), 1u);
    EXPECT_THAT(valuesOf((*found)[0], kRecordName), ElementsAre(Value(c.name)));
  }
}

TEST_F(DSNodeTest, ValueEntriesOfPhotosAndOfTextThatIsNotUtf8) {
  const Data notUtf8{0xff, 0xfe, 'x'};
  const Data photo{0x89, 'J', 'P', 'G', 0x00};
  test::seedRecord(
      kUsers, "carol",
      {{kRealName, {notUtf8, text("Carol")}}, {"dsAttrTypeStandard:JPEGPhoto", {photo, text("second photo")}}});
  const auto found = DSNode::openDefaultLocalNode()->findRecordsWithName_type_attribute(
      {"carol"}, {kUsers}, {kRealName, "dsAttrTypeStandard:JPEGPhoto"});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const Dictionary& record = *(*found)[0].dictionaryValue();
  const Array& names = *record.find(kRealName)->arrayValue();
  ASSERT_EQ(names.size(), 2u);
  // Text that is not UTF-8 leaves an empty entry in its place, so the valid name after it keeps
  // its position.
  EXPECT_EQ(names[0], Value(Dictionary{}));
  EXPECT_EQ(*names[1].dictionaryValue()->find("attributeValue"), Value("Carol"));
  const Array& photos = *record.find("dsAttrTypeStandard:JPEGPhoto")->arrayValue();
  // Two photos were stored, but only the first is returned, as raw bytes, and the dropped one is
  // reported in the log.
  ASSERT_EQ(photos.size(), 1u);
  EXPECT_EQ(*photos[0].dictionaryValue()->find("attributeValue"), Value(photo));
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith(
                                "### Error:kDSNAttrJPEGPhoto has multiple values! That is not supported yet, only 1st "
                                "will be read! File:DSNode Line:")));
}

TEST_F(DSNodeTest, ClosedNodeStillAsksTheServiceAndLogs) {
  const auto node = DSNode::nodeWithName("/Local/Default");
  // The search still reaches the service and returns an empty list, so a caller can tell this
  // failure from a search without matches only by the log.
  const auto found = node->findRecordsWithName_type_attribute({"root"}, {kUsers}, {kRecordName});
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, IsEmpty());
  EXPECT_EQ(directory_.count("getRecordList"), 1);
  EXPECT_FALSE(node->verifyUserName_password("root", "x"));
  EXPECT_EQ(node->hashedPasswordForUser("root"), std::nullopt);
  const auto lines = log_.lines();
  // One line for each of the three calls, all with the same status.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines, ::testing::Each(::testing::StartsWith("### Error:-6508 File:DSNode Line:")));
}

TEST_F(DSNodeTest, AuthenticationMethodsSendTheirItemsAndFlags) {
  // An enabled account: without an authority and a password field it would read as disabled.
  test::seedRecord(kUsers, "dave",
                   {{kUniqueID, {text("603")}},
                    {"dsAttrTypeStandard:AuthenticationAuthority", {text(";ShadowHash;")}},
                    {"dsAttrTypeStandard:Password", {text("********")}}});
  test::seedPassword("dave", "old password");
  const auto node = DSNode::openDefaultLocalNode();
  // Builds the expected request data: each string is preceded by its length as four bytes in the
  // machine's own byte order. On a little-endian machine "dave" becomes 04 00 00 00 followed by
  // its four letters.
  const auto items = [](std::initializer_list<std::string> strings) {
    Data out;
    for (const std::string& item : strings) {
      const auto length = static_cast<std::uint32_t>(item.size());
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&length);
      out.insert(out.end(), bytes, bytes + 4);
      out.insert(out.end(), item.begin(), item.end());
    }
    return out;
  };
  // The rows must run in this order, since each works on the password left by the ones before:
  // "old password", "new password", "root set", then "by scheme". The items go out with the user
  // first, then the old password and the new one, although the change method takes them the other
  // way round. An absent password adds no item, not even an empty one.
  const struct {
    const char* label;
    std::function<bool()> call;
    const char* failure;  // the status logged, or nullptr for success
    const char* method;
    // Verify and login send the same method and the same kind of data; this flag is the only
    // difference, and it is false for the login alone.
    bool checkOnly;
    Data data;
  } cases[] = {
      {"verify wrong", [&] { return node->verifyUserName_password("dave", "nope"); }, "-6504",
       "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText", true, items({"dave", "nope"})},
      {"verify", [&] { return node->verifyUserName_password("DAVE", "old password"); }, nullptr,
       "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText", true, items({"DAVE", "old password"})},
      {"change wrong old", [&] { return node->setPassword_oldPassword_forUser("new password", "nope", "dave") == 0; },
       "-6504", "dsAuthMethodStandard:dsAuthChangePasswd", true, items({"dave", "nope", "new password"})},
      {"change", [&] { return node->setPassword_oldPassword_forUser("new password", "old password", "dave") == 0; },
       nullptr, "dsAuthMethodStandard:dsAuthChangePasswd", true, items({"dave", "old password", "new password"})},
      {"old no longer checks", [&] { return node->verifyUserName_password("dave", "old password"); }, "-6504",
       "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText", true, items({"dave", "old password"})},
      {"as root", [&] { return node->setPasswordAsRoot_forUser("root set", "dave"); }, nullptr,
       "dsAuthMethodStandard:dsAuthSetPasswdAsRoot", true, items({"dave", "root set"})},
      {"scheme",
       [&] {
         // The scheme string is passed on unchanged as the authentication method.
         return node->setPasswordScheme_forUser_password("dsAuthMethodStandard:dsAuthSetShadowHashSecure", "dave",
                                                         "by scheme");
       },
       nullptr, "dsAuthMethodStandard:dsAuthSetShadowHashSecure", true, items({"dave", "by scheme"})},
      {"login", [&] { return node->authenticateName_withPassword("dave", "by scheme"); }, nullptr,
       "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText", false, items({"dave", "by scheme"})},
      {"absent password left out", [&] { return node->verifyUserName_password("dave", std::nullopt); }, "-6505",
       "dsAuthMethodStandard:dsAuthNodeNativeCanUseClearText", true, items({"dave"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Drops the lines of earlier rows, as a success is expected to leave the log empty.
    log_.clear();
    EXPECT_EQ(c.call(), c.failure == nullptr);
    EXPECT_EQ(directory_.lastMethod, c.method);
    EXPECT_EQ(directory_.lastCheckOnly, c.checkOnly);
    EXPECT_EQ(directory_.lastAuthentication, c.data);
    EXPECT_EQ(directory_.lastResponseSize, 2048u);
    if (c.failure == nullptr) {
      EXPECT_THAT(log_.lines(), IsEmpty());
    } else {
      EXPECT_THAT(log_.lines(), HasLineStartingWith(std::string("### Error:") + c.failure + " File:DSNode Line:"));
    }
  }
}

TEST_F(DSNodeTest, SecureHashIsWrittenAndReadBack) {
  test::seedRecord(kUsers, "erin", {{kUniqueID, {text("604")}}});
  test::seedPassword("erin", "first");
  const auto node = DSNode::openDefaultLocalNode();
  const auto hash = node->hashedPasswordForUser("erin");
  ASSERT_TRUE(hash);
  EXPECT_FALSE(hash->empty());
  EXPECT_EQ(directory_.lastMethod, "dsAuthMethodStandard:dsAuthReadSecureHash");
  EXPECT_FALSE(directory_.lastCheckOnly);
  // Reading a hash asks for a larger response buffer than the 2048 bytes of the other methods.
  EXPECT_EQ(directory_.lastResponseSize, 3096u);

  // The password is changed in between, and the failing check below proves it, so that "first" can
  // only work again because the saved hash was written back.
  test::seedPassword("erin", "second");
  EXPECT_FALSE(node->verifyUserName_password("erin", "first"));
  EXPECT_TRUE(node->setHashedPassword_forUser(*hash, "erin"));
  EXPECT_TRUE(node->verifyUserName_password("erin", "first"));
  EXPECT_EQ(node->hashedPasswordForUser("erin"), hash);
}

TEST_F(DSNodeTest, HashLengthIsBoundedByTheResponse) {
  const auto node = DSNode::openDefaultLocalNode();
  // The response starts with a four-byte length, which must not be believed beyond the bytes that
  // follow. A length of 3 with four bytes gives "abc", and 100 with two bytes gives just "ab".
  // Zero gives an empty hash, which is still a result and not an absent one.
  const struct {
    std::uint32_t declared;
    Data after;
    Data expected;
  } cases[] = {
      {3, {'a', 'b', 'c', 'd'}, {'a', 'b', 'c'}},
      {100, {'a', 'b'}, {'a', 'b'}},
      {0, {'a'}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    // The hook fills the response itself, so the user name needs no seeded account.
    directory_.onAuthenticate = [&](platform::NodeReference, bool, platform::DataBuffer* response) {
      response->clear();
      const auto* length = reinterpret_cast<const std::uint8_t*>(&c.declared);
      EXPECT_TRUE(response->append({length, 4}) && response->append(c.after));
      return platform::kDirectoryNoError;
    };
    EXPECT_EQ(node->hashedPasswordForUser("anyone"), c.expected);
  }
}

TEST_F(DSNodeTest, AuthenticatesWithAnAuthorization) {
  const auto node = DSNode::openDefaultLocalNode();
  std::shared_ptr<platform::Authorization> authorization;
  ASSERT_EQ(platform::services().authorization->createAuthorization(
                std::nullopt, nullptr, {"system.preferences"}, platform::kAuthorizationFlagDefaults, &authorization),
            platform::errAuthorizationSuccess);
  EXPECT_TRUE(node->authenticateNodeWithAuthorization(authorization));
  EXPECT_EQ(directory_.lastMethod, "dsAuthMethodStandard:dsAuthWithAuthorizationRef");
  EXPECT_FALSE(directory_.lastCheckOnly);
  platform::AuthorizationExternalForm form{};
  ASSERT_EQ(authorization->makeExternalForm(&form), platform::errAuthorizationSuccess);
  // The external form is sent as it is, without the length prefix used for names and passwords.
  EXPECT_EQ(directory_.lastAuthentication, Data(form.begin(), form.end()));
  EXPECT_THAT(log_.lines(), IsEmpty());

  EXPECT_FALSE(node->authenticateNodeWithAuthorization(nullptr));
  // The null authorization ends in a logged status as well, not only in a false result.
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith("### Error:-6604 File:DSNode Line:")));
}

TEST_F(DSNodeTest, NodeIsDefaultLocalNodeComparesNodePaths) {
  const auto local = DSNode::openDefaultLocalNode();
  const auto other = DSNode::nodeWithName("/Local/Default");
  ASSERT_TRUE(other->open());
  EXPECT_TRUE(DSNode::nodeIsDefaultLocalNode(local->dirNodeReference()));
  // This node was opened separately from the shared one, yet it counts as the default because both
  // have the same path.
  EXPECT_TRUE(DSNode::nodeIsDefaultLocalNode(other->dirNodeReference()));
  EXPECT_FALSE(DSNode::nodeIsDefaultLocalNode(DSNode::openSearchNode()->dirNodeReference()));
  EXPECT_THAT(directory_.nodeInfoBufferSizes, ::testing::Each(1024u));
  EXPECT_THAT(log_.lines(), IsEmpty());

  // Reference 0 belongs to no open node, so the answer is false and the failed request is logged.
  EXPECT_FALSE(DSNode::nodeIsDefaultLocalNode(0));
  EXPECT_THAT(log_.lines(), ElementsAre(::testing::StartsWith("### Error:-6508 File:DSNode Line:")));
}

TEST_F(DSNodeTest, NodeInformationBufferIsDoubledWhenTooSmall) {
  const auto local = DSNode::openDefaultLocalNode();
  directory_.onGetNodeInfo = [](platform::DataBuffer* buffer) {
    // Turns down 1024 and 2048 bytes and accepts 4096, so two doublings are needed.
    return buffer->size() < 4096 ? platform::kDirectoryBufferTooSmall : platform::kDirectoryNoError;
  };
  EXPECT_TRUE(DSNode::nodeIsDefaultLocalNode(local->dirNodeReference()));
  // The check makes two information requests, and each starts again at 1024 instead of keeping the
  // size that worked before.
  EXPECT_THAT(directory_.nodeInfoBufferSizes, ElementsAre(1024u, 2048u, 4096u, 1024u, 2048u, 4096u));
}

TEST_F(DSNodeTest, LocalMachineIsNotConnectedToANetworkDirectory) {
  EXPECT_FALSE(DSNode::isConnectedToNetwork());
  // The search node opens on a purely local machine too, so being open says nothing about a
  // network directory.
  EXPECT_TRUE(DSNode::openSearchNode()->isOpen());
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(DSNodeTest, DeauthenticateKeepsTheSharedNodeOpen) {
  const auto local = DSNode::openDefaultLocalNode();
  local->deauthenticate();
  EXPECT_TRUE(local->isOpen());
  EXPECT_EQ(DSNode::openDefaultLocalNode(), local);
  // A single session serves the first open, the deauthentication and the second request for the
  // node.
  EXPECT_EQ(directory_.count("openSession"), 1);
}

// The session rules only bind a process that is not root, so this runs in a child that drops to
// the unprivileged user and reports the first step that went wrong.
TEST_F(DSNodeTest, OnlyASessionLoginAuthorizesWritesAndDeauthenticateDropsIt) {
  test::seedRecord(kUsers, "target", {{kUniqueID, {text("607")}}});
  // Done after seeding, so that the hand-over covers the record the child will write to.
  ASSERT_TRUE(test::giveToNobody(machine_.root()));

  // GoogleTest failures raised in a child process would not reach this one, so each step returns a
  // text instead, and an empty text means success.
  const auto run = test::runUnprivileged([]() -> std::string {
    const auto node = DSNode::openDefaultLocalNode();
    const auto record = DSRecord::initWithRecordName_type_node("target", kUsers, node);
    const auto write = [&] {
      // The record is closed and reopened for every attempt, so each write is judged by the node's
      // present rights and not by those of an earlier open.
      record->close();
      return record->open() && record->addValue_toAttributeType(Value("changed"), kRealName);
    };
    if (!node || !node->isOpen()) return "the node did not open";
    if (write()) return "a write passed before any login";
    if (!node->verifyUserName_password(test::SeededMachine::kAdminName, test::SeededMachine::kAdminPassword))
      return "verifying the administrator failed";
    // Knowing the password is not enough: verification only checks it and leaves the session
    // without new rights.
    if (write()) return "a write passed after a mere verification";
    if (!node->authenticateName_withPassword(test::SeededMachine::kAdminName, test::SeededMachine::kAdminPassword))
      return "the session login failed";
    if (!write()) return "a write failed after the session login";
    node->deauthenticate();
    if (!node->isOpen()) return "deauthenticate closed the node";
    if (write()) return "a write passed after deauthenticate";
    return "";
  });
  EXPECT_EQ(run.problems(), "");
  // Read back outside the child, so the write must have reached the machine's records. Only one of
  // the four attempts may succeed, hence a single value.
  EXPECT_EQ(test::readValues(kUsers, "target", kRealName), std::vector<std::string>{"changed"});
}

}  // namespace
}  // namespace ostrel
