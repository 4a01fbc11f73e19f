// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl energy on a seeded machine: the settings each source runs with, a sleep timer changed
// through the helper tool, profiles chosen, and what the command refuses before it authenticates.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/SeededMachine.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

using test::OstrelctlResult;
using test::runOstrelctl;

// Runs the show command afresh on every call, so each caller reads the state as it is at that
// moment. A non-zero exit is recorded with EXPECT because ASSERT needs a function returning void;
// parsing still goes ahead, and output that is not JSON throws and fails the test.
nlohmann::json shown() {
  const OstrelctlResult run = runOstrelctl({"energy", "show", "--json=short"});
  EXPECT_EQ(run.status, 0) << run.err;
  return nlohmann::json::parse(run.out);
}

class OstrelctlEnergyTest : public ::testing::Test {
 protected:
  // The type file is what makes the mains count as present. It goes into the sandbox of machine_,
  // which is built anew with the fixture for each test.
  void SetUp() override { machine_.sandbox().write("/sys/class/power_supply/AC/type", "Mains\n"); }
  test::SeededMachine machine_;
};

TEST_F(OstrelctlEnergyTest, ASleepTimerChangedThroughTheHelperReachesLogind) {
  nlohmann::json before = shown();
  // Later checks index this array by position: 0 is the mains, 1 the battery.
  ASSERT_EQ(before["sources"].size(), 3u);
  EXPECT_EQ(before["sources"][0]["source"], "AC Power");
  EXPECT_EQ(before["sources"][0]["present"], true);
  EXPECT_EQ(before["sources"][1]["present"], false);
  EXPECT_EQ(before["sources"][0]["activeProfile"], 2);
  EXPECT_EQ(before["sources"][0]["settings"]["System Sleep Timer"], 30);
  EXPECT_FALSE(before["sources"][0]["settings"].contains("Wake On Modem Ring"));
  EXPECT_EQ(before["ups"], nullptr);

  // The password travels on standard input, ended by a newline, and not among the arguments.
  const OstrelctlResult set = runOstrelctl(
      {"energy", "set", "system-sleep", "45", "--auth-user", test::SeededMachine::kAdminName, "--password-stdin"},
      std::string(test::SeededMachine::kAdminPassword) + "\n");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "system-sleep for AC Power is 45 min\n");
  const nlohmann::json after = shown();
  // Changing one value takes the source off profile 2 and onto its custom settings, reported as
  // -1.
  EXPECT_EQ(after["sources"][0]["activeProfile"], -1);
  EXPECT_EQ(after["sources"][0]["settings"]["System Sleep Timer"], 45);
  EXPECT_EQ(readWholeFile(machine_.path("/etc/systemd/logind.conf.d/50-ostrel-power.conf")),
            "[Login]\nIdleAction=suspend\nIdleActionSec=45min\nHandlePowerKey=suspend\n");

  // Choosing a profile is run with no credentials, and works for the battery even though that
  // source is not present.
  const OstrelctlResult use = runOstrelctl({"energy", "use", "0", "--source", "battery"});
  ASSERT_EQ(use.status, 0) << use.err;
  EXPECT_EQ(shown()["sources"][1]["activeProfile"], 0);
}

TEST_F(OstrelctlEnergyTest, WhatCannotBeSetIsRefusedBeforeThePassword) {
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {{"energy", "set", "system-slep", "5"},
       "ostrelctl: no energy setting is called \"system-slep\"; did you mean 'system-sleep'?\n"},
      {{"energy", "set", "system-sleep", "soon"},
       "ostrelctl: \"soon\" is not a number of minutes (0 or \"never\" for never)\n"},
      {{"energy", "set", "wake-on-lan", "maybe"}, "ostrelctl: \"maybe\" is neither on nor off\n"},
      {{"energy", "set", "wake-on-ring", "on"},
       "ostrelctl: wake-on-ring is not supported for AC Power on this machine\n"},
      {{"energy", "set", "display-sleep", "5", "--source", "solar"},
       "ostrelctl: \"solar\" is no power source; the sources are ac, battery and ups\n"},
      {{"energy", "use", "9"}, "ostrelctl: \"9\" is no profile: give custom or 0 to 4\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.arguments[2]);
    std::vector<std::string> arguments = c.arguments;
    // With prompting turned off, the exact message below shows that the argument was rejected
    // before a password was called for.
    arguments.push_back("--no-ask-password");
    arguments.push_back("--auth-user=ada");
    // The use command is run without the two authentication options just added, leaving energy,
    // use and 9.
    if (arguments[1] == "use") arguments.resize(arguments.size() - 2);
    const OstrelctlResult run = runOstrelctl(arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message);
  }
  // A setting that had slipped through would show -1 here, as in the test above.
  EXPECT_EQ(shown()["sources"][0]["activeProfile"], 2);
}

TEST_F(OstrelctlEnergyTest, ProfilesListTheCustomSettingsFirstWithTheirRatings) {
  const OstrelctlResult run = runOstrelctl({"energy", "profiles", "--json=short"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json rows = nlohmann::json::parse(run.out);
  ASSERT_EQ(rows.size(), 18u) << "the custom settings and five profiles, three sources each";
  EXPECT_EQ(rows[0]["profile"], -1);
  // Rows run by profile from -1, then by source, so the index is (profile + 1) * 3 + source: 17 is
  // profile 4 on the third source, 6 is profile 1 on the mains and 9 is profile 2 on the mains.
  const nlohmann::json& presentation = rows[17];
  EXPECT_EQ(presentation["profile"], 4);
  // Zero minutes means the system never sleeps.
  EXPECT_EQ(presentation["systemSleep"], 0);
  EXPECT_FLOAT_EQ(presentation["rating"].get<float>(), 1.0F);
  EXPECT_EQ(rows[6]["active"], false);
  EXPECT_EQ(rows[6]["source"], "AC Power");
  EXPECT_EQ(rows[9]["active"], true) << "profile 2 for the mains";
  EXPECT_EQ(rows[9]["source"], "AC Power");
}

}  // namespace
}  // namespace ostrel
