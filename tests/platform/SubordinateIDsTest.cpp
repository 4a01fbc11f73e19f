// SPDX-License-Identifier: LGPL-2.1-or-later
// Subordinate ID ranges given and taken as useradd and userdel give and take them: the same
// scratch root is handed to both, and the files compared.

#include "ostrel/platform/SubordinateIDs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/linux/directory/SubordinateIDFiles.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToolRun.h"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using native::AccountFile;
using native::AccountFileKind;

// The lines of a file, sorted: useradd sorts the file by range when it writes, this code appends.
std::vector<std::string> sortedLines(const std::string& path) {
  // A file that cannot be read counts as empty, so comparing two results does not tell a missing
  // file from an empty one.
  std::istringstream in(readWholeFile(path).value_or(""));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A root useradd accepts: the seed's account files, a login.defs, and the two files.
void makeRoot(const test::TempDir& root, const std::string& loginDefs, const std::string& subuid,
              const std::string& subgid) {
  root.write("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  root.write("etc/shadow", "root:*:19000:0:99999:7:::\n");
  // Group 100 has to exist, because useradd is called below with it as the primary group.
  root.write("etc/group", "root:x:0:\nusers:x:100:\n");
  root.write("etc/gshadow", "root:*::\nusers:*::\n");
  root.write("etc/login.defs", loginDefs);
  root.write("etc/subuid", subuid);
  root.write("etc/subgid", subgid);
}

TEST(SubordinateIDsTest, RangesAreGivenAndTakenAsUseraddAndUserdelDo) {
  if (!test::haveShadowTools()) GTEST_SKIP() << "needs root and the shadow tools";
  struct Case {
    const char* name;
    std::string loginDefs;
    std::string subuid;
    std::string subgid;
  };
  // In the second case a ends at 165535 and b starts at 200000, which leaves 34464 IDs, too few
  // for 65536, so the search must go on past b. In the third, 5000 to 5999 holds exactly the 1000
  // wanted before d. In the last, the limits are 65536 and 256, and e takes 65536 to 65663.
  const Case cases[] = {
      {"empty files, the tools' defaults", "UID_MIN 1000\n", "", ""},
      {"a hole too small before a range", "SUB_UID_MIN 100000\nSUB_UID_COUNT 65536\n",
       "a:100000:65536\nb:200000:65536\n# comment\n", "x:300000:10\n"},
      {"a freed hole at the bottom is reused", "SUB_GID_MIN 5000\nSUB_GID_COUNT 1000\n", "c:165536:65536\n",
       "d:6000:500\n"},
      {"hexadecimal limits", "SUB_UID_MIN 0x10000\nSUB_UID_COUNT 0x100\n", "e:65536:128\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both roots are new for each case and start with the same contents, so a difference
    // afterwards comes from the allocation or the removal.
    const test::TempDir ours;
    const test::TempDir theirs;
    makeRoot(ours, c.loginDefs, c.subuid, c.subgid);
    makeRoot(theirs, c.loginDefs, c.subuid, c.subgid);
    const test::ToolRun added =
        test::run({"/usr/sbin/useradd", "--prefix", theirs.path(), "-N", "-g", "100", "newbie"});
    ASSERT_EQ(added.exitCode, 0) << added.output;
    // Only the name is passed, and our etc/passwd never gets an entry for it: the account itself
    // is useradd's work, and only the two range files are compared.
    ASSERT_EQ(allocateSubordinateIDs(ours.path(), "newbie"), kDirectoryNoError);
    for (const char* file : {"etc/subuid", "etc/subgid"}) {
      EXPECT_EQ(sortedLines(ours.file(file)), sortedLines(theirs.file(file))) << file;
    }
    // A second call gives nothing more.
    const std::string before = readWholeFile(ours.file("etc/subuid")).value_or("");
    // The name already owns a range, which counts as success and not as an error. The contents are
    // compared unsorted, so not even the order of lines may change.
    ASSERT_EQ(allocateSubordinateIDs(ours.path(), "newbie"), kDirectoryNoError);
    EXPECT_EQ(readWholeFile(ours.file("etc/subuid")).value_or(""), before);

    const test::ToolRun deleted = test::run({"/usr/sbin/userdel", "--prefix", theirs.path(), "newbie"});
    ASSERT_EQ(deleted.exitCode, 0) << deleted.output;
    ASSERT_EQ(removeSubordinateIDs(ours.path(), "newbie", std::nullopt), kDirectoryNoError);
    for (const char* file : {"etc/subuid", "etc/subgid"}) {
      EXPECT_EQ(sortedLines(ours.file(file)), sortedLines(theirs.file(file))) << file;
    }
    // Checked after both calls, so neither giving nor taking may leave the lock file behind.
    EXPECT_FALSE(fs::exists(ours.file("etc/subuid.lock")));
  }
}

TEST(SubordinateIDsTest, MissingFilesStayMissingAndAFullRangeIsRefused) {
  const test::TempDir root;
  // Both limits belong to the range, so there are ten IDs, 10 to 19, to take five from.
  root.write("etc/login.defs", "SUB_UID_MIN 10\nSUB_UID_MAX 19\nSUB_UID_COUNT 5\n");
  EXPECT_EQ(allocateSubordinateIDs(root.path(), "ann"), kDirectoryNoError);
  EXPECT_FALSE(fs::exists(root.file("etc/subuid")));
  EXPECT_FALSE(fs::exists(root.file("etc/subgid")));

  root.write("etc/subuid", "x:12:5\n");
  // x holds 12 to 16. The subgid file is still absent, so the refusal comes from the subuid file
  // alone.
  EXPECT_EQ(allocateSubordinateIDs(root.path(), "ann"), kDirectoryStoreWriteFailed)
      << "10..11 and 17..19 are too small";
  EXPECT_EQ(readWholeFile(root.file("etc/subuid")).value_or(""), "x:12:5\n");
  // A colon separates the fields of a line, so such a name would be read back as another owner. No
  // range is free here either, so this status also shows that the name is judged before the
  // search.
  EXPECT_EQ(allocateSubordinateIDs(root.path(), "bad:name"), kDirectoryInvalidArgument);

  // The ID as owner goes too: it is given again to the next account.
  root.write("etc/subuid", "ann:100:5\n1005:200:5\nbob:300:5\n");
  // Lines owned by "ann" and by "1005" both go, while bob's stays untouched.
  EXPECT_EQ(removeSubordinateIDs(root.path(), "ann", 1005), kDirectoryNoError);
  EXPECT_EQ(readWholeFile(root.file("etc/subuid")).value_or(""), "bob:300:5\n");
}

TEST(SubordinateIDsTest, TheFreeRangeIsTheLowestThatFits) {
  struct Case {
    const char* file;
    native::SubordinateLimits limits;
    std::optional<std::uint64_t> start;
  };
  // The limits are the lowest ID, the highest ID and the count, with both ends included: 100 to
  // 200 holds 101 IDs but not 102. With a on 100 to 109 and b on 150 to 159, the hole has 40 IDs
  // and the tail 41, so a count of 40 starts at 110, 41 at 160, and 42 fits nowhere. A count of
  // zero or a highest ID below the lowest gives no range, and lines that cannot be parsed reserve
  // nothing.
  const Case cases[] = {
      {"", {100, 200, 50}, 100},
      {"a:100:10\n", {100, 200, 50}, 110},
      {"a:100:10\nb:160:10\n", {100, 200, 50}, 110},
      {"a:100:10\nb:150:10\n", {100, 200, 50}, std::nullopt},
      {"a:100:10\nb:150:10\n", {100, 200, 42}, std::nullopt},
      {"a:100:10\nb:150:10\n", {100, 200, 41}, 160},
      {"a:100:10\nb:150:10\n", {100, 200, 40}, 110},
      {"a:0:1000\n", {100, 2000, 10}, 1000},
      {"a:100:101\n", {100, 200, 1}, std::nullopt},
      {"", {100, 200, 101}, 100},
      {"", {100, 200, 102}, std::nullopt},
      {"", {100, 99, 1}, std::nullopt},
      {"", {100, 200, 0}, std::nullopt},
      {"broken line\na:100:zz\n", {100, 200, 10}, 100},
  };
  for (const Case& c : cases) {
    // The count is part of the trace because several cases share the same file text.
    SCOPED_TRACE(std::string(c.file) + " count " + std::to_string(c.limits.count));
    EXPECT_EQ(native::findFreeSubordinateRange(AccountFile(AccountFileKind::Subuid, c.file), c.limits), c.start);
  }
}

}  // namespace
}  // namespace ostrel::platform
