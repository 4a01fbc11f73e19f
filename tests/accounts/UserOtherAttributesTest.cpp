// SPDX-License-Identifier: LGPL-2.1-or-later
// The pictures written at once, the account's web-server file, the managed settings and flags, the
// guest mark, the linked identity and the description of User, on a seeded sandbox machine with
// the real directory store and, for the files, the real helper tool.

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
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Services.h"
#include "ostrel/util/cXMLDataConvertor.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs single User operations on seeded accounts and checks them from three sides: what the
// directory holds, what the object's cache answers, and which notifications were posted. The sides
// need not agree. Picture writes reach the directory and leave the cache stale, managed settings
// change both, managed flags skip the cache and post nothing, and the guest mark is staged in the
// cache alone. The web-server file goes through the tool liaison, which must be connected with an
// administrator's authorization before the helper can write or remove it.
constexpr const char* kUsers = "dsRecTypeStandard:Users";
constexpr const char* kBob = test::SeededMachine::kUserName;
constexpr const char* kSettings = "dsAttrTypeStandard:BraskSettings";
constexpr const char* kFlags = "dsAttrTypeStandard:BraskFlags";
constexpr const char* kLinkedIdentity = "dsAttrTypeNative:LinkedIdentity";

class RecordingCenter : public platform::DistributedNotificationCenterWrapper {
 public:
  // The base is initialised before scope_, so it wraps the centre that was in place until now. If
  // the replacement came first, the base would wrap this object and post() would call itself
  // without end.
  RecordingCenter()
      : DistributedNotificationCenterWrapper(*platform::services().distributedNotificationCenter),
        scope_(&platform::Services::distributedNotificationCenter, this) {}
  // The name is recorded before forwarding, so it counts as announced whatever becomes of the post
  // on the bus.
  void post(std::string_view name, const Dictionary* payload, platform::NotificationReach reach) override {
    names.emplace_back(name);
    DistributedNotificationCenterWrapper::post(name, payload, reach);
  }
  std::vector<std::string> names;

 private:
  platform::ScopedService<platform::DistributedNotificationCenter> scope_;
};

// What the directory holds for one attribute of an account (text values; data as "<n bytes>"),
// read through a fresh record; nullopt when the attribute is absent.
std::optional<std::vector<std::string>> stored(const std::string& name, const std::string& attributeType) {
  // A new record has no share in the cache of the User under test, so the answer shows what was
  // really written.
  const auto record = DSRecord::initWithRecordName_type_node(name.c_str(), kUsers, DSNode::openDefaultLocalNode());
  const auto found = record->attributeForType_fullInfo(attributeType, false);
  if (!found) return std::nullopt;
  std::vector<std::string> values;
  for (const Value& value : *found) {
    if (value.stringValue()) {
      values.push_back(*value.stringValue());
    } else if (value.dataValue()) {
      // Data is reduced to its length, so six bytes read as "<6 bytes>". A value that is neither
      // text nor data is left out of the list.
      values.push_back("<" + std::to_string(value.dataValue()->size()) + " bytes>");
    }
  }
  return values;
}

// Signs in as the seeded administrator for the system.preferences right. EXPECT is used because an
// ASSERT cannot stand in a function that returns a value; after a failure the caller gets whatever
// the pointer then holds.
std::shared_ptr<platform::Authorization> adminAuthorization() {
  const platform::SecretBytes password(test::SeededMachine::kAdminPassword);
  std::shared_ptr<platform::Authorization> authorization;
  EXPECT_EQ(platform::services().authorization->createAuthorization(
                test::SeededMachine::kAdminName, &password, {"system.preferences"},
                platform::kAuthorizationFlagDefaults, &authorization),
            platform::errAuthorizationSuccess);
  return authorization;
}

class UserOtherAttributesTest : public ::testing::Test {
 protected:
  // The body runs once machine_ is built, which it needs for the path. The last argument of setenv
  // makes it overwrite the path left by an earlier fixture.
  UserOtherAttributesTest() {
    // Posts go to a bus that is not there, so no test reaches a machine bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + machine_.path("/run/no-bus")).c_str(), 1);
  }
  // Gives a separate object with its own cache at each call, so a test that follows cached state
  // has to hold on to one result.
  static std::shared_ptr<User> bob() {
    auto user = User::findUserByName_searchParent(kBob, false);
    EXPECT_NE(user, nullptr);
    return user;
  }
  // Returns void because ASSERT_FALSE requires it. An empty tool() after connecting is taken as
  // the sign that the helper did not start.
  static void connect() {
    const auto liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(adminAuthorization());
    ASSERT_FALSE(liaison->tool().empty()) << "writeconfig did not start";
  }

  // Declared before center_, so the sandbox is in place when the recorder wraps the current
  // centre, and the recorder is gone before the sandbox is taken down.
  test::SeededMachine machine_;
  RecordingCenter center_;
};

TEST_F(UserOtherAttributesTest, PicturesAreWrittenAtOnceAndAnnouncedWhileTheCacheWaits) {
  const auto user = bob();
  // Reading the path now puts the old value in the cache; the last checks rely on that value being
  // there before the writes.
  const std::optional<std::string> cachedPath = user->picturePath();
  ASSERT_TRUE(user->setPicturePathImmideately("/Library/User Pictures/owl.png"));
  EXPECT_EQ(stored(kBob, "dsAttrTypeStandard:Picture"), std::vector<std::string>{"/Library/User Pictures/owl.png"});
  // A second write replaces the first value rather than adding one.
  ASSERT_TRUE(user->setPicturePathImmideately("/Library/User Pictures/fox.png"));
  EXPECT_EQ(stored(kBob, "dsAttrTypeStandard:Picture"), std::vector<std::string>{"/Library/User Pictures/fox.png"});
  // The bytes include a zero and values above 0x7F, so handling them as text would shorten or
  // change the image. The read through a new object below shows that all six survive.
  const Data image{0xFF, 0xD8, 0xFF, 0x00, 0x01, 0xFE};
  ASSERT_TRUE(user->setPictureImmideately(image));
  EXPECT_EQ(stored(kBob, "dsAttrTypeStandard:JPEGPhoto"), std::vector<std::string>{"<6 bytes>"});
  EXPECT_EQ(User::findUserByName_searchParent(kBob, false)->picture(), image);
  // Two path writes and one image write post the same name, three times in all.
  EXPECT_EQ(center_.names, std::vector<std::string>(2 + 1, std::string(kUserPictureDidChangeNotification)));
  // The cache keeps what it had until the picture is re-read.
  EXPECT_EQ(user->picturePath(), cachedPath);
  // No image was cached before the write, so this object still reports none although the directory
  // now holds one.
  EXPECT_EQ(user->picture(), std::nullopt);
}

TEST_F(UserOtherAttributesTest, APictureWriteThatFailsAnnouncesNothing) {
  // Not in the directory: the record's write fails.
  const auto account = User::initWithRecordName_type_node("nobody-here", kUsers, nullptr);
  LogCapture log;
  EXPECT_FALSE(account->setPicturePathImmideately("/Library/User Pictures/owl.png"));
  EXPECT_FALSE(account->setPictureImmideately(Data{1, 2, 3}));
  EXPECT_THAT(center_.names, IsEmpty());
  // Both failures are reported through the return value and the log, so a caller that ignores the
  // result still leaves a trace.
  EXPECT_THAT(log.lines(), Contains(StartsWith("### Error:")));
}

TEST_F(UserOtherAttributesTest, TheWebServerFileIsNamedByTheShortNameAsOneFileName) {
  // The name is used as a single path component, so a dot inside it is fine while a slash is not.
  // If "../etc/passwd" were joined as it stands, the path would leave the users folder and resolve
  // to /etc/apache2/etc/passwd.conf.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"bob", "/etc/apache2/users/bob.conf"},
      {"ann.lee", "/etc/apache2/users/ann.lee.conf"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {"a/b", std::nullopt},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    const auto account = User::initWithRecordName_type_node(name, kUsers, nullptr);
    // The path is given as the machine itself sees it, without the sandbox root. No file has to
    // exist for it, and neither does a directory record, as these accounts have none.
    EXPECT_EQ(account->HTTPConfigFilePath(), path);
  }
}

TEST_F(UserOtherAttributesTest, WithoutAConnectionTheWebServerFileIsLeftAlone) {
  LogCapture log;
  EXPECT_FALSE(bob()->createHTTPConfig());
  EXPECT_FALSE(bob()->deleteHTTPConfig());
  EXPECT_FALSE(std::filesystem::exists(machine_.path("/etc/apache2/users/bob.conf")));
  // The match ends before the line number, so moving code about inside User does not break it.
  EXPECT_THAT(log.lines(), Contains(StartsWith("### ToolLiaison is not connected. File:User Line:")));
  // A name that makes no path sends nothing and logs nothing.
  log.clear();
  // The name is rejected before the connection is looked at; otherwise the line about the missing
  // connection would be logged here too.
  EXPECT_FALSE(User::initWithRecordName_type_node("..", kUsers, nullptr)->createHTTPConfig());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(UserOtherAttributesTest, TheHelperWritesAndRemovesTheWebServerFile) {
  connect();
  const auto user = bob();
  const std::string file = machine_.path("/etc/apache2/users/bob.conf");
  // The folder is missing at the start, so the helper has to create it along with the file.
  ASSERT_FALSE(std::filesystem::exists(machine_.path("/etc/apache2/users")));
  ASSERT_TRUE(user->createHTTPConfig());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits as well as the permissions, so 0644 also
  // states that none of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const std::string text = readWholeFile(file).value_or("");
  EXPECT_THAT(text, HasSubstr("<Directory \"" + *user->homeDirectory() + "/public_html/\">"));
  // A leftover %@ would mean that a placeholder of the template was not filled in.
  EXPECT_EQ(text.find("%@"), std::string::npos);
  EXPECT_TRUE(user->deleteHTTPConfig());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(UserOtherAttributesTest, AFileWhereTheFolderBelongsBlocksTheWebServerFile) {
  connect();
  // An ordinary file occupies the folder's name. The helper must report failure and leave the
  // contents as they are, not replace the file to make room.
  machine_.sandbox().write("/etc/apache2/users", "not a folder\n");
  EXPECT_FALSE(bob()->createHTTPConfig());
  EXPECT_EQ(readWholeFile(machine_.path("/etc/apache2/users")), "not a folder\n");
}

TEST_F(UserOtherAttributesTest, ManagedSettingsAreWrittenAtOnceAndReadBack) {
  // The two dictionaries share no key, so a merge would show. Between them they send a nested
  // dictionary, a boolean, an integer and an array of strings through the stored form.
  const Dictionary first{{"com.example.a", Value(Dictionary{{"on", Value(true)}})}};
  const Dictionary second{{"limit", Value(std::int64_t{90})}, {"names", Value(Array{Value("x"), Value("y")})}};
  const auto user = bob();
  ASSERT_FALSE(user->hasBraskSettings());
  ASSERT_EQ(user->familySettings(), std::nullopt);

  user->setFamilySettings(first);
  EXPECT_TRUE(user->hasBraskSettings());
  // Unlike the picture writes, this one updates the object's cache too, so the new settings are
  // visible without a re-read.
  EXPECT_EQ(user->familySettings(), first);
  const auto values = stored(kBob, kSettings);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  // The directory keeps the whole dictionary as one XML text value, which must parse back to an
  // equal dictionary.
  EXPECT_EQ(dictionaryFromXMLString((*values)[0]), first);

  // A second write replaces the one value.
  user->setFamilySettings(second);
  EXPECT_EQ(user->familySettings(), second);
  EXPECT_EQ(stored(kBob, kSettings)->size(), 1u);
  EXPECT_EQ(User::findUserByName_searchParent(kBob, false)->familySettings(), second);

  // Passing nullopt removes the attribute itself: stored() then gives nullopt, not an empty list,
  // and the cache forgets it as well.
  user->setFamilySettings(std::nullopt);
  EXPECT_FALSE(user->hasBraskSettings());
  EXPECT_EQ(user->familySettings(), std::nullopt);
  EXPECT_EQ(stored(kBob, kSettings), std::nullopt);
  // The two writes and the removal are announced under the same name.
  EXPECT_EQ(center_.names, std::vector<std::string>(3, std::string(kUserParentalControlsDidChange)));
}

TEST_F(UserOtherAttributesTest, ManagedSettingsFillAnAttributeThatHasNoValue) {
  test::seedUser("kim", {{"dsAttrTypeStandard:UniqueID", Value("503")},
                         {"dsAttrTypeStandard:PrimaryGroupID", Value("100")},
                         {kSettings, Value("")}});
  // The attribute is present but holds no values, which stored() shows as an empty list rather
  // than nullopt. A write that replaces the first value finds none to replace here and has to add
  // one.
  ASSERT_EQ(stored("kim", kSettings), std::vector<std::string>{});
  const auto kim = User::findUserByName_searchParent("kim", false);
  ASSERT_NE(kim, nullptr);
  kim->setFamilySettings(Dictionary{{"k", Value("v")}});
  EXPECT_TRUE(kim->hasBraskSettings());
  EXPECT_EQ(stored("kim", kSettings)->size(), 1u);
}

TEST_F(UserOtherAttributesTest, DeletedManagedSettingsStayCachedUntilReRead) {
  const auto user = bob();
  user->setFamilySettings(Dictionary{{"k", Value("v")}});
  // Drops the post made by the write above, so that the check below counts the deletion alone.
  center_.names.clear();
  EXPECT_TRUE(user->deleteBraskSettings());
  EXPECT_EQ(stored(kBob, kSettings), std::nullopt);
  EXPECT_EQ(center_.names, std::vector<std::string>{std::string(kUserParentalControlsDidChange)});
  // deleteBraskSettings() changes the directory and not the cache, in contrast to
  // setFamilySettings(nullopt), which clears both. The old answer lasts until _recacheAttribute()
  // reads the attribute again.
  EXPECT_TRUE(user->hasBraskSettings());
  (void)user->_recacheAttribute(kSettings);
  EXPECT_FALSE(user->hasBraskSettings());
  // Nothing left to remove: the removal fails and says so.
  EXPECT_FALSE(user->deleteBraskSettings());
}

TEST_F(UserOtherAttributesTest, ManagedFlagsAreReplacedWholeAndNeitherCachedNorAnnounced) {
  const auto user = bob();
  user->setBraskFlags(Dictionary{{"a", Value(true)}});
  user->setBraskFlags(Dictionary{{"b", Value(false)}});
  const auto values = stored(kBob, kFlags);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1u);
  // Had the second write merged with the first, key a would still be here beside b.
  EXPECT_EQ(dictionaryFromXMLString((*values)[0]), (Dictionary{{"b", Value(false)}}));
  // The flags go straight to the directory, so code that looks for them in the cache finds nothing
  // even after a successful write.
  EXPECT_EQ(user->_cache().find(kFlags), nullptr);
  user->setBraskFlags(std::nullopt);
  EXPECT_EQ(stored(kBob, kFlags), std::nullopt);
  EXPECT_THAT(center_.names, IsEmpty());
}

TEST_F(UserOtherAttributesTest, TheGuestMarkIsStagedAndCanBeTakenBack) {
  const auto user = bob();
  ASSERT_FALSE(user->isGuestUser());
  user->setGuestUser(true);
  EXPECT_TRUE(user->isGuestUser());
  // The mark is kept as the text "true", not as a boolean value, and its field is listed as
  // modified for a later commit.
  EXPECT_EQ(user->_cachedFirstObjectForKey("dsAttrTypeNative:_guest"), Value("true"));
  EXPECT_THAT(user->_modifiedFields(), Contains("dsAttrTypeNative:_guest"));
  EXPECT_EQ(stored(kBob, "dsAttrTypeNative:_guest"), std::nullopt) << "staged only";
  user->setGuestUser(false);
  EXPECT_FALSE(user->isGuestUser());
}

TEST_F(UserOtherAttributesTest, TheLinkedIdentityIsKeptAsOpaqueText) {
  const auto authorization = adminAuthorization();
  const auto user = bob();
  // The link is made by way of the account's UUID, so the test makes sure that bob has one.
  ASSERT_TRUE(user->generatedUID());
  user->setLinkedIdentityName_authorization("bob@example.net", authorization);
  EXPECT_EQ(stored(kBob, kLinkedIdentity), std::vector<std::string>{"bob@example.net"});
  EXPECT_EQ(user->_cachedFirstObjectForKey(kLinkedIdentity), Value("bob@example.net"));
  // This system's identity service reads no name out of the opaque value.
  EXPECT_EQ(user->linkedIdentityName(), std::nullopt);
  // A missing authorization does not stop the write, and the new text replaces the old instead of
  // joining it.
  user->setLinkedIdentityName_authorization("bob@example.org", nullptr);
  EXPECT_EQ(stored(kBob, kLinkedIdentity), std::vector<std::string>{"bob@example.org"});
  user->setLinkedIdentityName_authorization("", authorization);
  EXPECT_EQ(stored(kBob, kLinkedIdentity), std::nullopt);
  // Removing the link clears the cached value together with the stored one.
  EXPECT_EQ(user->_cachedFirstObjectForKey(kLinkedIdentity), std::nullopt);
}

TEST_F(UserOtherAttributesTest, WithoutAUUIDOrAnIdentityTheLinkIsLeftAlone) {
  const auto authorization = adminAuthorization();
  const auto user = bob();
  // Links bob while his real UUID is in place, so each later attempt has a known value that it
  // must not disturb.
  user->setLinkedIdentityName_authorization("first@example.net", authorization);
  const struct {
    const char* what;
    std::string uuid;
  } cases[] = {
      {"a UUID no identity has", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"a value that is no UUID", "not-a-uuid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    user->setGeneratedUID(c.uuid);  // staged only, so the directory still knows the real one
    user->setLinkedIdentityName_authorization("other@example.net", authorization);
    EXPECT_EQ(stored(kBob, kLinkedIdentity), std::vector<std::string>{"first@example.net"});
  }
  // This account has no UUID at all. Since it has no directory record to inspect, the check looks
  // at its cache.
  const auto fresh = User::initWithRecordName_type_node("fresh", kUsers, nullptr);
  fresh->setLinkedIdentityName_authorization("x@example.net", authorization);
  EXPECT_EQ(fresh->_cachedFirstObjectForKey(kLinkedIdentity), std::nullopt);
}

TEST_F(UserOtherAttributesTest, TheDescriptionShowsTheRecordAndTheCache) {
  const auto user = bob();
  (void)user->userID();
  // The braces show the contents of the cache, so userID() is called first to make sure that
  // UniqueID is among them.
  const std::string text = user->description();
  EXPECT_THAT(text, StartsWith("<User: "));
  EXPECT_THAT(text, HasSubstr("\nrecordName=bob\nrecordType=dsRecTypeStandard:Users\n{\n"));
  EXPECT_THAT(text, HasSubstr("dsAttrTypeStandard:UniqueID = {\n        attributeValue = 502;"));
  LogCapture log;
  user->updatePublicFolderAliasInDovra();
  // ElementsAre accepts no further lines, so the call may log this one message and nothing else.
  EXPECT_THAT(log.lines(), ElementsAre("updatePublicFolderAliasInDovra is obsolete"));
}

}  // namespace
}  // namespace ostrel
