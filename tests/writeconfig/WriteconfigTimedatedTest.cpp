// SPDX-License-Identifier: LGPL-2.1-or-later
// The clock and the zone on the root "/" through the time-and-date service. The machine's
// timedated is never called: a stand-in (labelled as such below) owns its bus name on a private
// bus and records every call. writeconfig's handlers run in process on "/" only inside this test
// process's own mount namespace, whose /etc is a sandbox folder, and never reach the kernel's
// clock: the stand-in answers every time request.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/TimedatedClient.h"
#include "ostrel/settings/time/NetworkTimeClient.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/StandInService.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::platform::native {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// A STAND-IN for timedated (the real one must not run on a build machine): it owns
// org.freedesktop.timedate1 on a private bus, answers SetTime, SetTimezone and SetNTP at
// /org/freedesktop/timedate1 and records each call with its signature and arguments ("SetTime xbb
// 5000000 false false").
class StandInTimedated : public test::StandInService {
 public:
  explicit StandInTimedated(const std::string& address)
      : StandInService(
            address, {"org.freedesktop.timedate1", "/org/freedesktop/timedate1", "org.freedesktop.timedate1", true}) {}
};

TEST(WriteconfigTimedatedTest, CallsCarryTheTimeInMicrosecondsAndNeverAskInteractively) {
  test::PrivateBus buses;
  TimedatedClient client([&] { return test::busAt(buses.sessionAddress()); });
  std::string problem;
  // No one owns the name yet (and the private bus cannot activate it).
  EXPECT_EQ(client.setTimezone("Europe/Paris", &problem), TimeDateResult::NotRunning);
  EXPECT_TRUE(problem.starts_with("SetTimezone: org.freedesktop.DBus.Error.ServiceUnknown")) << problem;
  EXPECT_EQ(TimedatedClient([] { return BusPtr(); }).setTime(Date(std::chrono::seconds(1)), &problem),
            TimeDateResult::NotRunning);
  EXPECT_EQ(problem, "no connection to the system bus");

  StandInTimedated timedated(buses.sessionAddress());
  ASSERT_TRUE(timedated.serving());
  problem.clear();
  EXPECT_EQ(client.setTime(Date(std::chrono::seconds(2'000'000'000)), &problem), TimeDateResult::Done);
  EXPECT_EQ(client.setTimezone("America/Argentina/Buenos_Aires", &problem), TimeDateResult::Done);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(timedated.take(),
            (Calls{"SetTime xbb 2000000000000000 false false", "SetTimezone sb America/Argentina/Buenos_Aires false"}));

  timedated.refuse("SetTime", "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
  EXPECT_EQ(client.setTime(Date(std::chrono::seconds(5)), &problem), TimeDateResult::Refused);
  EXPECT_EQ(problem, "SetTime: org.freedesktop.DBus.Error.InteractiveAuthorizationRequired: refused by the stand-in");
  EXPECT_EQ(timedated.take(), (Calls{"SetTime xbb 5000000 false false"}));
}

TEST(WriteconfigTimedatedTest, OnTheRootTheHelperGoesThroughTheServiceWhenItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  test::PrivateBus buses;
  StandInTimedated timedated(buses.sessionAddress());
  ASSERT_TRUE(timedated.serving());
  TimedatedClient client([&] { return test::busAt(buses.sessionAddress()); });
  ScopedService<TimeDateService> scope(&Services::timeDate, &client);
  test::SandboxRoot sandbox;
  sandbox.write("/etc/.sandbox", "");

  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(sandbox.path("/etc").c_str(), "/etc", nullptr, MS_BIND, nullptr), 0);
  // Nothing below may reach the machine's own /etc: it must be the sandbox's now.
  ASSERT_TRUE(fs::exists("/etc/.sandbox"));
  ::unsetenv("OSTREL_ROOT");
  ASSERT_EQ(systemRoot(), "/");

  writeconfig::WriteConfigTool tool(nullptr);
  LogCapture log;
  tool.setTimeZone(Value("Asia/Tokyo"));
  tool.setTime(2'000'000'000);
  EXPECT_EQ(timedated.take(), (Calls{"SetTimezone sb Asia/Tokyo false", "SetTime xbb 2000000000000000 false false"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/localtime"))) << "timedated writes the files itself";
  EXPECT_FALSE(fs::exists("/etc/timezone"));

  // Refusals are logged and nothing else is done.
  timedated.refuse("SetTimezone", "org.freedesktop.DBus.Error.AccessDenied");
  timedated.refuse("SetTime", "org.freedesktop.timedate1.AutomaticTimeSyncEnabled");
  tool.setTimeZone(Value("Asia/Tokyo"));
  tool.setTime(2'000'000'000);
  EXPECT_FALSE(fs::exists(fs::symlink_status("/etc/localtime")));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "writeconfig: setTimeZone: the time-and-date service refused: SetTimezone: "
                             "org.freedesktop.DBus.Error.AccessDenied: refused by the stand-in",
                             "writeconfig: setTime: the time-and-date service refused: SetTime: "
                             "org.freedesktop.timedate1.AutomaticTimeSyncEnabled: refused by the stand-in",
                         }));

  // No service answers: the zone is written as the service would have left it.
  TimedatedClient gone([] { return BusPtr(); });
  ScopedService<TimeDateService> none(&Services::timeDate, &gone);
  log.clear();
  tool.setTimeZone(Value("Europe/Paris"));
  EXPECT_EQ(fs::read_symlink("/etc/localtime"), "../usr/share/zoneinfo/Europe/Paris");
  EXPECT_TRUE(fs::exists(sandbox.path("/etc/timezone")));
  EXPECT_TRUE(log.lines().empty());
}

// A FAKE service manager (on "/" the real one would switch the build machine's own units): records
// each switch as "label on|off" and reports success.
class RecordingFakeServiceManager final : public ServiceManager {
 public:
  RecordingFakeServiceManager() : scope_(&Services::serviceManager, this) {}
  std::vector<ServiceLabel> serviceLabels() override { return {}; }
  ServiceStatus unitForLabel(const std::string&, std::string*) override { return kServiceUnitNotFound; }
  ServiceStatus setServiceEnabled(const std::string& label, bool enabled, const Authorization*) override {
    switched.push_back(label + (enabled ? " on" : " off"));
    return kServiceNoError;
  }
  bool isServiceEnabled(const std::string&) override { return false; }
  std::vector<std::string> switched;

 private:
  ScopedService<ServiceManager> scope_;
};

TEST(WriteconfigTimedatedTest, OnTheRootNetworkTimeIsSwitchedThroughTheServiceWhenItCan) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root authorization is made for a root process";
  test::PrivateBus buses;
  StandInTimedated timedated(buses.sessionAddress());
  ASSERT_TRUE(timedated.serving());
  TimedatedClient client([&] { return test::busAt(buses.sessionAddress()); });
  ScopedService<TimeDateService> scope(&Services::timeDate, &client);
  RecordingFakeServiceManager manager;
  // The liaison's connection is registered on a seeded machine (the root "/" has no /run/ostrel on
  // a build machine); it holds the authorization while its tool starts, whatever the root is after.
  test::SeededMachine machine;
  std::shared_ptr<Authorization> authorization;
  ASSERT_EQ(services().authorization->createAuthorization(std::nullopt, nullptr, {"system.preferences"},
                                                          kAuthorizationFlagDefaults, &authorization),
            errAuthorizationSuccess);
  // A tool that never calls back: the liaison holds the authorization while it is starting.
  test::StandInTool sleeper("exec sleep 600");
  const auto liaison = frame::ToolLiaison::sharedToolLiaison();
  liaison->connectUsingAuthorization(authorization);
  ASSERT_TRUE(liaison->authorization()) << liaison->startFailure();
  ::unsetenv("OSTREL_ROOT");
  ASSERT_EQ(systemRoot(), "/");
  NetworkTimeClient& ntp = *NetworkTimeClient::sharedNetworkTimeClient();

  ntp.start();
  ntp.stop();
  EXPECT_EQ(timedated.take(), (Calls{"SetNTP bb true false", "SetNTP bb false false"}));
  EXPECT_TRUE(manager.switched.empty());

  // A service that cannot switch: the label's unit is switched instead.
  timedated.refuse("SetNTP", "org.freedesktop.timedate1.NoNTPSupport");
  ntp.start();
  EXPECT_EQ(timedated.take(), (Calls{"SetNTP bb true false"}));
  EXPECT_EQ(manager.switched, (std::vector<std::string>{"org.ntp.ntpd on"}));
  TimedatedClient gone([] { return BusPtr(); });
  ScopedService<TimeDateService> none(&Services::timeDate, &gone);
  ntp.stop();
  EXPECT_EQ(manager.switched, (std::vector<std::string>{"org.ntp.ntpd on", "org.ntp.ntpd off"}));
  liaison->disconnectNow();
}

}  // namespace
}  // namespace ostrel::platform::native
