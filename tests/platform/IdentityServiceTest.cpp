// SPDX-License-Identifier: LGPL-2.1-or-later
// Identities by UUID over the real local directory store of a sandbox machine.

#include "ostrel/platform/IdentityService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"
#include "tests/platform/DirectoryClient.h"
#include "tests/support/SeededMachine.h"

namespace ostrel::test {
namespace {

using namespace ostrel::platform;

constexpr const char* kUserUUID = "6A1C2B9E-0F4D-4E21-9C3B-2D7E5F80A1B4";
constexpr const char* kGroupUUID = "0B3F8D21-7C44-4A9E-8E12-5A6B7C8D9E0F";
constexpr const char* kHiddenUUID = "FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000042";
// Bytes that are not text: linked identity data is handed back as it is stored.
const Data kLinkedBytes{0x62, 0x70, 0x6c, 0x00, 0xff, 0x01};

class IdentityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Accounts of the account files, each given its UUID before the IDs that write its line.
    addRecord(kDSStdRecordTypeUsers, "casey",
              {{kDS1AttrGeneratedUID, kUserUUID}, {kDS1AttrUniqueID, "510"}, {kDS1AttrPrimaryGroupID, "100"}},
              kLinkedBytes);
    addRecord(kDSStdRecordTypeGroups, "crew", {{kDS1AttrGeneratedUID, kGroupUUID}, {kDS1AttrPrimaryGroupID, "520"}});
    // A system account: hidden from account lists, still an identity.
    addRecord(kDSStdRecordTypeUsers, "_spooler",
              {{kDS1AttrGeneratedUID, kHiddenUUID}, {kDS1AttrUniqueID, "26"}, {kDS1AttrPrimaryGroupID, "26"}});
    // UUIDs that only start like, or only differ in letter case from, the ones asked for.
    addRecord(kDSStdRecordTypeUsers, "longer", {{kDS1AttrGeneratedUID, std::string(kUserUUID) + "0"}});
    addRecord(kDSStdRecordTypeGroups, "lower", {{kDS1AttrGeneratedUID, "0b3f8d21-7c44-4a9e-8e12-5a6b7c8d9e0f"}});
  }

  void addRecord(std::string_view type, const std::string& name,
                 const std::vector<std::pair<std::string_view, std::string>>& values,
                 const std::optional<Data>& linked = std::nullopt) {
    DirectoryClient local;
    ASSERT_EQ(local.service().createRecord(local.node(), std::string(type), name), kDirectoryNoError) << name;
    RecordReference record = 0;
    ASSERT_EQ(local.service().openRecord(local.node(), std::string(type), name, &record), kDirectoryNoError);
    for (const auto& [attribute, text] : values) {
      EXPECT_EQ(local.service().addAttributeValue(record, std::string(attribute), dataFromText(text)),
                kDirectoryNoError);
    }
    if (linked) {
      EXPECT_EQ(local.service().addAttributeValue(record, "dsAttrTypeNative:LinkedIdentity", *linked),
                kDirectoryNoError);
    }
    EXPECT_EQ(local.service().closeRecord(record), kDirectoryNoError);
  }

  SeededMachine machine_;
};

TEST_F(IdentityServiceTest, FindsUsersAndGroupsByTheirExactUUID) {
  struct Case {
    const char* label;
    std::string uuid;
    std::vector<Identity> expected;
  };
  const std::vector<Case> cases = {
      {"user", kUserUUID, {{IdentityKind::user, "casey", kUserUUID, "/Local/Default", kLinkedBytes}}},
      {"group", kGroupUUID, {{IdentityKind::group, "crew", kGroupUUID, "/Local/Default", std::nullopt}}},
      {"hidden system user", kHiddenUUID, {{IdentityKind::user, "_spooler", kHiddenUUID, "/Local/Default", {}}}},
      {"unknown", "00000000-1111-2222-3333-444444444444", {}},
      {"prefix of a stored UUID", std::string(kUserUUID).substr(0, 20), {}},
      {"other letter case", "6a1c2b9e-0f4d-4e21-9c3b-2d7e5f80a1b4", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto found = services().identity->findIdentitiesByUUID(c.uuid);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, c.expected);
  }
}

TEST_F(IdentityServiceTest, SearchesEveryNodeOfTheSearchPathOnceAndSkipsOnesThatAreNotThere) {
  machine_.sandbox().write("/Library/Preferences/DirectoryService/SearchNodeConfig.plist",
                           "<plist><dict><key>SearchPath</key><array><string>/Net/Elsewhere</string>"
                           "<string>/Local/Default</string></array></dict></plist>");
  const auto found = services().identity->findIdentitiesByUUID(kGroupUUID);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].posixName, "crew");
}

// An account made by another tool has no stored UUID: it is found by the one derived for it.
TEST_F(IdentityServiceTest, FindsAnAccountOfTheFilesByItsDerivedUUID) {
  DirectoryClient local;
  std::vector<FoundRecord> found;
  ASSERT_EQ(local.list({"daemon"}, std::string(kDSStdRecordTypeUsers), {std::string(kDS1AttrGeneratedUID)}, &found),
            kDirectoryNoError);
  ASSERT_EQ(found.size(), 1u);
  const std::string uuid = found[0].attributes[std::string(kDS1AttrGeneratedUID)].at(0).bytes;
  ASSERT_EQ(uuid.size(), 36u);
  const auto identities = services().identity->findIdentitiesByUUID(uuid);
  ASSERT_TRUE(identities.has_value());
  EXPECT_EQ(*identities, (std::vector<Identity>{{IdentityKind::user, "daemon", uuid, "/Local/Default", {}}}));
}

TEST_F(IdentityServiceTest, AnUnreadableLocalNodeMeansTheQueryCannotBeMade) {
  // The users are the passwd file: without it there are none to search.
  const std::string passwd = machine_.root() + "/etc/passwd";
  std::filesystem::rename(passwd, passwd + ".away");
  EXPECT_EQ(services().identity->findIdentitiesByUUID(kUserUUID), std::nullopt);
  std::filesystem::rename(passwd + ".away", passwd);
  // A store folder that cannot be read as one.
  std::filesystem::remove_all(machine_.nodeFolder());
  std::ofstream(machine_.nodeFolder()) << "not a folder";
  EXPECT_EQ(services().identity->findIdentitiesByUUID(kUserUUID), std::nullopt);
  // With no store folder at all the accounts are still there.
  std::filesystem::remove(machine_.nodeFolder());
  const auto found = services().identity->findIdentitiesByUUID(kUserUUID);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty()) << "casey's UUID was stored in the folder that is gone";
}

TEST_F(IdentityServiceTest, LinkedIdentitiesStayOpaqueWithNoName) {
  const auto found = services().identity->findIdentitiesByUUID(kUserUUID);
  ASSERT_TRUE(found && found->size() == 1u && (*found)[0].linkedIdentity);
  EXPECT_EQ(services().identity->linkedIdentityName(*(*found)[0].linkedIdentity), std::nullopt);
}

}  // namespace
}  // namespace ostrel::test
