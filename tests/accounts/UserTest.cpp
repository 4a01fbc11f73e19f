// SPDX-License-Identifier: LGPL-2.1-or-later
// The account cache and lookups of User, on a seeded sandbox machine with the real directory
// store.

#include "ostrel/accounts/User.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Checks which directory queries User sends, what it keeps of the answers, and how staged changes,
// lookups and the display and disabled rules turn out. Every test starts from its own UserTest
// fixture; tests add accounts with test::seedUser or by rewriting the sandbox's account files, and
// then look them up through User. Where the cost of reading matters, a CountingDirectory is
// created before the first lookup, so that it notes each record query and then forwards it
// unchanged. The expected attribute sets are compared as whole vectors, so their order counts as
// much as their contents. The Hide500Users preference has to be stored before the first call of
// shouldHide500Users, because the first answer is kept.
constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kRealName = "dsAttrTypeStandard:RealName";
constexpr const char* kAuthority = "dsAttrTypeStandard:AuthenticationAuthority";
constexpr const char* kComment = "dsAttrTypeStandard:Comment";

// Counts the record queries that reach the directory service and keeps the attribute types each
// asked for.
class CountingDirectory : public platform::DirectoryServiceWrapper {
 public:
  // The base is initialised before scope_, so the service wrapped here is the one that was in
  // place earlier. Only then is scope_ built with this object's address. The other way round, the
  // wrapper could end up forwarding to itself.
  CountingDirectory()
      : DirectoryServiceWrapper(*platform::services().directory), scope_(&platform::Services::directory, this) {}

  platform::DirectoryStatus getRecordList(platform::NodeReference node, platform::DataBuffer* buffer,
                                          const std::vector<std::string>& recordNames,
                                          const std::vector<std::string>& recordTypes,
                                          const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                          std::uint32_t* recordCount,
                                          platform::ContinuationData* continuation) override {
    // Noted before the call is forwarded, so a query counts even when the directory then answers
    // with an error. The test with an unreachable node relies on this.
    queries.push_back(attributeTypes);
    return DirectoryServiceWrapper::getRecordList(node, buffer, recordNames, recordTypes, attributeTypes,
                                                  attributeInfoOnly, recordCount, continuation);
  }
  // Searches by attribute value go into the same list as the reads by record name, so
  // queries.size() covers both ways of asking.
  platform::DirectoryStatus searchRecords(platform::NodeReference node, platform::DataBuffer* buffer,
                                          const std::vector<std::string>& recordTypes, const std::string& attributeType,
                                          const Data& value, const std::vector<std::string>& attributeTypes,
                                          bool attributeInfoOnly, std::uint32_t* recordCount,
                                          platform::ContinuationData* continuation) override {
    queries.push_back(attributeTypes);
    return DirectoryServiceWrapper::searchRecords(node, buffer, recordTypes, attributeType, value, attributeTypes,
                                                  attributeInfoOnly, recordCount, continuation);
  }
  platform::DirectoryStatus getNodeInfo(platform::NodeReference node, const std::vector<std::string>& attributeTypes,
                                        platform::DataBuffer* buffer, bool attributeInfoOnly,
                                        std::uint32_t* attributeCount,
                                        platform::ContinuationData* continuation) override {
    // Only a number is kept, apart from queries, so that questions about a node do not disturb the
    // counts of record queries.
    ++nodeInfoCalls;
    return DirectoryServiceWrapper::getNodeInfo(node, attributeTypes, buffer, attributeInfoOnly, attributeCount,
                                                continuation);
  }

  // One element per record query, in the order they were sent. Tests clear it between steps, and
  // size() is then the number of queries since the last clear().
  std::vector<std::vector<std::string>> queries;
  int nodeInfoCalls = 0;

 private:
  // Declared last, so it is built after queries and nodeInfoCalls and destroyed before them. Both
  // counters therefore exist for as long as scope_ does.
  platform::ScopedService<platform::DirectoryService> scope_;
};

// The sets of attribute types each kind of query must ask for, written out as the accounts
// panel's contract has them.
const std::vector<std::string> kLookupSet{"dsAttrTypeStandard:CorvelMetaNodeLocation",
                                          "dsAttrTypeStandard:RecordName",
                                          "dsAttrTypeStandard:UniqueID",
                                          "dsAttrTypeStandard:RealName",
                                          "dsAttrTypeStandard:PrimaryGroupID",
                                          "dsAttrTypeStandard:AuthenticationHint",
                                          "dsAttrTypeStandard:NFSHomeDirectory",
                                          "dsAttrTypeStandard:Picture",
                                          "dsAttrTypeStandard:JPEGPhoto",
                                          "dsAttrTypeStandard:AuthenticationAuthority",
                                          "dsAttrTypeStandard:CopyTimestamp",
                                          "dsAttrTypeNative:external",
                                          "dsAttrTypeStandard:Password",
                                          "dsAttrTypeNative:_writers_LinkedIdentity",
                                          "dsAttrTypeNative:_writers_UserCertificate",
                                          "dsAttrTypeNative:_writers_realname",
                                          "dsAttrTypeNative:_writers_hint",
                                          "dsAttrTypeNative:_writers_picture",
                                          "dsAttrTypeNative:_writers_jpegphoto",
                                          "dsAttrTypeNative:_guest",
                                          "dsAttrTypeStandard:GeneratedUID",
                                          "dsAttrTypeStandard:HomeDirectory",
                                          "dsAttrTypeNative:LinkedIdentity"};
// Differs from kLookupSet in four types: it has UserShell and BraskSettings, and lacks
// CorvelMetaNodeLocation and _writers_hint. A listed account therefore knows its shell at once,
// while one found by name has to ask again for it.
const std::vector<std::string> kListingSet{"dsAttrTypeStandard:RecordName",
                                           "dsAttrTypeStandard:UniqueID",
                                           "dsAttrTypeStandard:RealName",
                                           "dsAttrTypeStandard:PrimaryGroupID",
                                           "dsAttrTypeStandard:AuthenticationHint",
                                           "dsAttrTypeStandard:NFSHomeDirectory",
                                           "dsAttrTypeStandard:Picture",
                                           "dsAttrTypeStandard:JPEGPhoto",
                                           "dsAttrTypeStandard:AuthenticationAuthority",
                                           "dsAttrTypeStandard:CopyTimestamp",
                                           "dsAttrTypeNative:external",
                                           "dsAttrTypeStandard:Password",
                                           "dsAttrTypeStandard:UserShell",
                                           "dsAttrTypeStandard:GeneratedUID",
                                           "dsAttrTypeNative:_writers_LinkedIdentity",
                                           "dsAttrTypeNative:_writers_UserCertificate",
                                           "dsAttrTypeNative:_writers_realname",
                                           "dsAttrTypeNative:_writers_picture",
                                           "dsAttrTypeNative:_writers_jpegphoto",
                                           "dsAttrTypeNative:_guest",
                                           "dsAttrTypeStandard:BraskSettings",
                                           "dsAttrTypeStandard:HomeDirectory",
                                           "dsAttrTypeNative:LinkedIdentity"};
// Holds 24 types. RecordName is not among them, and neither is _guest, which withGuest adds where
// a query is expected to ask for it too.
const std::vector<std::string> kFullStandardSet{"dsAttrTypeStandard:UniqueID",
                                                "dsAttrTypeStandard:PrimaryGroupID",
                                                "dsAttrTypeStandard:UserShell",
                                                "dsAttrTypeStandard:AuthenticationHint",
                                                "dsAttrTypeNative:_writers_LinkedIdentity",
                                                "dsAttrTypeNative:_writers_UserCertificate",
                                                "dsAttrTypeNative:_writers_realname",
                                                "dsAttrTypeNative:_writers_hint",
                                                "dsAttrTypeNative:_writers_passwd",
                                                "dsAttrTypeNative:_shadow_passwd",
                                                "dsAttrTypeStandard:NFSHomeDirectory",
                                                "dsAttrTypeStandard:RealName",
                                                "dsAttrTypeStandard:GeneratedUID",
                                                "dsAttrTypeStandard:Picture",
                                                "dsAttrTypeStandard:JPEGPhoto",
                                                "dsAttrTypeNative:_writers_picture",
                                                "dsAttrTypeNative:_writers_jpegphoto",
                                                "dsAttrTypeStandard:AuthenticationAuthority",
                                                "dsAttrTypeStandard:Password",
                                                "dsAttrTypeStandard:BraskSettings",
                                                "dsAttrTypeStandard:CopyTimestamp",
                                                "dsAttrTypeNative:external",
                                                "dsAttrTypeStandard:HomeDirectory",
                                                "dsAttrTypeNative:LinkedIdentity"};
// What an account asks for when its node is not a local-directory node. It has no shell, password
// or _writers_ types, and it already contains _guest, so it is compared without withGuest.
const std::vector<std::string> kShortStandardSet{"dsAttrTypeStandard:UniqueID",
                                                 "dsAttrTypeStandard:PrimaryGroupID",
                                                 "dsAttrTypeStandard:AuthenticationHint",
                                                 "dsAttrTypeStandard:NFSHomeDirectory",
                                                 "dsAttrTypeStandard:GeneratedUID",
                                                 "dsAttrTypeStandard:RealName",
                                                 "dsAttrTypeStandard:Picture",
                                                 "dsAttrTypeStandard:JPEGPhoto",
                                                 "dsAttrTypeStandard:AuthenticationAuthority",
                                                 "dsAttrTypeNative:LinkedIdentity",
                                                 "dsAttrTypeStandard:CopyTimestamp",
                                                 "dsAttrTypeNative:external",
                                                 "dsAttrTypeStandard:BraskSettings",
                                                 "dsAttrTypeNative:_guest",
                                                 "dsAttrTypeStandard:HomeDirectory"};

// Takes the set by value, so the shared constant stays as it is. _guest goes at the end because
// the comparison depends on order: 24 types become 25, with _guest last.
std::vector<std::string> withGuest(std::vector<std::string> set) {
  set.push_back("dsAttrTypeNative:_guest");
  return set;
}

// Builds a list of plain strings, the form in which test::seedUser is given an attribute with
// several values. The cached form wraps each value in a dictionary instead; see entry().
Value strings(std::initializer_list<const char*> values) {
  Array array;
  for (const char* value : values) array.push_back(Value(value));
  return Value(std::move(array));
}

// Builds one value in the form the cache keeps, but without an attributeValueID. Values staged
// this way are recognisable as not coming from the directory, since valueIDOf finds no ID in them.
Value entry(const char* value) {
  return Value(Dictionary{{"attributeValue", Value(value)}});
}

// Accepts both cached forms, a single dictionary or a list of them, and looks at the first value
// only. A null entry, an empty list, an element that is not a dictionary and a missing
// attributeValueID all give nullopt, so callers can pass the result of find() straight in.
std::optional<std::uint64_t> valueIDOf(const Value* entry) {
  if (entry == nullptr) return std::nullopt;
  const Value* single = entry;
  // An empty list has no first element to point to, so it becomes null here and falls through the
  // two checks below to nullopt.
  if (const Array* list = entry->arrayValue()) single = list->empty() ? nullptr : &(*list)[0];
  const Dictionary* fields = single != nullptr ? single->dictionaryValue() : nullptr;
  const Value* id = fields != nullptr ? fields->find("attributeValueID") : nullptr;
  return id != nullptr ? id->unsignedValue() : std::nullopt;
}

// GoogleTest builds a new fixture for each test, so accounts seeded or files edited in one test
// are not carried over by the fixture into the next.
class UserTest : public ::testing::Test {
 protected:
  // Comes before log_, so the sandbox is complete before the log capture is constructed, and the
  // capture is destroyed before the sandbox is.
  test::SeededMachine machine_;
  LogCapture log_;
};

// Applies one change per row to a newly read account and checks four things: the shape of the
// cache entry, its values, whether the directory's value ID survived, and whether the attribute is
// marked as modified.
TEST_F(UserTest, StagingTable) {
  // The attributes are chosen to give each starting state the rows need: single values, a list of
  // two authorities, a hint whose empty text is read as an empty list, and RealUserID outside the
  // standard set. The home folder, home location and picture attributes are left out, for the rows
  // that start from an absent attribute.
  test::seedUser("carol", Dictionary{{"dsAttrTypeStandard:UniqueID", Value("610")},
                                     {"dsAttrTypeStandard:PrimaryGroupID", Value("100")},
                                     {kRealName, Value("Carol Case")},
                                     {"dsAttrTypeStandard:UserShell", Value("/bin/zsh")},
                                     {kAuthority, strings({";ShadowHash;", ";Kerberosv5;"})},
                                     {"dsAttrTypeStandard:AuthenticationHint", Value("")},
                                     {"dsAttrTypeStandard:RealUserID", Value("77")}});
  // None means that the cache has no entry at all for the attribute, Single that the entry is one
  // dictionary, and List that it is an array of dictionaries.
  enum class Form { None, Single, List };
  struct Case {
    const char* what;
    const char* attribute;
    std::function<void(User&)> stage;
    Form form;
    std::vector<Value> values;  // a Single entry's value (empty: none); a List's element values
    bool keepsValueID;          // the first value keeps the ID the directory gave it
    bool marked;                // the attribute is in the modified fields afterwards
  };
  const Data photo{0xff, 0xd8, 0x01};
  // An account of the files always has a UUID: the stored one, else one derived from its ID.
  const auto carol = User::findUserByName_searchParent("carol", false);
  ASSERT_NE(carol, nullptr);
  const std::optional<std::string> carolUUID = carol->generatedUID();
  // Must stop the test here when there is no UUID, because the table below dereferences carolUUID
  // while it is being built.
  ASSERT_TRUE(carolUUID);
  // Two kinds of emptying differ. Setting none on a value that was read drops the value but keeps
  // its ID, as in "full name none keeps the value ID". _removeCachedAttribute on the same
  // attribute leaves an entry with neither. Both rows expect Form::Single with no values, so only
  // keepsValueID tells them apart.
  const Case cases[] = {
      {"full name replaced",
       kRealName,
       [](User& u) { u.setFullName("Carol New"); },
       Form::Single,
       {Value("Carol New")},
       true,
       true},
      {"full name none keeps the value ID",
       kRealName,
       [](User& u) { u.setFullName(std::nullopt); },
       Form::Single,
       {},
       true,
       true},
      {"user ID as decimal text",
       "dsAttrTypeStandard:UniqueID",
       [](User& u) { u.setUserID(501); },
       Form::Single,
       {Value("501")},
       true,
       true},
      {"negative user ID",
       "dsAttrTypeStandard:UniqueID",
       [](User& u) { u.setUserID(-2); },
       Form::Single,
       {Value("-2")},
       true,
       true},
      {"group ID as decimal text",
       "dsAttrTypeStandard:PrimaryGroupID",
       [](User& u) { u.setGroupID(80); },
       Form::Single,
       {Value("80")},
       true,
       true},
      {"shell outside the lookup set",
       "dsAttrTypeStandard:UserShell",
       [](User& u) { u.setShell("/bin/sh"); },
       Form::Single,
       {Value("/bin/sh")},
       true,
       true},
      {"home folder on an absent attribute",
       "dsAttrTypeStandard:NFSHomeDirectory",
       [](User& u) { u.setHomeDirectory("/home/carol"); },
       Form::Single,
       {Value("/home/carol")},
       false,
       true},
      {"home location none on an absent attribute stages its removal",
       "dsAttrTypeStandard:HomeDirectory",
       [](User& u) { u.setHomeloc(std::nullopt); },
       Form::Single,
       {},
       false,
       true},
      {"UUID none is ignored",
       "dsAttrTypeStandard:GeneratedUID",
       [](User& u) { u.setGeneratedUID(std::nullopt); },
       Form::Single,
       {Value(*carolUUID)},
       true,
       false},
      {"UUID replaces the one read",
       "dsAttrTypeStandard:GeneratedUID",
       [](User& u) { u.setGeneratedUID("0A0B"); },
       Form::Single,
       {Value("0A0B")},
       true,
       true},
      {"picture path",
       "dsAttrTypeStandard:Picture",
       [](User& u) { u.setPicturePath("/p.tif"); },
       Form::Single,
       {Value("/p.tif")},
       false,
       true},
      {"picture data",
       "dsAttrTypeStandard:JPEGPhoto",
       [&photo](User& u) { u.setPicture(photo); },
       Form::Single,
       {Value(photo)},
       false,
       true},
      {"single value on a list changes only the first",
       kAuthority,
       [](User& u) { u._setCachedObject_forKey(Value(";basic;"), kAuthority); },
       Form::List,
       {Value(";basic;"), Value(";Kerberosv5;")},
       true,
       true},
      {"an array replaces a list",
       kAuthority,
       [](User& u) {
         // Both elements come without an ID, so the list read from the directory is replaced as a
         // whole and the first value's ID goes with it. Contrast the row above, where a single
         // value alters the first element in place and keeps ";Kerberosv5;" behind it.
         u._setCachedObject_forKey(Value(Array{entry("a"), entry("b")}), kAuthority);
       },
       Form::List,
       {Value("a"), Value("b")},
       false,
       true},
      {"none empties a list",
       kAuthority,
       [](User& u) { u._setCachedObject_forKey(Value(), kAuthority); },
       Form::List,
       {},
       false,
       true},
      {"single value on an empty list",
       "dsAttrTypeStandard:AuthenticationHint",
       [](User& u) { u.setHint("h"); },
       Form::List,
       {Value("h")},
       false,
       true},
      {"an array replaces a single entry",
       kRealName,
       [](User& u) {
         // The entry changes from a dictionary to an array here: the form follows what is staged,
         // not what was read.
         u._setCachedObject_forKey(Value(Array{entry("x"), entry("y")}), kRealName);
       },
       Form::List,
       {Value("x"), Value("y")},
       false,
       true},
      {"non-standard attribute never read: none changes nothing",
       kComment,
       [](User& u) { u._setCachedObject_forKey(Value(), kComment); },
       Form::None,
       {},
       false,
       false},
      {"non-standard attribute never read: a value",
       kComment,
       [](User& u) { u._setCachedObject_forKey(Value("c"), kComment); },
       Form::Single,
       {Value("c")},
       false,
       true},
      {"non-standard removal never read marks it only",
       kComment,
       [](User& u) { u._removeCachedAttribute(kComment); },
       Form::None,
       {},
       false,
       true},
      {"removal of a read attribute",
       kRealName,
       [](User& u) { u._removeCachedAttribute(kRealName); },
       Form::Single,
       {},
       false,
       true},
      {"non-standard setter reads first, keeps the ID",
       "dsAttrTypeStandard:RealUserID",
       [](User& u) { u.setruid("88"); },
       Form::Single,
       {Value("88")},
       true,
       true},
      {"non-standard setter on an absent attribute",
       "dsAttrTypeNative:naprivs",
       [](User& u) { u.setNAPrivs("rw"); },
       Form::Single,
       {Value("rw")},
       false,
       true},
      {"non-standard setter none stages a removal",
       "dsAttrTypeNative:naprivs",
       [](User& u) { u.setNAPrivs(std::nullopt); },
       Form::Single,
       {},
       false,
       true},
  };

  // Shared by all rows and never changed, so its cache holds only what the directory answered. The
  // staged objects cannot be used for this, since a row may have replaced or dropped the ID.
  const auto reference = User::findUserByName_searchParent("carol", false);
  ASSERT_NE(reference, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row, so that neither the cached values nor the modified fields of an
    // earlier row show up in this one.
    const auto user = User::findUserByName_searchParent("carol", false);
    ASSERT_NE(user, nullptr);
    // The ID the directory gave the attribute's first value, read through a separate object.
    (void)reference->_noneStandardAttribute(c.attribute);
    // Stays nullopt for attributes the account does not have, such as naprivs. Rows on those
    // attributes therefore have keepsValueID set to false.
    const std::optional<std::uint64_t> directoryID = valueIDOf(reference->_cache().find(c.attribute));
    c.stage(*user);

    const Value* staged = user->_cache().find(c.attribute);
    // The ASSERT checks in the branches return from the whole test, not just from the row, so
    // after a fatal failure the remaining rows are not run. SCOPED_TRACE names the row that
    // stopped it.
    switch (c.form) {
      case Form::None:
        EXPECT_EQ(staged, nullptr);
        break;
      case Form::Single: {
        ASSERT_NE(staged, nullptr);
        const Dictionary* fields = staged->dictionaryValue();
        ASSERT_NE(fields, nullptr) << staged->description();
        const Value* value = fields->find("attributeValue");
        // No expected values means that the entry itself must exist but carry no attributeValue.
        // This is how a staged removal looks, and it is different from Form::None, where there is
        // no entry.
        if (c.values.empty()) {
          EXPECT_EQ(value, nullptr);
        } else {
          ASSERT_NE(value, nullptr);
          EXPECT_EQ(*value, c.values[0]);
        }
        break;
      }
      case Form::List: {
        ASSERT_NE(staged, nullptr);
        const Array* list = staged->arrayValue();
        ASSERT_NE(list, nullptr) << staged->description();
        std::vector<Value> values;
        for (const Value& element : *list) values.push_back(*element.dictionaryValue()->find("attributeValue"));
        // Compares the whole list, so its length and order matter. For "none empties a list" both
        // sides are empty, which requires an array with no elements rather than a missing entry.
        EXPECT_EQ(values, c.values);
        break;
      }
    }
    // An ID is kept only if the directory gave one, hence the check that directoryID exists.
    // Without it, two missing IDs would compare equal and the row would pass without showing
    // anything.
    if (c.keepsValueID) {
      ASSERT_TRUE(directoryID.has_value());
      EXPECT_EQ(valueIDOf(staged), directoryID);
    } else {
      // Covers the rows without an entry as well, because valueIDOf answers nullopt for the null
      // pointer that find() returned.
      EXPECT_EQ(valueIDOf(staged), std::nullopt);
    }
    // Expecting exactly 1 also rules out an attribute being listed twice after a change.
    EXPECT_EQ(std::count(user->_modifiedFields().begin(), user->_modifiedFields().end(), c.attribute),
              c.marked ? 1 : 0);
    // The first-value rule: a single entry's value, a list's first element's, none otherwise.
    const std::optional<Value> first =
        c.form == Form::None ? std::nullopt : user->_cachedFirstObjectForKey(c.attribute);
    // Form::None rows have no values either, so their nullopt from above meets this branch.
    if (c.values.empty()) {
      EXPECT_EQ(first, std::nullopt);
    } else {
      EXPECT_EQ(first, c.values[0]);
    }
  }
}

// The second change of the full name must neither add a second mark nor move the first one. The
// steps name, shell, name, user ID therefore give three marks in the order name, shell, user ID.
TEST_F(UserTest, ModifiedFieldsKeepTheOrderOfFirstChange) {
  const auto bob = User::findUserByName_searchParent("bob", false);
  ASSERT_NE(bob, nullptr);
  bob->setFullName("Robert");
  bob->setShell("/bin/zsh");
  bob->setFullName("Rob");
  bob->setUserID(700);
  EXPECT_THAT(bob->_modifiedFields(),
              ElementsAre(kRealName, "dsAttrTypeStandard:UserShell", "dsAttrTypeStandard:UniqueID"));
  // The getters answer from the staged values: "Rob", the later of the two names, and 700 instead
  // of the 502 in the directory.
  EXPECT_EQ(bob->fullName(), "Rob");
  EXPECT_EQ(bob->userID(), 700);

  // A re-read forgets the staged change and answers what the directory holds.
  EXPECT_EQ(bob->_recacheAttribute(kRealName), Value("Bob User"));
  // Only the name's mark goes. The shell and user ID stay staged and keep their order.
  EXPECT_THAT(bob->_modifiedFields(), ElementsAre("dsAttrTypeStandard:UserShell", "dsAttrTypeStandard:UniqueID"));
  EXPECT_EQ(bob->fullName(), "Bob User");
}

// An account found by name should need one query to find it and one more to fill in the rest,
// however many getters are called afterwards. The same is then checked for listed accounts and for
// accounts found by ID.
TEST_F(UserTest, EveryQueryAsksForItsSetAndOrdinaryReadsCostTwoQueries) {
  // Has to exist before the first lookup; queries sent earlier would not be counted.
  CountingDirectory directory;
  // Touches attributes outside kLookupSet and kListingSet on purpose, such as the shell for the
  // first, so that one pass is bound to trigger the second query.
  const auto readEverything = [](User& user) {
    (void)user.name();
    (void)user.generatedUID();
    (void)user.fullName();
    (void)user.userID();
    (void)user.groupID();
    (void)user.shell();
    (void)user.homeDirectory();
    (void)user.homeloc();
    (void)user.hint();
    (void)user.picturePath();
    (void)user.picture();
    (void)user.isGuestUser();
    (void)user.isExternalAccount();
    (void)user.hasMobileHomeDirectory();
    (void)user.shadowPassword();
    (void)user.isDisabledUser();
    (void)user.userCanChangePassword();
    (void)user.userCanChangePicture();
    (void)user.isSMBCompatible();
  };

  const auto bob = User::findUserByName_searchParent("bob", false);
  ASSERT_NE(bob, nullptr);
  ASSERT_EQ(directory.queries.size(), 1u);
  EXPECT_EQ(directory.queries[0], kLookupSet);
  readEverything(*bob);
  // The second pass shows that attributes the account does not have are remembered as well. If
  // they were not, each of them would ask the directory again and the count would pass 2.
  readEverything(*bob);
  ASSERT_EQ(directory.queries.size(), 2u);
  EXPECT_EQ(directory.queries[1], withGuest(kFullStandardSet));
  EXPECT_EQ(bob->shell(), "/bin/bash");
  EXPECT_EQ(bob->userID(), 502);

  directory.queries.clear();
  const auto listed = User::allLocalUsers();
  // The machine's accounts may take more than one result buffer: every part asks for the set.
  ASSERT_GE(directory.queries.size(), 1u);
  for (const auto& query : directory.queries) EXPECT_EQ(query, kListingSet);
  // The number of listing queries depends on how many buffers the answer needed, so the later
  // check counts from this number instead of a fixed one.
  const std::size_t listing = directory.queries.size();
  ASSERT_FALSE(listed.empty());
  readEverything(*listed.back());
  readEverything(*listed.back());
  // However many getters run, a listed account costs one query beyond the listing.
  EXPECT_EQ(directory.queries.size(), listing + 1);

  directory.queries.clear();
  // A search by ID brings back less than a search by name, so nearly everything is read later. The
  // total is still two queries: one for the search and one for the full set.
  const auto byID = User::findUserByID_searchParent(test::SeededMachine::kAdminID, false);
  ASSERT_NE(byID, nullptr);
  EXPECT_EQ(byID->name(), "ada");
  // Checked after name() was read, which shows that the name is known from the search and costs no
  // query of its own.
  ASSERT_EQ(directory.queries.size(), 1u);
  EXPECT_EQ(byID->_cache().size(), 1u);  // only the ID came from the search
  readEverything(*byID);
  EXPECT_EQ(directory.queries.size(), 2u);
  EXPECT_EQ(byID->fullName(), "Ada Admin");

  // Outside the standard set nothing is remembered: each such look-up asks the directory again.
  directory.queries.clear();
  (void)bob->_cachedObjectForKey(kComment);
  (void)bob->_cachedObjectForKey(kComment);
  // Two look-ups of the same attribute give two queries, where a standard attribute would have
  // been answered from the cache.
  EXPECT_EQ(directory.queries.size(), 2u);

  // An account in a node that is not a local-directory node asks for the short set; a new account
  // (no node) asks for nothing and gets empty entries for the 24 types of the full set.
  directory.queries.clear();
  const auto remote = User::initWithRecordName_type_node("bob", kUsers, DSNode::nodeWithName("/LDAPv3/ldap.invalid"));
  // The query is counted although it cannot succeed: .invalid is a reserved name that never
  // resolves, and CountingDirectory notes a query before passing it on.
  ASSERT_EQ(directory.queries.size(), 1u);
  EXPECT_EQ(directory.queries[0], kShortStandardSet);
  directory.queries.clear();
  const auto fresh = User::initWithRecordName_type_node("", kUsers, nullptr);
  EXPECT_TRUE(directory.queries.empty());
  // The keys come in the order of the set and without _guest: that type is asked for when reading
  // a real record, but a new account gets no entry for it.
  EXPECT_EQ(fresh->_cache().keys(), kFullStandardSet);
  for (const auto& cached : fresh->_cache()) EXPECT_EQ(cached.value(), Value(Dictionary())) << cached.key();
  EXPECT_TRUE(fresh->isNewUser());
}

// "dsRecordsAll" is every account to the directory, so it names none of them.
TEST_F(UserTest, LookupByNameIgnoresCaseAndSharesTheLocalNode) {
  // Covers three kinds of text: names in differing case, a full name, which finds nothing with
  // either variant, and text that names no single account, such as the empty string.
  const struct {
    const char* asked;
    bool searchParent;
    const char* found;  // nullptr: none
  } cases[] = {{"bob", false, "bob"},          {"BOB", false, "bob"},
               {"bOb", true, "bob"},           {"Ada", true, "ada"},
               {"Bob User", false, nullptr},   {"nobody-here", false, nullptr},
               {"", false, nullptr},           {"dsRecordsAll", false, nullptr},
               {"dsRecordsAll", true, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto user = User::findUserByName_searchParent(c.asked, c.searchParent);
    // The full-name variant sends the same text as a record name and finds the same.
    const auto byFullName = User::findUserByFullName_searchParent(c.asked, c.searchParent);
    // Both variants must fail alike. The continue keeps the checks below from using a null
    // account.
    if (c.found == nullptr) {
      EXPECT_EQ(user, nullptr);
      EXPECT_EQ(byFullName, nullptr);
      continue;
    }
    ASSERT_NE(user, nullptr);
    ASSERT_NE(byFullName, nullptr);
    EXPECT_EQ(user->name(), c.found);
    EXPECT_EQ(byFullName->name(), c.found);
    // Compares the node objects themselves, not their names: a found account has to share the one
    // default local node rather than open its own.
    EXPECT_EQ(user->node(), DSNode::openDefaultLocalNode());
    EXPECT_FALSE(user->isNewUser());
  }
  // No account has the ID 4242, and searching the parent as well must not turn one up.
  EXPECT_EQ(User::findUserByID_searchParent(4242, true), nullptr);
}

// Building the object does not check that the record exists, so it is not null and knows its name.
// The getters then fall back to their empty answers, which differ: -2 for the IDs, empty text for
// the full name, nullopt for the shell and the UUID.
TEST_F(UserTest, AnAccountThatDoesNotExistReadsAsEmpty) {
  const auto ghost = User::initWithRecordName_type_node("ghost", kUsers, DSNode::openDefaultLocalNode());
  ASSERT_NE(ghost, nullptr);
  EXPECT_EQ(ghost->name(), "ghost");
  EXPECT_THAT(ghost->description(), StartsWith("<User: "));
  EXPECT_EQ(ghost->userID(), -2);
  EXPECT_EQ(ghost->groupID(), -2);
  EXPECT_EQ(ghost->fullName(), "");
  EXPECT_EQ(ghost->shell(), std::nullopt);
  EXPECT_EQ(ghost->generatedUID(), std::nullopt);
  // With neither an authority nor a password it counts as disabled, the same outcome as the
  // "nothing" row of DisabledStateRules.
  EXPECT_TRUE(ghost->isDisabledUser());
  EXPECT_FALSE(User::shouldDisplayUser(ghost));
  // The failed open of the record is logged by the record layer.
  EXPECT_THAT(log_.lines(), Contains(StartsWith("### Error:-6502 File:DSRecord Line:")));
  // A null name gives no object at all, whereas an empty name with a null node gives a new
  // account, as the query test shows.
  EXPECT_EQ(User::initWithRecordName_type_node(nullptr, kUsers, nullptr), nullptr);
}

// The number 5 cannot be added as a string, so the list ends there: "a" is kept, and "b" is
// missing although it could have been added.
TEST_F(UserTest, DirectoryListsStopAtTheFirstStringThatCannotBeAdded) {
  EXPECT_THAT(User::_createDSListFromArray(Array{Value("a"), Value("b")}), ElementsAre("a", "b"));
  // Checked before the failing call, so that the single line expected at the end must come from
  // that call.
  EXPECT_THAT(log_.lines(), ::testing::IsEmpty());
  EXPECT_THAT(User::_createDSListFromArray(Array{Value("a"), Value(5), Value("b")}), ElementsAre("a"));
  EXPECT_THAT(log_.lines(), ElementsAre(StartsWith("### Error:-6505 File:User Line:")));
}

// The first isLocal() asks the directory about nodes and the answer is kept in the object, so the
// second call must leave the count where it was.
TEST_F(UserTest, LocalityIsComputedOnce) {
  CountingDirectory directory;
  const auto bob = User::findUserByName_searchParent("bob", false);
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->isLocal());
  const int afterFirst = directory.nodeInfoCalls;
  // Makes sure that the first call really asked. Otherwise the unchanged count below would hold
  // even if nothing were ever counted.
  EXPECT_GT(afterFirst, 0);
  EXPECT_TRUE(bob->isLocal());
  EXPECT_EQ(directory.nodeInfoCalls, afterFirst);
  // A value set by hand replaces the computed one, and the next isLocal() answers it.
  bob->_setLocal(false);
  EXPECT_FALSE(bob->isLocal());

  // Listed accounts are marked local without asking the directory.
  directory.nodeInfoCalls = 0;
  // The accounts are listed inside the loop header, so the check after the loop covers both the
  // listing and the isLocal() calls.
  for (const auto& user : User::allLocalUsers()) EXPECT_TRUE(user->isLocal()) << user->name();
  EXPECT_EQ(directory.nodeInfoCalls, 0);

  const auto fresh = User::initWithRecordName_type_node("", kUsers, nullptr);
  // Without a node there is nothing to be local to, so the answer is false.
  EXPECT_FALSE(fresh->isLocal());
}

TEST_F(UserTest, AllLocalUsersListsEveryRecordUnfiltered) {
  // A record still being made (no IDs yet, so in no file) is listed as well.
  test::seedUser("making", Dictionary{{kRealName, Value("Still Being Made")}});
  // The directory's answer is compared with the account file itself, read line by line, so the
  // test does not depend on which system accounts the sandbox was given.
  std::vector<std::string> names;
  for (const auto& user : User::allLocalUsers()) names.push_back(user->name());
  // Every account of the files, hidden ones (root, daemon, nobody) included, and nothing else.
  std::vector<std::string> expected{"making"};
  std::ifstream passwd(machine_.path("/etc/passwd"));
  for (std::string line; std::getline(passwd, line);) {
    // The account name is the text before the first colon. Lines without a colon or with nothing
    // before it are left out, as they name no account.
    if (const auto colon = line.find(':'); colon != std::string::npos && colon > 0) {
      expected.push_back(line.substr(0, colon));
    }
  }
  // Guards the comparison below: if the file could not be read, expected would hold only "making",
  // and this line would say so directly.
  EXPECT_THAT(expected, ::testing::IsSupersetOf({"root", "daemon", "nobody", "ada", "bob"}));
  // The order of the listing is left open, but each name must appear exactly as often as expected,
  // so an account listed twice fails too.
  EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
}

// Can only run as root, since the account behind the process must also exist in the sandbox; for
// other owners the test is skipped.
TEST_F(UserTest, CurrentUserIsTheProcessOwner) {
  // getpwuid may return a pointer to storage that later calls overwrite, so owner is used only on
  // the next line, before User is asked for anything.
  const passwd* owner = ::getpwuid(::geteuid());
  if (owner == nullptr || std::string(owner->pw_name) != "root") GTEST_SKIP() << "the sandbox seeds only root";
  const auto current = User::currentUser();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->name(), "root");
  EXPECT_EQ(current->userID(), 0);
}

// One account per case, seeded with the attributes that decide whether it is shown.
struct DisplayCase {
  const char* name;
  std::optional<const char*> shell;  // nullopt: no shell attribute
  // Decimal text, the form in which the directory holds IDs.
  const char* uid;
  const char* authority;
  bool shown;
  // The expected result while Hide500Users is true. It differs from shown in one row only: svc499.
  bool shownWithHide500;
};

// Each row is meant to fail the rule for one reason. nologin2 next to nologin shows that the shell
// must match as a whole, not by its beginning. 4294967294 is 2^32 - 2, which read as a signed
// 32-bit number would be -2; the account is shown even with Hide500Users on, so the ID does not
// count as being under 500. svc499 and svc500 lie on either side of that limit: 499 is hidden by
// the preference, 500 is not.
const DisplayCase kDisplayCases[] = {
    {"dora", "/bin/bash", "510", ";ShadowHash;", true, true},
    {"noshell", std::nullopt, "511", ";ShadowHash;", false, false},
    {"emptyshell", "", "512", ";ShadowHash;", false, false},
    {"falseshell", "/usr/bin/false", "513", ";ShadowHash;", false, false},
    {"nologinshell", "/usr/sbin/nologin", "515", ";ShadowHash;", false, false},
    {"binfalseshell", "/bin/false", "516", ";ShadowHash;", false, false},
    {"nologinlike", "/usr/sbin/nologin2", "517", ";ShadowHash;", true, true},
    {"www", "/bin/bash", "70", ";ShadowHash;", false, false},
    {"unknown", "/bin/bash", "99", ";ShadowHash;", false, false},
    {"nobody", "/bin/bash", "65534", ";ShadowHash;", false, false},
    {"daemon", "/bin/bash", "1", ";ShadowHash;", false, false},
    {"highid", "/bin/bash", "4294967294", ";ShadowHash;", true, true},
    {"disabled", "/bin/bash", "514", ";DisabledUser;;ShadowHash;", false, false},
    {"svc499", "/bin/bash", "499", ";ShadowHash;", true, false},
    {"svc500", "/bin/bash", "500", ";ShadowHash;", true, true},
};

// Replaces the line of `name` in an account file of the sandbox, as an administrator's editor
// would; `edit` gets the line's fields.
void editAccountLine(const test::SeededMachine& machine, const std::string& file, const std::string& name,
                     const std::function<void(std::vector<std::string>&)>& edit) {
  // Reads the whole file into text first and writes it back afterwards, because opening the same
  // file for writing empties it.
  std::ifstream in(machine.path(file));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // The colon is part of the match, so a name that is only the beginning of another one does not
    // match the other's line.
    if (line.starts_with(name + ":")) {
      std::vector<std::string> fields;
      // Splits at each colon and keeps empty fields, so that the positions stay right: "a::b"
      // gives "a", "" and "b". The last field has no colon after it; substr with npos takes the
      // rest of the line and the loop ends.
      for (std::size_t at = 0;;) {
        const std::size_t colon = line.find(':', at);
        fields.push_back(line.substr(at, colon == std::string::npos ? colon : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
      }
      edit(fields);
      line.clear();
      // Joins the fields with a colon before each one but the first, which undoes the split
      // exactly. Fields that edit leaves alone come back unchanged, empty ones included.
      for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? ":" : "") + fields[i];
    }
    // Lines of other accounts are copied as they are. Without a match, the file is written back
    // with the same lines.
    text += line + "\n";
  }
  in.close();
  // The temporary stream is flushed and closed at the end of this statement, so the new contents
  // are in the file when the function returns and the next lookup can read them.
  std::ofstream(machine.path(file), std::ios::trunc) << text;
}

// The machine's own "nobody" and "daemon" are made to look like people (a login shell, a usable
// password), so only their names hide them.
void seedDisplayCases(const test::SeededMachine& machine) {
  for (const char* name : {"nobody", "daemon"}) {
    // Fields count from 0, so 6 is the seventh field of a passwd line, the login shell. at()
    // throws if the line has fewer fields, which fails the test instead of writing out of bounds.
    editAccountLine(machine, "/etc/passwd", name, [](std::vector<std::string>& f) { f.at(6) = "/bin/bash"; });
    // Field 1 of a shadow line is the password hash.
    editAccountLine(machine, "/etc/shadow", name, [](std::vector<std::string>& f) { f.at(1) = "$y$j9T$fixture"; });
  }
  for (const DisplayCase& c : kDisplayCases) {
    // These two are already in the machine's files and were edited above. Seeding them again is
    // skipped, so only the name and the expected results of their rows are used.
    if (std::string_view(c.name) == "nobody" || std::string_view(c.name) == "daemon") continue;
    Dictionary attributes{{"dsAttrTypeStandard:UniqueID", Value(c.uid)},
                          {kAuthority, Value(c.authority)},
                          {"dsAttrTypeStandard:Password", Value("********")}};
    // Leaving the attribute out is a different case from storing empty text: noshell and
    // emptyshell are separate rows for that reason.
    if (c.shell) attributes.set("dsAttrTypeStandard:UserShell", Value(*c.shell));
    test::seedUser(c.name, attributes);
  }
}

// Runs the table with the preference unset. The check at the start pins that down, since svc499
// would otherwise be hidden.
TEST_F(UserTest, DisplayRule) {
  seedDisplayCases(machine_);
  EXPECT_FALSE(User::shouldHide500Users());
  for (const DisplayCase& c : kDisplayCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(User::shouldDisplayUser(User::findUserByName_searchParent(c.name, false)), c.shown);
  }
  // root is hidden even with a valid shell; a null account is not shown.
  const auto root = User::findUserByName_searchParent("root", false);
  // shouldDisplayUser also answers false for null, so root must have been found before the next
  // line can say anything about root.
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(User::shouldDisplayUser(root));
  // The machine's own system accounts are hidden; the seeded people are shown.
  for (const char* name : {"bin", "www-data"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(User::shouldDisplayUser(User::findUserByName_searchParent(name, false)));
  }
  EXPECT_TRUE(User::shouldDisplayUser(User::findUserByName_searchParent("bob", false)));
  EXPECT_FALSE(User::shouldDisplayUser(nullptr));
}

// Runs the same table with the preference on; the column shownWithHide500 holds the expected
// results.
TEST_F(UserTest, DisplayRuleWithHide500Users) {
  auto& preferences = *platform::services().preferenceStore;
  // Has to be stored before anything calls shouldHide500Users, as a value stored after the first
  // call no longer changes the answer. The checks on both preference calls keep a failed write
  // from looking like a wrong rule.
  ASSERT_TRUE(preferences.setValue("Hide500Users", Value(true), "com.corvel.loginwindow",
                                   platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  ASSERT_TRUE(preferences.synchronize("com.corvel.loginwindow", platform::PreferenceUser::AnyUser,
                                      platform::PreferenceHost::CurrentHost));
  seedDisplayCases(machine_);
  EXPECT_TRUE(User::shouldHide500Users());
  for (const DisplayCase& c : kDisplayCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(User::shouldDisplayUser(User::findUserByName_searchParent(c.name, false)), c.shownWithHide500);
  }
}

// The type of the stored value decides, not whether it could be read as true: the number 1 leaves
// the accounts visible.
TEST_F(UserTest, Hide500UsersCountsOnlyABooleanTrue) {
  auto& preferences = *platform::services().preferenceStore;
  // A number 1 or the text "YES" is not a boolean.
  ASSERT_TRUE(preferences.setValue("Hide500Users", Value(1), "com.corvel.loginwindow",
                                   platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  ASSERT_TRUE(preferences.synchronize("com.corvel.loginwindow", platform::PreferenceUser::AnyUser,
                                      platform::PreferenceHost::CurrentHost));
  EXPECT_FALSE(User::shouldHide500Users());
}

// With ";ShadowHash;" the password does not matter: "*" and a missing one are both fine. With
// ";basic;" both of those mean disabled, and so does having neither authority nor password. A
// DisabledUser mark wins over ";ShadowHash;", in any case of letters, but only when it stands in
// the first authority value: disabledsecond has it in the second and stays enabled.
TEST_F(UserTest, DisabledStateRules) {
  const struct {
    const char* name;
    std::optional<Value> authority;  // nullopt: no attribute
    std::optional<const char*> password;
    bool disabled;
  } cases[] = {
      {"shadow", Value(";ShadowHash;"), "********", false},
      {"shadowstar", Value(";ShadowHash;"), "*", false},
      {"shadownopass", Value(";ShadowHash;"), std::nullopt, false},
      {"basicstars", Value(";basic;"), "********", false},
      {"basicstar", Value(";basic;"), "*", true},
      {"basicnopass", Value(";basic;"), std::nullopt, true},
      {"nothing", std::nullopt, std::nullopt, true},
      {"noauthstars", std::nullopt, "********", false},
      {"disabledmark", Value(";DisabledUser;;ShadowHash;"), "********", true},
      {"disabledlower", Value(";shadowhash;;disableduser;"), "********", true},
      {"disabledsecond", strings({";ShadowHash;", ";DisabledUser;"}), "********", false},
      {"disabledfirst", strings({";DisabledUser;", ";ShadowHash;"}), "********", true},
  };
  for (const auto& c : cases) {
    // All rows share the ID 600. That does not matter here, because the accounts are looked up by
    // name only.
    Dictionary attributes{{"dsAttrTypeStandard:UniqueID", Value("600")}};
    if (c.authority) attributes.set(kAuthority, *c.authority);
    if (c.password) attributes.set("dsAttrTypeStandard:Password", Value(*c.password));
    test::seedUser(c.name, attributes);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto user = User::findUserByName_searchParent(c.name, false);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->isDisabledUser(), c.disabled);
  }
}

// Feeds made-up search results to the step that turns a found record into a User, varying only the
// node the record claims to come from.
TEST_F(UserTest, AFoundRecordIsBuiltOnlyInANodeThatOpens) {
  // The types are the ones a lookup by name asks for, turned from strings into Values because the
  // function takes them as an Array.
  const Array lookupSet = [] {
    Array set;
    for (const std::string& type : kLookupSet) set.push_back(Value(type));
    return set;
  }();
  // Every attribute is a list of dictionaries with attributeValue. The record is the same for each
  // row except for its node location.
  const auto found = [](const char* location) {
    return Dictionary{{"dsAttrTypeStandard:RecordName", Value(Array{entry("bob")})},
                      {"dsAttrTypeStandard:CorvelMetaNodeLocation", Value(Array{entry(location)})},
                      {"dsAttrTypeStandard:UniqueID", Value(Array{entry("502")})}};
  };
  const struct {
    const char* location;
    bool built;
    bool sharesTheLocalNode;
  } cases[] = {
      {"/Local/Default", true, true},
      // A node of this machine's own directory that opens, but not the default local node.
      {"/Search", true, false},
      {"/LDAPv3/ldap.invalid", false, false},
      {"/Local/Other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto user = User::_userWithInfo_attributes(found(c.location), lookupSet);
    if (!c.built) {
      EXPECT_EQ(user, nullptr);
      continue;
    }
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->node(), nullptr);
    // It is not enough that the node object exists; it has to be open. The rows for
    // /LDAPv3/ldap.invalid and /Local/Other name nodes that do not open, and they give no account
    // at all.
    EXPECT_TRUE(user->node()->isOpen());
    EXPECT_EQ(user->node()->nodeName(), c.location);
    // Compares object identity: /Local/Default must give the shared default node itself, while
    // /Search gives another open node.
    EXPECT_EQ(user->node() == DSNode::openDefaultLocalNode(), c.sharesTheLocalNode);
    // The ID comes back as a number, although the record held the text "502".
    EXPECT_EQ(user->userID(), 502);
  }
}

TEST_F(UserTest, Hide500UsersIsReadOncePerProcess) {
  // This first call fixes the answer for the rest of the process. The preference stored afterwards
  // must therefore not change the second answer, although both calls that store it succeed.
  EXPECT_FALSE(User::shouldHide500Users());
  auto& preferences = *platform::services().preferenceStore;
  ASSERT_TRUE(preferences.setValue("Hide500Users", Value(true), "com.corvel.loginwindow",
                                   platform::PreferenceUser::AnyUser, platform::PreferenceHost::CurrentHost));
  ASSERT_TRUE(preferences.synchronize("com.corvel.loginwindow", platform::PreferenceUser::AnyUser,
                                      platform::PreferenceHost::CurrentHost));
  EXPECT_FALSE(User::shouldHide500Users());
}

}  // namespace
}  // namespace ostrel
