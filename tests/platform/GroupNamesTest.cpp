// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/GroupNames.h"

#include <gtest/gtest.h>

#include "tests/support/SandboxRoot.h"

namespace ostrel::platform {
namespace {

// The whole groups table, and how names and IDs the table does not have pass through.
TEST(GroupNamesTest, TableMapsEachGroupToItsLinuxGroup) {
  struct Row {
    const char* name;
    std::uint32_t id;
    const char* linuxName;
    std::optional<std::uint32_t> linuxID;
  };
  const Row rows[] = {
      {"staff", 20, "users", 100},
      {"_lpadmin", 98, "lpadmin", std::nullopt},
      {"wheel", 0, "root", 0},
      {"admin", 80, "admin", 80},
  };
  const auto table = groupPlaces();
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(table[i].name, rows[i].name);
    EXPECT_EQ(table[i].id, rows[i].id);
    EXPECT_EQ(table[i].linuxName, rows[i].linuxName);
    EXPECT_EQ(table[i].linuxID, rows[i].linuxID);
    EXPECT_EQ(linuxGroupName(rows[i].name), rows[i].linuxName);
  }
  // Never Debian's own "staff" (gid 50): the code's "staff" is "users"; Linux names and IDs the
  // table does not have are left as they are, "staff" asked for by its Linux ID among them.
  EXPECT_EQ(linuxGroupID(20), 100u);
  EXPECT_EQ(linuxGroupID(0), 0u);
  EXPECT_EQ(linuxGroupID(80), 80u);
  EXPECT_EQ(linuxGroupID(50), 50u);
  EXPECT_EQ(linuxGroupID(100), 100u);
  EXPECT_EQ(linuxGroupName("users"), "users");
  EXPECT_EQ(linuxGroupName("root"), "root");
  EXPECT_EQ(linuxGroupName("Staff"), "Staff");
  EXPECT_EQ(linuxGroupName(""), "");
}

// "lpadmin" has whatever ID the machine gave it when it made the group.
TEST(GroupNamesTest, AnIDByNameIsTheOneTheRootsGroupFileGives) {
  test::SandboxRoot sandbox;
  EXPECT_EQ(linuxGroupID(98), 110u);
  sandbox.write("/etc/group", "root:x:0:\nlpadminx:x:97:\n#lpadmin:x:96:\nlpadmin:x:123:ann,bob\nusers:x:100:\n");
  EXPECT_EQ(linuxGroupID(98), 123u);
  sandbox.write("/etc/group", "root:x:0:\nlpadmin:x:12z:\n");
  EXPECT_EQ(linuxGroupID(98), std::nullopt);
  sandbox.write("/etc/group", "root:x:0:\nusers:x:100:\n");
  EXPECT_EQ(linuxGroupID(98), std::nullopt);
  EXPECT_EQ(linuxGroupID(20), 100u);
}

}  // namespace
}  // namespace ostrel::platform
