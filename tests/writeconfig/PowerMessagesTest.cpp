// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's energy messages in-process, on a sandbox machine: what each refuses, with its
// exact line, and that a refusal changes nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/linux/MachinePowerManagement.h"
#include "tests/support/SandboxRoot.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {
namespace {

using ::testing::ElementsAre;

// Calls WriteConfigTool's methods directly, without a tool process, and compares what they log and
// return with the sandbox's files afterwards. Each test sets up the sandbox first, then the tool,
// then the LogCapture, and reads lines() after the calls. One test feeds in malformed requests and
// expects no file to appear; the other starts from a damaged state file and expects it to survive.
TEST(PowerMessagesTest, RefusalsAreLoggedAndChangeNothing) {
  test::SandboxRoot sandbox;
  WriteConfigTool tool(nullptr);
  LogCapture log;
  tool.kelpctl_load("../../etc/evil.plist", true);
  tool.kelpctl_load("com.example.job", true);
  // This name passes the form check that stops the two above, so it gets as far as the missing job
  // description.
  tool.kelpctl_load("com.example.job.plist", false);
  tool.writePowerManagerActivityProfile(Dictionary{{"AC Power", Dictionary{{"System Sleep Timer", "soon"}}}});
  tool.writePowerManagerActivityProfile(Dictionary{{"AC Power", Dictionary{{"Coffee Timer", 5}}}});
  // Here the settings are well formed and the key is at fault, by its trailing newline; the next
  // call has it the other way round, with "yes" where a boolean belongs.
  tool.writePowerManagerUPSSettings_forKey(Dictionary{{"Enabled", true}, {"Value", 5}}, "UPSShutdownNow\n");
  tool.writePowerManagerUPSSettings_forKey(Dictionary{{"Enabled", "yes"}, {"Value", 5}}, "UPSShutdownAtLevel");
  EXPECT_EQ(tool.scheduleRepeatingPowerEvent(Dictionary{{"wake", Dictionary{{"time", -1}, {"weekdays", 1}}}}),
            platform::kPowerBadArgument);
  // ElementsAre fixes both count and order: eight calls, one line each, and nothing else logged.
  EXPECT_THAT(
      log.lines(),
      ElementsAre(
          "writeconfig: kelpctl:load: refused the job file \"../../etc/evil.plist\": not one file name ending in "
          ".plist",
          "writeconfig: kelpctl:load: refused the job file \"com.example.job\": not one file name ending in .plist",
          "writeconfig: kelpctl:load: refused the job file \"com.example.job.plist\": there is no such job description",
          "writeconfig: writePowerManagerActivityProfile: refused the custom energy settings: the wrong shape",
          "writeconfig: writePowerManagerActivityProfile: refused the custom energy settings: the wrong shape",
          "writeconfig: writePowerManagerUPSSettings:forKey: refused the UPS threshold \"UPSShutdownNow?\": the wrong "
          "shape",
          "writeconfig: writePowerManagerUPSSettings:forKey: refused the UPS threshold \"UPSShutdownAtLevel\": the "
          "wrong shape",
          "writeconfig: scheduleRepeatingPowerEvent: refused the repeating power event: the wrong shape"));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path(platform::native::kPowerStatePath)));
  EXPECT_FALSE(std::filesystem::exists(sandbox.path("/usr/share/ostrel/jobs/com.example.job.plist")));
}

TEST(PowerMessagesTest, AStateThatCannotBeReadIsNeverOverwritten) {
  test::SandboxRoot sandbox;
  const std::string garbage = "<plist><dict><key>half";
  sandbox.write(platform::native::kPowerStatePath, garbage);
  WriteConfigTool tool(nullptr);
  LogCapture log;
  // A cancel that took the unreadable state for an empty one could report success and write over
  // it.
  EXPECT_EQ(tool.cancelAllRepeatingPowerEvents(), platform::kPowerFailed);
  ASSERT_EQ(log.lines().size(), 2u);
  // rfind from position 0 is a starts-with test; the reason that follows the prefix is left open.
  EXPECT_EQ(log.lines()[0].rfind("MachinePowerManagement: cannot read the power state: ", 0), 0u) << log.lines()[0];
  EXPECT_EQ(
      log.lines()[1],
      "writeconfig: cancelAllRepeatingPowerEvents could not cancel the repeating power events: status 0xE00002BC");
  // A missing file gives no value, which does not equal the text either, so a deletion would fail
  // here too.
  EXPECT_EQ(readWholeFile(sandbox.path(platform::native::kPowerStatePath)), garbage);
}

}  // namespace
}  // namespace ostrel::writeconfig
