// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/LoginDefinitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/SandboxRoot.h"

namespace ostrel::platform {
namespace {

// Checks the range of ordinary user IDs read from login.defs under a sandbox root, first as the
// fresh root has it, then with the file replaced by each case's text.
TEST(LoginDefinitionsTest, TheOrdinaryUserIDRangeOfTheRoot) {
  test::SandboxRoot sandbox;
  // A fresh root has Debian's login.defs.
  EXPECT_EQ(ordinaryUserIDRange().min, 1000u);
  EXPECT_EQ(ordinaryUserIDRange().max, 60000u);
  // No value in `file` means no login.defs at all. An unusable or absent value costs only its own
  // end, so UID_MAX 70000 alone gives 1000 to 70000, but reversed ends 5000 and 4000 bring back
  // both defaults.
  const struct {
    const char* label;
    std::optional<std::string> file;
    std::uint32_t min;
    std::uint32_t max;
  } cases[] = {
      {"missing", std::nullopt, 1000, 60000},
      {"set", "UID_MIN 500\nUID_MAX 999\n", 500, 999},
      {"blanks and comments", "# UID_MIN 1\n\t UID_MIN\t\t2000  \r\nUID_MAX \"3000\"\n", 2000, 3000},
      {"the last line wins", "UID_MIN 2000\nUID_MIN 2500\n", 2500, 60000},
      {"one end only", "UID_MAX 70000\n", 1000, 70000},
      {"not a number", "UID_MIN ten\nUID_MAX 5000x\n", 1000, 60000},
      {"negative", "UID_MIN -5\n", 1000, 60000},
      {"the largest signed ID", "UID_MAX 2147483647\n", 1000, 60000},
      {"just below it", "UID_MAX 2147483646\n", 1000, 2147483646},
      {"ends reversed", "UID_MIN 5000\nUID_MAX 4000\n", 1000, 60000},
      {"other names", "SYS_UID_MIN 5\nUID_MINIMUM 7\nUID_MIN\n", 1000, 60000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this the first case would still read the fresh root's file. In the second, nothing
    // is left to remove, which returns false and does not throw.
    std::filesystem::remove(sandbox.path("/etc/login.defs"));
    if (c.file) sandbox.write("/etc/login.defs", *c.file);
    const UserIDRange range = ordinaryUserIDRange();
    EXPECT_EQ(range.min, c.min);
    EXPECT_EQ(range.max, c.max);
  }
}

}  // namespace
}  // namespace ostrel::platform
