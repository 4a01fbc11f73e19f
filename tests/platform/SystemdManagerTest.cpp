// SPDX-License-Identifier: LGPL-2.1-or-later
// Switches that the running service manager follows. PID 1's manager is never called: a stand-in
// (labelled as such below) owns the manager's bus name on a private bus and records every call,
// and the root "/" is made, in this test process's own mount namespace, of the sandbox's unit
// folders and /run.

#include <sched.h>
#include <sys/mount.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/SystemdManager.h"
#include "ostrel/platform/linux/SystemdServices.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/StandInService.h"

namespace ostrel::platform::native {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// A STAND-IN for systemd's manager object (the real one cannot be called on a build machine): it
// owns org.freedesktop.systemd1 on a private bus, answers Reload, StartUnit and StopUnit at
// /org/freedesktop/systemd1 and records each call as "member argument...".
class StandInManager : public test::StandInService {
 public:
  explicit StandInManager(const std::string& address)
      : StandInService(address,
                       {"org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager"},
                       [](sd_bus_message* message, const std::string& member) -> std::optional<int> {
                         if (member == "Reload") return std::nullopt;
                         return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
                       }) {}
};

TEST(SystemdManagerTest, AFollowedSwitchReloadsThenStartsOrStopsTheUnit) {
  test::PrivateBus buses;
  StandInManager manager(buses.sessionAddress());
  ASSERT_TRUE(manager.serving());
  const BusPtr bus = test::busAt(buses.sessionAddress());
  ASSERT_TRUE(bus);
  const struct {
    const char* what;
    bool enabled;
    std::map<std::string, std::string> refusals;
    ServiceStatus status;
    Calls calls;
    std::string problem;
  } kCases[] = {
      {"on", true, {}, kServiceNoError, {"Reload", "StartUnit ssh.service replace"}, ""},
      {"off", false, {}, kServiceNoError, {"Reload", "StopUnit ssh.service replace"}, ""},
      {"a start refused for want of rights",
       true,
       {{"StartUnit", "org.freedesktop.DBus.Error.AccessDenied"}},
       kServicePermissionDenied,
       {"Reload", "StartUnit ssh.service replace"},
       "StartUnit: org.freedesktop.DBus.Error.AccessDenied: refused by the stand-in"},
      {"a reload that needs an interactive authorization: nothing more is asked",
       false,
       {{"Reload", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"}},
       kServicePermissionDenied,
       {"Reload"},
       "Reload: org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: refused by the stand-in"},
      {"a unit the manager does not know",
       false,
       {{"StopUnit", "org.freedesktop.systemd1.NoSuchUnit"}},
       kServiceFailed,
       {"Reload", "StopUnit ssh.service replace"},
       "StopUnit: org.freedesktop.systemd1.NoSuchUnit: refused by the stand-in"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    for (const auto& [member, error] : c.refusals) manager.refuse(member, error);
    std::string problem;
    EXPECT_EQ(followSwitch(bus.get(), "ssh.service", c.enabled, &problem), c.status);
    EXPECT_EQ(manager.take(), c.calls);
    EXPECT_EQ(problem, c.problem);
    for (const auto& [member, error] : c.refusals) manager.refuse(member, "");
  }
  std::string problem;
  EXPECT_EQ(followSwitch(nullptr, "ssh.service", true, &problem), kServiceFailed);
  EXPECT_EQ(problem, "no connection to the service manager");
}

// The folders of "/" this test puts the sandbox's in place of, in its own mount namespace.
constexpr const char* kBoundFolders[] = {"/etc/systemd/system", "/lib/systemd/system", "/run"};

TEST(SystemdManagerTest, OnTheRootWithSystemdRunningTheManagerFollowsTheLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  test::PrivateBus buses;
  StandInManager manager(buses.sessionAddress());
  ASSERT_TRUE(manager.serving());
  test::SandboxRoot sandbox;
  const std::string unitText = "[Install]\nWantedBy=multi-user.target\n# the sandbox's\n";
  sandbox.write("/lib/systemd/system/ssh.service", unitText);
  sandbox.write("/etc/systemd/system/.sandbox", "");
  sandbox.write("/run/.sandbox", "");
  std::shared_ptr<Authorization> authorization;
  ASSERT_EQ(services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                          kAuthorizationFlagDefaults, &authorization),
            errAuthorizationSuccess);
  int opened = 0;
  SystemdServices switches([&] {
    ++opened;
    return test::busAt(buses.sessionAddress());
  });
  const std::string link = sandbox.path("/etc/systemd/system/multi-user.target.wants/ssh.service");

  // An embedded machine has no running manager of its own.
  ASSERT_EQ(switches.setServiceEnabled("ssh", true, authorization.get()), kServiceNoError);
  ASSERT_EQ(switches.setServiceEnabled("ssh", false, authorization.get()), kServiceNoError);
  EXPECT_EQ(opened, 0);

  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  for (const char* folder : kBoundFolders) {
    ASSERT_EQ(::mount(sandbox.path(folder).c_str(), folder, nullptr, MS_BIND, nullptr), 0) << folder;
  }
  // Nothing below may reach the machine's own folders: each must be the sandbox's now.
  ASSERT_TRUE(fs::exists("/etc/systemd/system/.sandbox"));
  ASSERT_TRUE(fs::exists("/run/.sandbox"));
  std::ostringstream unit;
  unit << std::ifstream("/lib/systemd/system/ssh.service").rdbuf();
  ASSERT_EQ(unit.str(), unitText);
  ::unsetenv("OSTREL_ROOT");

  // PID 1 is not systemd (no /run/systemd/system): the links change, no manager is asked.
  EXPECT_EQ(switches.setServiceEnabled("ssh", true, authorization.get()), kServiceNoError);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(manager.take(), Calls{});

  fs::create_directories("/run/systemd/system");
  EXPECT_EQ(switches.setServiceEnabled("ssh", false, authorization.get()), kServiceNoError);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(manager.take(), (Calls{"Reload", "StopUnit ssh.service replace"}));
  EXPECT_EQ(switches.setServiceEnabled("ssh", true, authorization.get()), kServiceNoError);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(manager.take(), (Calls{"Reload", "StartUnit ssh.service replace"}));

  // A manager that refuses: the links stay as asked, the refusal is the result and is logged.
  manager.refuse("StopUnit", "org.freedesktop.DBus.Error.AccessDenied");
  LogCapture log;
  EXPECT_EQ(switches.setServiceEnabled("ssh", false, authorization.get()), kServicePermissionDenied);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(manager.take(), (Calls{"Reload", "StopUnit ssh.service replace"}));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"SystemdServices: the running service manager did not stop ssh.service: StopUnit: "
                                     "org.freedesktop.DBus.Error.AccessDenied: refused by the stand-in"});
  // A label that leads to no unit asks nothing.
  EXPECT_EQ(switches.setServiceEnabled("org.apache.httpd", true, authorization.get()), kServiceUnitNotFound);
  EXPECT_EQ(manager.take(), Calls{});
  EXPECT_EQ(opened, 3);
}

}  // namespace
}  // namespace ostrel::platform::native
