// SPDX-License-Identifier: LGPL-2.1-or-later
// New accounts on a seeded sandbox machine with the real directory: their defaults, the free
// user IDs of login.defs' range, and the proposal and checking of short names. The user-ID
// counter and the romanization decision live for the process, and every test case runs in a
// process of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/Transliteration.h"
#include "ostrel/util/JapaneseNameRomanization.h"
#include "tests/accounts/AccountsTestSupport.h"
#include "tests/support/SeededMachine.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Seeds an ordinary account with `uid` through the directory layer.
void seedAccount(const std::string& name, unsigned uid) {
  test::seedUser(name, Dictionary{{"dsAttrTypeStandard:UniqueID", Value(std::to_string(uid))},
                                  {"dsAttrTypeStandard:PrimaryGroupID", Value("100")}});
}

// Counts the record listings that reach the directory service.
class CountingDirectory : public platform::DirectoryServiceWrapper {
 public:
  CountingDirectory()
      : DirectoryServiceWrapper(*platform::services().directory), scope_(&platform::Services::directory, this) {}
  platform::DirectoryStatus getRecordList(platform::NodeReference node, platform::DataBuffer* buffer,
                                          const std::vector<std::string>& recordNames,
                                          const std::vector<std::string>& recordTypes,
                                          const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                          std::uint32_t* recordCount,
                                          platform::ContinuationData* continuation) override {
    ++listings;
    return DirectoryServiceWrapper::getRecordList(node, buffer, recordNames, recordTypes, attributeTypes,
                                                  attributeInfoOnly, recordCount, continuation);
  }
  int listings = 0;

 private:
  platform::ScopedService<platform::DirectoryService> scope_;
};

// Hands out one fixed number in place of the kernel's random bytes: the picture draw is then
// known. A fault-injecting stand-in; every other service stays real.
class FixedRandom : public platform::Random {
 public:
  explicit FixedRandom(std::uint32_t value) : value_(value), scope_(&platform::Services::random, this) {}
  void fill(std::span<std::uint8_t> buffer) override {
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(value_ >> (8 * (i % 4)));
  }

 private:
  std::uint32_t value_;
  platform::ScopedService<platform::Random> scope_;
};

std::optional<std::string> firstCachedText(User& user, const std::string& type) {
  const std::optional<Value> value = user._cachedFirstObjectForKey(type);
  if (!value || value->stringValue() == nullptr) return std::nullopt;
  return *value->stringValue();
}

class UserNewTest : public ::testing::Test {
 protected:
  test::SeededMachine machine_;
};

TEST_F(UserNewTest, NewUserStagesTheDefaultsInOrder) {
  const std::shared_ptr<User> user = User::newUser();
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->isNewUser());
  EXPECT_EQ(user->name(), "");
  EXPECT_EQ(user->recordType(), "dsRecTypeStandard:Users");
  EXPECT_THAT(
      user->_modifiedFields(),
      ElementsAre("dsAttrTypeStandard:RealName", "dsAttrTypeStandard:PrimaryGroupID", "dsAttrTypeStandard:UniqueID",
                  "dsAttrTypeStandard:UserShell", "dsAttrTypeNative:_writers_passwd", "dsAttrTypeNative:_writers_hint",
                  "dsAttrTypeNative:_writers_picture", "dsAttrTypeNative:_writers_jpegphoto",
                  "dsAttrTypeNative:_writers_realname", "dsAttrTypeNative:_writers_LinkedIdentity",
                  "dsAttrTypeNative:_writers_UserCertificate", "dsAttrTypeNative:_shadow_passwd",
                  "dsAttrTypeStandard:NFSHomeDirectory", "dsAttrTypeStandard:Picture",
                  "dsAttrTypeStandard:GeneratedUID", "dsAttrTypeStandard:AuthenticationAuthority",
                  "dsAttrTypeStandard:Password"));
  EXPECT_EQ(user->fullName(), "");
  EXPECT_TRUE(user->_hasPendingPassword());
  // "staff" is Debian's "users".
  EXPECT_EQ(user->groupID(), 100);
  // The seeded accounts (501, 502) are below login.defs' UID_MIN and nobody (65534) above UID_MAX.
  EXPECT_EQ(user->userID(), 1000);
  EXPECT_EQ(user->shell(), "/bin/bash");
  EXPECT_TRUE(user->shadowPassword());
  EXPECT_EQ(user->homeDirectory(), "/home");
  const std::optional<std::string> picture = user->picturePath();
  ASSERT_TRUE(picture);
  EXPECT_THAT(std::vector<std::string>{*picture},
              ::testing::ElementsAre(
                  ::testing::AnyOf("/usr/share/ostrel/pictures/Leaf.tif", "/usr/share/ostrel/pictures/Rings.png",
                                   "/usr/share/ostrel/pictures/Sunset.png", "/usr/share/ostrel/pictures/Tiles.png")));
  EXPECT_TRUE(std::filesystem::is_regular_file(machine_.path(*picture))) << *picture;
  const std::optional<std::string> uuid = user->generatedUID();
  ASSERT_TRUE(uuid);
  EXPECT_TRUE(std::regex_match(*uuid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << *uuid;
  EXPECT_NE(User::newUser()->generatedUID(), uuid);
  EXPECT_EQ(firstCachedText(*user, "dsAttrTypeStandard:AuthenticationAuthority"), ";ShadowHash;");
  EXPECT_EQ(firstCachedText(*user, "dsAttrTypeStandard:Password"), "********");
}

// Candidates are the folder's files (subfolders included) with a readable image extension in any
// letter case, without links and hidden paths, in sorted order; the draw is masked, not reduced.
TEST_F(UserNewTest, TheDefaultPictureIsDrawnFromTheFolderWithAMask) {
  const std::filesystem::path folder = machine_.path("/Library/User Pictures");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  std::filesystem::create_directories(folder / ".hidden");
  for (const char* name : {"a.png", "b.TIF", "sub/c.jpeg", ".dot.png", ".hidden/d.png", "notes.txt", "e.jpg"}) {
    std::ofstream(folder / name) << "picture";
  }
  std::filesystem::create_symlink(folder / "a.png", folder / "link.png");
  std::filesystem::create_symlink(folder / "gone.png", folder / "dangling.png");
  // Three candidates: a.png, b.TIF, sub/c.jpeg ("jpg" is no preferred extension of a type).
  const struct {
    std::uint32_t draw;
    const char* expected;
  } cases[] = {{0, "a.png"}, {1, "a.png"}, {2, "sub/c.jpeg"}, {3, "sub/c.jpeg"}, {0xFFFFFFFC, "a.png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.draw);
    FixedRandom fixed(c.draw);
    EXPECT_EQ(User::newUser()->picturePath(), std::string("/usr/share/ostrel/pictures/") + c.expected);
  }
  std::filesystem::remove(folder / "a.png");
  std::filesystem::remove(folder / "sub/c.jpeg");
  FixedRandom fixed(7);
  EXPECT_EQ(User::newUser()->picturePath(), "/usr/share/ostrel/pictures/b.TIF");
}

TEST_F(UserNewTest, NoPictureIsStagedWithoutCandidates) {
  const std::filesystem::path folder = machine_.path("/Library/User Pictures");
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    std::filesystem::remove_all(folder);
    if (present) {
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "readme.txt") << "no picture";
    }
    const std::shared_ptr<User> user = User::newUser();
    EXPECT_FALSE(user->picturePath());
    EXPECT_THAT(user->_modifiedFields(), ::testing::Not(::testing::Contains("dsAttrTypeStandard:Picture")));
  }
}

TEST_F(UserNewTest, ConsecutiveIDsFollowTheHighestWithoutReadingAgain) {
  seedAccount("carl", 1000);
  seedAccount("dana", 1001);
  // IDs no account of the range can have: a system account and a 32-bit ID beyond every range.
  seedAccount("svc", 998);
  seedAccount("wide", 4294967294u);
  CountingDirectory counting;
  EXPECT_EQ(User::nextFreeUserID(), 1002);
  EXPECT_EQ(counting.listings, 1);
  EXPECT_EQ(User::nextFreeUserID(), 1003);
  EXPECT_EQ(User::nextFreeUserID(), 1004);
  EXPECT_EQ(counting.listings, 1);
  // Handed out, not committed: a new account's ID is skipped all the same.
  EXPECT_EQ(User::newUser()->userID(), 1005);
}

// With the highest ID at UID_MAX the counter passes the range: every call then reads the IDs
// again and answers the lowest gap, while the counter itself goes on.
TEST_F(UserNewTest, PastTheRangeTheLowestGapIsHandedOut) {
  machine_.sandbox().write("/etc/login.defs", "# a small range\nUID_MIN  2000\nUID_MAX\t2005\n");
  seedAccount("carl", 2000);
  seedAccount("dana", 2001);
  seedAccount("erin", 2005);
  CountingDirectory counting;
  EXPECT_EQ(User::nextFreeUserID(), 2002);
  EXPECT_EQ(User::nextFreeUserID(), 2002);
  EXPECT_EQ(counting.listings, 2);
  seedAccount("fay", 2002);
  seedAccount("gus", 2003);
  EXPECT_EQ(User::nextFreeUserID(), 2004);
  seedAccount("hal", 2004);
  // No gap: the counter (2006, 2007, then 2008 on this call).
  EXPECT_EQ(User::nextFreeUserID(), 2009);
}

TEST_F(UserNewTest, AMachineWithoutUsersGivesIDZero) {
  machine_.sandbox().write("/etc/passwd", "");
  machine_.sandbox().write("/etc/shadow", "");
  EXPECT_EQ(User::nextFreeUserID(), 0);
  EXPECT_EQ(User::newUser()->userID(), 0);
}

TEST_F(UserNewTest, ShortNamesAreTransliteratedAndMadeUnique) {
  seedAccount("jorgmuller", 1000);
  seedAccount("jorgmuller1", 1001);
  seedAccount("public1", 1002);
  const std::string longName(40, 'q');
  const std::string base(30, 'q');
  const struct {
    std::optional<std::string> text;
    const char* suggestion;
    const char* generated;
  } cases[] = {
      {"Jörg Müller", "jorgmuller", "jorgmuller2"},
      {"Ada", "ada", "ada1"},            // a user
      {"BOB", "bob", "bob1"},            // a user, named in another letter case
      {"Staff", "staff", "staff1"},      // Debian's own group "staff"
      {"users", "users", "users1"},      // the group that stands for "staff"
      {"Public", "public", "public11"},  // "public1" is taken: it is also the base
      {"ADMIN", "admin", "admin"},       // returned untested, though "admin" is a group
      {"Иван Петров", "ivanpetrov", "ivanpetrov"},
      {"Renée O'Brien-Smith_2", "reneeobrien-smith_2", "reneeobrien-smith_2"},
      {"!!! ...", "", ""},
      {"", "", ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(none)"));
    EXPECT_EQ(User::suggestUnixNameUsingString(c.text), c.suggestion);
    EXPECT_EQ(User::generateUnixNameUsingString(c.text), c.generated);
  }
  // Cut to the account files' 32 characters; the base of the suffixes loses two more.
  const std::string cut(32, 'q');
  EXPECT_EQ(User::suggestUnixNameUsingString(longName), cut);
  EXPECT_EQ(User::generateUnixNameUsingString(longName), cut);
  seedAccount(cut, 1100);
  EXPECT_EQ(User::generateUnixNameUsingString(longName), base + "1");
}

TEST_F(UserNewTest, EveryCandidateTakenGivesNothing) {
  std::vector<std::string> taken{"kim"};
  for (char c = '1'; c <= '9'; ++c) taken.push_back(std::string("kim") + c);
  for (char c = 'a'; c <= 'x'; ++c) taken.push_back(std::string("kim") + c);
  ASSERT_EQ(taken.size(), 34u);
  // The last one is a group: groups count as much as users.
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) seedAccount(taken[i], 1000 + static_cast<unsigned>(i));
  EXPECT_EQ(User::generateUnixNameUsingString("Kim"), "kimx");
  ASSERT_TRUE(Group::createGroupWithName_gid_inNode("kimx", 1200, nullptr));
  EXPECT_EQ(User::generateUnixNameUsingString("Kim"), "");
  // "kimy" is no candidate.
  EXPECT_FALSE(User::findUserByName_searchParent("kimy", false));
}

TEST_F(UserNewTest, ShortNameValidity) {
  const struct {
    std::optional<std::string> name;
    bool valid;
    bool logged;
  } cases[] = {
      {"Bob_Smith-2", true, false},         {"FTP", true, false},        {"bob", true, false},
      {std::string(32, 'a'), true, false},  {"ftp", false, false},       {"", false, false},
      {std::nullopt, false, false},         {"bob smith", false, false}, {"bob.smith", false, false},
      {"bob:smith", false, false},          {"-bob", false, false},      {std::string(33, 'a'), false, true},
      {std::string(256, 'a'), false, true}, {"jörg", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    LogCapture log;
    EXPECT_EQ(User::isUnixNameValid(c.name), c.valid);
    if (c.logged) {
      EXPECT_THAT(log.lines(), ElementsAre("Ostrel.User.isUnixNameValid can not convert to ASCII encoding"));
    } else {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
  }
}

TEST_F(UserNewTest, UniquenessAsksForUsersOnly) {
  const struct {
    std::optional<std::string> name;
    bool unique;
  } cases[] = {
      {"bob", false},
      {"BOB", false},
      {"nobody", false},
      {"root", false},
      // A group only.
      {"staff", true},
      {"zed", true},
      {std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    EXPECT_EQ(User::isUserNameUnique_searchParent(c.name, false), c.unique);
    // The search node searches the local node here, so the answer is the same.
    EXPECT_EQ(User::isUserNameUnique_searchParent(c.name, true), c.unique);
  }
}

// The search node's own path, read when it is first opened: one that names only a network node
// (none can be reached here) finds no local account.
TEST_F(UserNewTest, WithSearchParentTheSearchNodeIsAsked) {
  machine_.sandbox().write("/Library/Preferences/DirectoryService/SearchNodeConfig.plist",
                           "<plist><dict><key>SearchPath</key><array><string>/LDAPv3/ldap.invalid</string></array>"
                           "</dict></plist>");
  EXPECT_FALSE(User::isUserNameUnique_searchParent("bob", false));
  EXPECT_TRUE(User::isUserNameUnique_searchParent("bob", true));
}

// The preferred languages decide once per process whether Japanese names are romanized: each case
// is a test process of its own.
struct LanguageCase {
  const char* label;
  std::optional<Value> languages;
  bool romanized;
};

void PrintTo(const LanguageCase& c, std::ostream* out) {
  *out << c.label;
}

class UserNewLanguagesTest : public ::testing::TestWithParam<LanguageCase> {
 protected:
  test::SeededMachine machine_;
};

TEST_P(UserNewLanguagesTest, JapaneseNamesFollowThePreferredLanguages) {
  const LanguageCase& c = GetParam();
  if (c.languages) {
    platform::PreferenceStore& preferences = *platform::services().preferenceStore;
    const std::string global(platform::kAnyApplicationDomain);
    ASSERT_TRUE(preferences.setValue("CorvelLanguages", *c.languages, global, platform::PreferenceUser::AnyUser,
                                     platform::PreferenceHost::AnyHost));
    ASSERT_TRUE(preferences.synchronize(global, platform::PreferenceUser::AnyUser, platform::PreferenceHost::AnyHost));
  }
  const std::string name = "山田太郎";
  std::optional<std::string> given;
  std::optional<std::string> family;
  ASSERT_TRUE(CreateRomanNamesFromKanjiName(name, &given, &family));
  ASSERT_TRUE(given && family);
  std::string romanized = *family + *given;
  for (char& ch : romanized) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string transliterated =
      *platform::services().transliteration->transliterate("Latin; NFD; Lower; [^-_a-z0-9] Remove", name);
  ASSERT_NE(romanized, transliterated);
  EXPECT_EQ(User::suggestUnixNameUsingString(name), c.romanized ? romanized : transliterated);
  // Plain ASCII is never romanized.
  EXPECT_EQ(User::suggestUnixNameUsingString("Taro Yamada"), "taroyamada");
}

INSTANTIATE_TEST_SUITE_P(
    Languages, UserNewLanguagesTest,
    ::testing::Values(LanguageCase{"Unset", std::nullopt, false},
                      LanguageCase{"EnglishThenJapanese", Value(Array{Value("en"), Value("ja")}), true},
                      LanguageCase{"JapaneseRegion", Value(Array{Value("ja_JP")}), true},
                      LanguageCase{"SimplifiedChineseThenJapanese", Value(Array{Value("zh-Hans"), Value("ja")}), false},
                      LanguageCase{"OthersPassedOver",
                                   Value(Array{Value(7), Value("!!"), Value("fr-CA"), Value("ja-JP")}), true},
                      LanguageCase{"NotAnArray", Value("ja"), false}),
    [](const ::testing::TestParamInfo<LanguageCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ostrel
