// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl time on a seeded machine: the servers of the installed daemon's file, the zone, and
// the embedded machine's clock, changed through the real helper as the administrator.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "tests/support/SeededMachine.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using test::OstrelctlResult;
using test::runOstrelctl;
using test::SeededMachine;

// Takes the arguments by value so that the options for authentication can be appended to a copy.
// The password follows on standard input as one line.
OstrelctlResult asAdmin(std::vector<std::string> arguments) {
  arguments.insert(arguments.end(), {"--auth-user", SeededMachine::kAdminName, "--password-stdin"});
  return runOstrelctl(arguments, std::string(SeededMachine::kAdminPassword) + "\n");
}

// Gives each test its own seeded machine with chrony as the installed time daemon. The tests
// change its unit and configuration files, so nothing may be carried over from one test to the
// next.
class OstrelctlTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This unit file is what makes the daemon count as installed: the second test removes only
    // this file and is then told that there is none.
    machine_.sandbox().write("/lib/systemd/system/chrony.service", "[Install]\nWantedBy=multi-user.target\n");
    // The pool line is what set-servers has to replace; the comment and the makestep line are
    // there to show that other lines survive.
    machine_.sandbox().write("/etc/chrony/chrony.conf", "# chrony\npool 2.debian.pool.ntp.org iburst\nmakestep 1 3\n");
  }
  SeededMachine machine_;
};

TEST_F(OstrelctlTimeTest, ServersZoneAndClockLandInTheMachinesFiles) {
  OstrelctlResult run = asAdmin({"time", "set-servers", "a.example", "192.0.2.1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "servers of chrony.service in /etc/chrony/chrony.conf: a.example, 192.0.2.1\n");
  // The new server lines come first, in the order given and each with iburst. The old pool line is
  // gone, so it cannot go on supplying servers beside the chosen ones.
  EXPECT_EQ(readWholeFile(machine_.path("/etc/chrony/chrony.conf")),
            "server a.example iburst\nserver 192.0.2.1 iburst\n# chrony\nmakestep 1 3\n");
  // Reading needs no password, so this runs without the administrator's options. It is a separate
  // run, so the answer comes from what was stored.
  run = runOstrelctl({"time", "servers", "--json=short"});
  EXPECT_EQ(run.out, "[\"a.example\",\"192.0.2.1\"]\n");

  run = asAdmin({"time", "set-zone", "Europe/Paris"});
  EXPECT_EQ(run.status, 0) << run.err;
  // read_symlink returns the link's own text without following it. The target is relative to /etc,
  // so it stays inside the seeded machine's root and does not lead to the real one.
  EXPECT_EQ(fs::read_symlink(machine_.path("/etc/localtime")), "../usr/share/zoneinfo/Europe/Paris");
  run = runOstrelctl({"time", "zone"});
  EXPECT_EQ(run.out, "Europe/Paris\n");

  run = asAdmin({"time", "set-time", "2030-01-01T00:00:00Z"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = runOstrelctl({"time", "status", "--json=short"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json status = nlohmann::json::parse(run.out);
  // The clock goes on running after it is set. Leaving out the last digit of the minutes accepts
  // 00:00 to 00:09, so a slow run does not fail.
  EXPECT_TRUE(status.at("time").get<std::string>().starts_with("2030-01-01T00:0")) << run.out;
  EXPECT_EQ(status.at("zone"), "Europe/Paris");
  EXPECT_EQ(status.at("daemon"), "chrony.service");
  EXPECT_EQ(status.at("servers"), (nlohmann::json{"a.example", "192.0.2.1"}));
  EXPECT_EQ(status.at("syncing"), false);
}

TEST_F(OstrelctlTimeTest, WhatTheHelperWouldRefuseIsRefusedBeforeThePasswordIsAsked) {
  // The first value is a single argument with a blank in it, which would bring an extra option
  // into the server line. The two bad zones get different messages: one is no zone name at all,
  // the other is only missing from the database. The year 2040 lies past 2147483647 seconds, which
  // is 2038-01-19T03:14:07Z.
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } kCases[] = {
      {{"time", "set-servers", "a.example iburst"}, "ostrelctl: \"a.example iburst\" is not a host name or address"},
      {{"time", "set-zone", "../../etc/shadow"}, "ostrelctl: \"../../etc/shadow\" is not a time zone name"},
      {{"time", "set-zone", "Mars/Olympus_Mons"},
       "ostrelctl: \"Mars/Olympus_Mons\" is not in the zone database (/usr/share/zoneinfo)"},
      {{"time", "set-time", "yesterday"},
       "ostrelctl: \"yesterday\" is not a time (seconds since 1970, or YYYY-MM-DDTHH:MM:SSZ)"},
      {{"time", "set-time", "2040-01-01T00:00:00Z"},
       "ostrelctl: the clock can be set from 1970 to 2038-01-19T03:14:07Z only"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    // No password on standard input: a refusal after asking would say so instead.
    const OstrelctlResult run = runOstrelctl(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.firstLine(), c.line);
  }
  // Only the unit file goes; chrony.conf stays, so a configuration file alone must not count as an
  // installed daemon.
  fs::remove(machine_.path("/lib/systemd/system/chrony.service"));
  const OstrelctlResult run = runOstrelctl({"time", "set-servers", "a.example"});
  EXPECT_EQ(run.firstLine(),
            "ostrelctl: no network-time daemon is installed (chrony, ntpsec, ntp or systemd-timesyncd)");
  EXPECT_EQ(readWholeFile(machine_.path("/etc/chrony/chrony.conf")),
            "# chrony\npool 2.debian.pool.ntp.org iburst\nmakestep 1 3\n");
  // symlink_status looks at the link itself. A plain exists would follow it and report a link to a
  // missing zone as absent, hiding a change that was made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine_.path("/etc/localtime"))));
  EXPECT_FALSE(fs::exists(machine_.path("/var/db/ClockOffset")));
}

}  // namespace
}  // namespace ostrel
