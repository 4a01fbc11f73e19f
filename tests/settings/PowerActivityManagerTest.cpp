// SPDX-License-Identifier: LGPL-2.1-or-later
// The energy settings on a seeded machine: reads from the machine's power state, changes through
// the real writeconfig, and what lands in the files of logind, NUT and systemd under the root.

#include "ostrel/settings/energy/PowerActivityManager.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/linux/MachinePowerManagement.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/Unprivileged.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kAC(platform::kACPowerSource);
const std::string kBattery(platform::kBatteryPowerSource);

// Forwards to the real service and records the active profiles it was handed.
class RecordingPowerManagement : public platform::PowerManagementWrapper {
 public:
  // The base class is built before any member, so it takes the service registered at that moment.
  // Only then does scope_ put this object in its place. In the other order the recorder would
  // forward to itself.
  RecordingPowerManagement()
      : PowerManagementWrapper(*platform::services().powerManagement),
        scope_(&platform::Services::powerManagement, this) {}
  // Recording comes before forwarding, so a call that the real service goes on to refuse is still
  // counted.
  platform::PowerStatus setActivePowerProfiles(const Dictionary& profiles) override {
    handed.push_back(profiles);
    return PowerManagementWrapper::setActivePowerProfiles(profiles);
  }
  std::vector<Dictionary> handed;

 private:
  // Declared after handed, so it is destroyed first, while the list that the override writes to
  // still exists.
  platform::ScopedService<platform::PowerManagement> scope_;
};

// Counts the notifications posted, and forwards them.
class CountingPosts : public platform::DistributedNotificationCenterWrapper {
 public:
  CountingPosts()
      : DistributedNotificationCenterWrapper(*platform::services().distributedNotificationCenter),
        scope_(&platform::Services::distributedNotificationCenter, this) {}
  // Only the name is kept. The run-loop wait in the change-report test ends as soon as this list
  // is no longer empty.
  void post(std::string_view name, const Dictionary* payload, platform::NotificationReach reach) override {
    names.emplace_back(name);
    DistributedNotificationCenterWrapper::post(name, payload, reach);
  }
  std::vector<std::string> names;

 private:
  platform::ScopedService<platform::DistributedNotificationCenter> scope_;
};

// Both arguments are plain ints, so a swapped pair compiles without complaint: system sleep comes
// first, display sleep second. The rating table further down lists them the other way round.
Dictionary timers(int system, int display) {
  return Dictionary{{"System Sleep Timer", system}, {"Display Sleep Timer", display}};
}

class PowerActivityManagerTest : public test::LiaisonFixture {
 protected:
  // An ASSERT in a helper returns from the helper only. If the tool does not start, the test is
  // marked as failed but its body carries on. Tests about the closed gate simply leave this call
  // out.
  void connect() {
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison_->tool().empty()) << "writeconfig did not start";
  }
  // Writes the state file directly, past both the service and the manager. A manager that has
  // already read its profiles keeps the old ones, which is why some tests build a new manager
  // after seeding a second time.
  void seedState(const Dictionary& state) {
    machine_.sandbox().write(platform::native::kPowerStatePath, *serializePropertyList(Value(state)));
  }
  // The machine's state as the files hold it now.
  Dictionary state() const {
    // A missing file, an unreadable one and one whose root is not a dictionary all come back as an
    // empty dictionary. The tests that dereference find() on the result therefore depend on the
    // key having been written.
    const auto value = readPropertyListFile(machine_.path(platform::native::kPowerStatePath));
    return value && value->dictionaryValue() ? *value->dictionaryValue() : Dictionary();
  }
  // The placeholder turns a missing file into an ordinary text mismatch in the failure message.
  std::string file(const std::string& absolute) const {
    return readWholeFile(machine_.path(absolute)).value_or("<none>");
  }
  // Five profiles for the mains source: system sleep 10, 20, 30, 40 and 30 minutes, display 10.
  static Array fiveProfiles() {
    // Indices 2 and 4 hold the same timers, 30 and 10, and this is what lets a test tell the first
    // match from the last. Index 3, with 40, is the only one with its value, so reading 40 proves
    // that index 3 was used.
    Array profiles;
    for (const int system : {10, 20, 30, 40, 30}) profiles.push_back(Dictionary{{kAC, timers(system, 10)}});
    return profiles;
  }
  // Created after the LiaisonFixture base and before the test body runs, so before anything is
  // seeded. That works because the manager reads the state when a getter first needs it, not in
  // init(). Seed before the first getter call.
  std::shared_ptr<PowerActivityManager> manager_ = PowerActivityManager::init();
};

// The number stored for a source is an index into PowerProfiles, and -1 means the custom settings.
// Mains has 3, giving 40; battery has -1, giving 8 and 4 from the custom entry. A source with no
// number falls back to index 0, and a timer that is not found there reads as 0.
TEST_F(PowerActivityManagerTest, ASourceReadsItsActiveProfileOrTheCustomSettings) {
  seedState({{"PowerProfiles", fiveProfiles()},
             {"Custom Profile", Dictionary{{kAC, timers(7, 3)}, {kBattery, timers(8, 4)}}},
             {"ActivePowerProfiles", Dictionary{{kAC, 3}, {kBattery, -1}}}});
  EXPECT_EQ(manager_->systemSleeps(kAC), 40u);
  EXPECT_EQ(manager_->systemSleeps(kBattery), 8u);
  EXPECT_EQ(manager_->displaySleepsFor(kBattery), 4u);
  EXPECT_EQ(manager_->systemSleeps("UPS Power"), 0u) << "missing from the active profiles: profile 0, no UPS entry";
  seedState({{"PowerProfiles", Array{Dictionary{{"UPS Power", timers(11, 2)}}}},
             {"ActivePowerProfiles", Dictionary{{kAC, -1}}}});
  // manager_ has already read the first state, so the new one needs a new manager. The UPS is
  // again missing from the active profiles, but this time profile 0 has an entry for it, so 11 is
  // found. That entry has no disk timer, hence the 0 below.
  const auto fresh = PowerActivityManager::init();
  EXPECT_EQ(fresh->systemSleeps("UPS Power"), 11u);
  EXPECT_EQ(fresh->diskSleeps("UPS Power"), 0u);
}

// Nothing is seeded, so the answers come from the defaults of a machine without a state file. The
// first row separates the two questions: a setting counts as supported when the profile holds it,
// even if the value held is false.
TEST_F(PowerActivityManagerTest, TheDefaultMachineSupportsWhatItsProfilesHold) {
  const struct {
    const char* what;
    bool supported;
    bool value;
    bool (PowerActivityManager::*support)(const std::string&);
    bool (PowerActivityManager::*get)(const std::string&);
  } kCases[] = {
      {"wake on LAN, held as false", true, false, &PowerActivityManager::supportsWakeOnLANFor,
       &PowerActivityManager::wakesOnLANFor},
      {"power button", true, true, &PowerActivityManager::supportsEnablePowerButtonSleepFor,
       &PowerActivityManager::enablePowerButtonSleepFor},
      {"no modem", false, false, &PowerActivityManager::supportsWakeOnRingFor, &PowerActivityManager::wakesOnRingFor},
      {"no firmware restart", false, false, &PowerActivityManager::supportsAutoRestartFor,
       &PowerActivityManager::autoRestartsFor},
      {"dynamic power step", true, true, &PowerActivityManager::supportsDynamicPowerStep,
       &PowerActivityManager::dynamicPowerStepFor},
      {"brightness on mains", false, false, &PowerActivityManager::supportsLowerDisplayBrightnessFor,
       &PowerActivityManager::lowerDisplayBrightnessFor},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The shared_ptr is dereferenced first because .* needs an object on its left; std::shared_ptr
    // has no ->* operator.
    EXPECT_EQ(((*manager_).*c.support)(kAC), c.supported);
    EXPECT_EQ(((*manager_).*c.get)(kAC), c.value);
  }
  // Support is decided for each source: the table above expects the same setting to be unsupported
  // on mains.
  EXPECT_TRUE(manager_->supportsLowerDisplayBrightnessFor(kBattery));
  EXPECT_EQ(manager_->systemSleeps(kAC), 30u);
}

// Profile 0 is 10/10, so changing system sleep to 30 gives 30/10. That equals profiles 2 and 4,
// and the higher index must win. The setter stores the result as the custom settings through the
// helper, then hands the matching index to the power service in this process, where the recorder
// sees it.
TEST_F(PowerActivityManagerTest, SettingsEqualToSeveralProfilesSelectTheLast) {
  seedState({{"PowerProfiles", fiveProfiles()}, {"ActivePowerProfiles", Dictionary{{kAC, 0}}}});
  connect();
  RecordingPowerManagement power;
  LogCapture log;
  manager_->setMinutesUntilSystemSleeps_for(30, kAC);
  EXPECT_THAT(log.lines(), IsEmpty());
  ASSERT_EQ(power.handed.size(), 1u);
  EXPECT_EQ(power.handed[0], (Dictionary{{kAC, 4}}));
  const Dictionary after = state();
  EXPECT_EQ(*after.find("ActivePowerProfiles"), Value(Dictionary{{kAC, 4}}));
  // The seed had no custom settings, so the display value of 10 can only have been copied from
  // profile 0, the one active before the change.
  EXPECT_EQ(*after.find("Custom Profile"), Value(Dictionary{{kAC, timers(30, 10)}})) << "written by the helper";
  EXPECT_EQ(manager_->systemSleeps(kAC), 30u);
  EXPECT_EQ(*manager_->_activePowerProfiles(), (Dictionary{{kAC, 4}})) << "reloaded after the change";
}

// Profile 1 is already 20/10, so setting 20 changes no timer. The custom entry for mains is still
// overwritten, from 1/1 to 20/10, while the battery's entry must survive. The matching index is 1,
// the one already active, so the service is not called.
TEST_F(PowerActivityManagerTest, TheSameValueCopiesTheProfileIntoTheCustomSettingsAndKeepsTheIndex) {
  seedState({{"PowerProfiles", fiveProfiles()},
             {"Custom Profile", Dictionary{{kAC, timers(1, 1)}, {kBattery, timers(2, 2)}}},
             {"ActivePowerProfiles", Dictionary{{kAC, 1}, {kBattery, -1}}}});
  connect();
  RecordingPowerManagement power;
  manager_->setMinutesUntilSystemSleeps_for(20, kAC);
  EXPECT_THAT(power.handed, IsEmpty());
  EXPECT_EQ(*state().find("Custom Profile"), Value(Dictionary{{kAC, timers(20, 10)}, {kBattery, timers(2, 2)}}));
  EXPECT_EQ(*state().find("ActivePowerProfiles"), Value(Dictionary{{kAC, 1}, {kBattery, -1}}));

  // A custom source that no longer equals any profile stays custom: nothing is handed over.
  manager_->setMinutesUntilDisplaySleeps_for(9, kBattery);
  // The battery now has 2/9. The seeded profiles have entries for mains only, so none can match
  // and the index stays at -1.
  EXPECT_THAT(power.handed, IsEmpty());
  EXPECT_EQ(*state().find("Custom Profile"), Value(Dictionary{{kAC, timers(20, 10)}, {kBattery, timers(2, 9)}}));
  EXPECT_EQ(manager_->displaySleepsFor(kBattery), 9u);
}

// connect() is not called, so whatever needs the helper does nothing: the custom settings stay at
// 1/1 and no watchdog job appears. The choice of profile does not pass through the helper. 30/10
// still matches index 4, and that index is stored by the service in this process.
TEST_F(PowerActivityManagerTest, AClosedGateWritesNoCustomSettingsButStillPicksTheProfile) {
  seedState({{"PowerProfiles", fiveProfiles()},
             {"Custom Profile", Dictionary{{kAC, timers(1, 1)}}},
             {"ActivePowerProfiles", Dictionary{{kAC, 0}}}});
  RecordingPowerManagement power;
  LogCapture log;
  manager_->setMinutesUntilSystemSleeps_for(30, kAC);
  manager_->setUPSShutdownEnabled_forKey(true, "UPSShutdownAtLevel");
  manager_->setRestartsOnHang(true);
  // The event is well formed, one minute past 00:59 on Mondays, so the result reports the missing
  // privilege and not a bad argument.
  EXPECT_EQ(manager_->scheduleRepeatingPowerEvent(Dictionary{{"wake", Dictionary{{"time", 60}, {"weekdays", 1}}}}),
            platform::kPowerNotPrivileged);
  EXPECT_EQ(manager_->cancelAllRepeatingPowerEvents(), platform::kPowerNotPrivileged);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_EQ(*state().find("Custom Profile"), Value(Dictionary{{kAC, timers(1, 1)}}));
  EXPECT_EQ(*state().find("ActivePowerProfiles"), Value(Dictionary{{kAC, 4}}));
  EXPECT_EQ(power.handed.size(), 1u);
  EXPECT_FALSE(fs::exists(machine_.path("/System/Library/KelpDaemons/com.corvel.watchdogtimerd.plist")));
}

// The seeded file mixes a comment, a foreign key and a key that the settings own. The foreign key
// and the comment must survive, while IdleAction=lock is replaced. HandlePowerKey=suspend appears
// although only the timer was set, because the power button setting is on by default.
TEST_F(PowerActivityManagerTest, TheMainsSleepTimerAndPowerButtonLandInLogindsDropIn) {
  machine_.sandbox().write(platform::native::kLogindDropIn,
                           "# the administrator's\n[Login]\nKillUserProcesses=no\nIdleAction=lock\n");
  connect();
  manager_->setMinutesUntilSystemSleeps_for(45, kAC);
  EXPECT_EQ(file(platform::native::kLogindDropIn),
            "# the administrator's\n[Login]\nIdleAction=suspend\nIdleActionSec=45min\nHandlePowerKey=suspend\n"
            "KillUserProcesses=no\n");
  // Zero minutes means never: the action becomes ignore and the IdleActionSec line disappears
  // instead of being written as 0.
  manager_->setMinutesUntilSystemSleeps_for(0, kAC);
  manager_->setEnablePowerButtonSleep_for(false, kAC);
  EXPECT_EQ(file(platform::native::kLogindDropIn),
            "# the administrator's\n[Login]\nIdleAction=ignore\nHandlePowerKey=poweroff\nKillUserProcesses=no\n");
  // logind has one idle action: the battery's timer stays in the machine's state only.
  manager_->setMinutesUntilSystemSleeps_for(5, kBattery);
  EXPECT_EQ(manager_->systemSleeps(kBattery), 5u);
  EXPECT_THAT(file(platform::native::kLogindDropIn), ::testing::HasSubstr("IdleAction=ignore\n"));
}

// There are two different refusals. Index 99 fails with the general message, while a valid index
// from a process without privileges gets the message about permissions.
TEST_F(PowerActivityManagerTest, ActiveProfilesTheServiceRefusesAreLogged) {
  LogCapture log;
  manager_->setActivePowerProfiles(Dictionary{{kAC, 99}});
  EXPECT_THAT(log.lines(), ElementsAre("Error setting active power profile"));
  // The lambda runs in a process that has given up its privileges, so it needs a manager and a log
  // capture of its own. What it logged travels back as the returned string.
  const test::UnprivilegedRun run = test::runUnprivileged([] {
    const auto manager = PowerActivityManager::init();
    LogCapture childLog;
    manager->setActivePowerProfiles(Dictionary{{kAC, 1}});
    std::string lines;
    for (const auto& line : childLog.lines()) lines += line + "\n";
    return lines;
  });
  // Checked before the report, since the text means nothing unless the child really dropped its
  // privileges and exited normally.
  EXPECT_TRUE(run.dropped && run.exited) << run.problems();
  EXPECT_EQ(run.report, "You do not have permissions to set the active power profile\n");
  EXPECT_FALSE(fs::exists(machine_.path(platform::native::kPowerStatePath)));
  manager_->write();
  // The capture has been running since the start of the test, so the first line is expected again.
  // Calling write() adds its notice and nothing else.
  EXPECT_THAT(log.lines(),
              ElementsAre("Error setting active power profile", "[PowerManagerConfig write] is deprecated!"));
}

// The battery has an active profile in the state but is not present on the machine, so it must
// stay out of the result. Presence is taken from the power_supply entries in sysfs, not from the
// stored settings.
TEST_F(PowerActivityManagerTest, TheActivityProfileHoldsThePresentSourcesOnly) {
  const Dictionary custom{{kAC, timers(7, 3)}};
  seedState({{"PowerProfiles", fiveProfiles()},
             {"Custom Profile", custom},
             {"ActivePowerProfiles", Dictionary{{kAC, -1}, {kBattery, 2}}}});
  EXPECT_THAT(manager_->activityProfile(), IsEmpty()) << "no power-source information at all";
  machine_.sandbox().write("/sys/class/power_supply/AC/type", "Mains\n");
  machine_.sandbox().write("/sys/class/power_supply/hidpp_battery_0/type", "Battery\n");
  // A scope of Device marks a battery that powers a peripheral. Linux reports those in the same
  // directory as the machine's own battery.
  machine_.sandbox().write("/sys/class/power_supply/hidpp_battery_0/scope", "Device\n");
  EXPECT_TRUE(manager_->hasPowerSource(kAC));
  EXPECT_FALSE(manager_->hasBattery()) << "a mouse's battery";
  EXPECT_FALSE(manager_->hasUPS());
  EXPECT_EQ(manager_->activityProfile(), (Dictionary{{kAC, timers(7, 3)}}));
  // The active profiles are read afresh each time; the profiles stay cached.
  seedState({{"PowerProfiles", Array{}}, {"Custom Profile", custom}, {"ActivePowerProfiles", Dictionary{{kAC, 3}}}});
  // The file's profile list is now empty, so 40 can only come from the cached list, while index 3
  // can only come from the new file.
  EXPECT_EQ(manager_->activityProfile(), (Dictionary{{kAC, timers(40, 10)}}));
}

// The expected values give system sleep twice the weight of display sleep: (display + 2 * system)
// / 540, where a timer of 0 counts as 180. For 10 and 0 this is (10 + 360) / 540, about 0.685; for
// 30 and 60 it is 150 / 540, about 0.278.
TEST_F(PowerActivityManagerTest, RatingsCountANeverTimerAs180Minutes) {
  const struct {
    int display;
    int system;
    float rating;
  } kCases[] = {
      {0, 0, 1.0F}, {180, 180, 1.0F}, {10, 0, 10.0F / 540 + 360.0F / 540}, {30, 60, 30.0F / 540 + 120.0F / 540}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.display) + "/" + std::to_string(c.system));
    // The same timers are stored as profile 0 and as the custom settings, so indices 0 and -1 must
    // give the same rating. Each case builds its own manager, because one that had read the
    // previous case would answer from its cache.
    seedState({{"PowerProfiles", Array{Dictionary{{kAC, timers(c.system, c.display)}}}},
               {"Custom Profile", Dictionary{{kAC, timers(c.system, c.display)}}}});
    const auto manager = PowerActivityManager::init();
    EXPECT_FLOAT_EQ(manager->ratingForPowerProfile_powerSource(0, kAC), c.rating);
    EXPECT_FLOAT_EQ(manager->ratingForPowerProfile_powerSource(-1, kAC), c.rating);
  }
  // An unknown source has no timers. They count as never, which gives the full rating.
  EXPECT_FLOAT_EQ(PowerActivityManager::init()->ratingForPowerProfile_powerSource(0, "No Such Power"), 1.0F);
}

// Values are clamped on the way in and the clamped value is stored. Nothing is stored until a UPS
// is configured, even with the helper connected.
TEST_F(PowerActivityManagerTest, UPSThresholdsAreClampedAndReachNUT) {
  EXPECT_FALSE(manager_->upsActivityProfile().has_value());
  EXPECT_FALSE(manager_->upsSupportsShutdownKey("UPSShutdownAtLevel"));
  connect();
  manager_->setUPSShutdownValue_forKey(30, "UPSShutdownAtLevel");
  EXPECT_FALSE(fs::exists(machine_.path(platform::native::kPowerStatePath))) << "no UPS: nothing written";

  machine_.sandbox().write("/etc/nut/upsmon.conf", "# the monitor\nMONITOR eaton@localhost 1 upsmon secret primary\n");
  machine_.sandbox().write("/etc/nut/ups.conf", "maxretry = 3\n[eaton]\n\tdriver = usbhid-ups\n\tport = auto\n");
  ASSERT_TRUE(manager_->hasUPS());
  // The limits differ by key. A percentage above 100 becomes 100, and minutes left must be at
  // least 1, but the minutes in UPSShutdownAfterMinutes may be 0. Row order matters: the last
  // values stored, 100 percent and 4 minutes, are the ones expected in ups.conf below.
  const struct {
    const char* key;
    std::uint32_t value;
    std::uint32_t written;
    std::vector<std::string> lines;
  } kCases[] = {
      {"UPSShutdownAtLevel",
       101,
       100,
       {"Attempt was made to set shutdown percentage to value greater than 100 - setting to 100"}},
      {"UPSShutdownAtLevel", 100, 100, {}},
      {"UPSShutdownAtMinutesLeft",
       0,
       1,
       {"Attempt was made to set 'shutdown at minutes left' to value less than or equal to 0 - setting to 1"}},
      {"UPSShutdownAfterMinutes", 0, 0, {}},
      {"UPSShutdownAtMinutesLeft", 4, 4, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.value));
    LogCapture log;
    manager_->setUPSShutdownValue_forKey(c.value, c.key);
    EXPECT_EQ(log.lines(), c.lines);
    EXPECT_EQ(manager_->upsShutdownValueForKey(c.key), c.written);
    // Storing a value does not switch its threshold on; that is a separate call.
    EXPECT_FALSE(manager_->upsShutdownEnabledForKey(c.key));
  }
  manager_->setUPSShutdownEnabled_forKey(true, "UPSShutdownAtLevel");
  manager_->setUPSShutdownEnabled_forKey(true, "UPSShutdownAtMinutesLeft");
  manager_->setUPSShutdownEnabled_forKey(true, "NoSuchThreshold");
  EXPECT_TRUE(manager_->upsShutdownEnabledForKey("UPSShutdownAtLevel"));
  EXPECT_FALSE(manager_->upsSupportsShutdownKey("NoSuchThreshold"));
  // NUT takes the remaining runtime in seconds, so 4 minutes become 240. The lines go directly
  // under the section header, and ignorelb makes the driver go by these limits instead of the
  // UPS's own low-battery signal.
  EXPECT_EQ(file("/etc/nut/ups.conf"),
            "maxretry = 3\n[eaton]\n\toverride.battery.charge.low = 100\n\toverride.battery.runtime.low = 240\n"
            "\tignorelb\n\tdriver = usbhid-ups\n\tport = auto\n");
  manager_->setUPSShutdownEnabled_forKey(false, "UPSShutdownAtLevel");
  manager_->setUPSShutdownEnabled_forKey(false, "UPSShutdownAtMinutesLeft");
  // Switching both thresholds off removes every added line, ignorelb included, and leaves the file
  // exactly as it was seeded.
  EXPECT_EQ(file("/etc/nut/ups.conf"), "maxretry = 3\n[eaton]\n\tdriver = usbhid-ups\n\tport = auto\n");
}

// Two independent questions are asked here. Support depends on a watchdog device in sysfs; being
// on depends on the job description, where a missing file means off and a missing Disabled key
// means on.
TEST_F(PowerActivityManagerTest, TheWatchdogJobFollowsItsDescriptionAndTheServiceManager) {
  const std::string job = "/System/Library/KelpDaemons/com.corvel.watchdogtimerd.plist";
  EXPECT_FALSE(manager_->restartsOnHang()) << "no job description";
  EXPECT_FALSE(manager_->supportsRestartOnHang());
  fs::create_directories(machine_.path("/sys/class/watchdog/watchdog0"));
  EXPECT_TRUE(manager_->supportsRestartOnHang());
  machine_.sandbox().write(job, *serializePropertyList(Value(Dictionary{{"Label", "com.corvel.watchdogtimerd"}})));
  EXPECT_TRUE(manager_->restartsOnHang()) << "no Disabled key";
  machine_.sandbox().write(job, *serializePropertyList(Value(Dictionary{{"Disabled", 1}})));
  EXPECT_FALSE(manager_->restartsOnHang()) << "a number counts for its boolean meaning";
  // Removed so that the helper has to create the description itself. The comparison at the end
  // covers the whole dictionary and would show anything left over from the seeds.
  fs::remove(machine_.path(job));

  connect();
  manager_->setRestartsOnHang(true);
  EXPECT_TRUE(manager_->restartsOnHang());
  EXPECT_EQ(file(platform::native::kWatchdogDropIn), "[Manager]\nRuntimeWatchdogSec=30s\n");
  manager_->setRestartsOnHang(false);
  EXPECT_FALSE(manager_->restartsOnHang());
  EXPECT_EQ(file(platform::native::kWatchdogDropIn), "[Manager]\nRuntimeWatchdogSec=off\n");
  const auto description = readPropertyListFile(machine_.path(job));
  ASSERT_TRUE(description && description->dictionaryValue());
  EXPECT_EQ(*description->dictionaryValue(), (Dictionary{{"Label", "com.corvel.watchdogtimerd"}, {"Disabled", true}}));
}

// Time counts minutes from midnight, so 450 is 07:30 and 1410 is 23:30. Weekdays is a bit mask
// with Monday as 1: 31 = 1+2+4+8+16 is Monday to Friday, and 96 = 32+64 is Saturday and Sunday.
TEST_F(PowerActivityManagerTest, RepeatingEventsBecomeSystemdTimers) {
  connect();
  const Dictionary wake{{"time", 450}, {"weekdays", 31}};
  const Dictionary shutdown{{"time", 1410}, {"weekdays", 96}};
  EXPECT_EQ(manager_->scheduleRepeatingPowerEvent(Dictionary{{"wake", wake}, {"shutdown", shutdown}}),
            platform::kPowerNoError);
  EXPECT_EQ(manager_->repeatingPowerEvents(), (Dictionary{{"wake", wake}, {"shutdown", shutdown}}));
  EXPECT_THAT(
      file("/etc/systemd/system/ostrel-power-wake.timer"),
      ::testing::AllOf(::testing::HasSubstr("\nOnCalendar=Mon,Tue,Wed,Thu,Fri *-*-* 07:30:00\nWakeSystem=true\n"),
                       ::testing::HasSubstr("\nWantedBy=timers.target\n")));
  EXPECT_THAT(file("/etc/systemd/system/ostrel-power-shutdown.timer"),
              ::testing::AllOf(::testing::HasSubstr("\nOnCalendar=Sat,Sun *-*-* 23:30:00\n"),
                               ::testing::Not(::testing::HasSubstr("WakeSystem"))));
  EXPECT_THAT(file("/etc/systemd/system/ostrel-power-shutdown.service"),
              ::testing::HasSubstr("\nExecStart=/usr/bin/systemctl poweroff\n"));
  const std::string link = machine_.path("/etc/systemd/system/timers.target.wants/ostrel-power-wake.timer");
  ASSERT_TRUE(fs::is_symlink(link));
  // The link holds the path as the machine itself sees it, without the sandbox root in front.
  EXPECT_EQ(fs::read_symlink(link), "/etc/systemd/system/ostrel-power-wake.timer");

  // Each entry breaks one rule. The last minute of a day is 1439, so 1440 is the first value out
  // of range.
  const struct {
    const char* what;
    Dictionary event;
  } kRefused[] = {
      {"no event", {}},
      {"an unknown kind", {{"hibernate", wake}}},
      {"a time past midnight", {{"wake", Dictionary{{"time", 1440}, {"weekdays", 1}}}}},
      {"no weekday", {{"wake", Dictionary{{"time", 0}, {"weekdays", 0}}}}},
      {"a key too many", {{"wake", Dictionary{{"time", 0}, {"weekdays", 1}, {"year", 2030}}}}},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(manager_->scheduleRepeatingPowerEvent(c.event), platform::kPowerBadArgument);
  }
  // The refused requests must leave the earlier schedule untouched.
  EXPECT_EQ(manager_->repeatingPowerEvents(), (Dictionary{{"wake", wake}, {"shutdown", shutdown}}));

  EXPECT_EQ(manager_->cancelAllRepeatingPowerEvents(), platform::kPowerNoError);
  EXPECT_EQ(manager_->repeatingPowerEvents(), Dictionary());
  // symlink_status looks at the link itself. A plain exists() would follow it to a path outside
  // the sandbox and could report false while the link was still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(machine_.path("/etc/systemd/system/ostrel-power-wake.timer")));
  EXPECT_FALSE(fs::exists(machine_.path("/etc/systemd/system/ostrel-power-shutdown.service")));
}

// Both getters are called first so that there is something cached to drop. The change is then made
// behind the manager's back, and the old value of 10 must hold until the run loop delivers the
// report.
TEST_F(PowerActivityManagerTest, AChangeReportDropsTheCachesAndIsPosted) {
  CountingPosts posts;
  const auto manager = PowerActivityManager::init();
  EXPECT_EQ(manager->displaySleepsFor(kAC), 10u);
  ASSERT_EQ(manager->upsActivityProfile(), std::nullopt);
  // Another process (here the service itself, in this one) changes the machine's state.
  platform::PowerManagement& power = *platform::services().powerManagement;
  ASSERT_EQ(power.writePowerPreferences(Dictionary{{kAC, timers(60, 25)}}), platform::kPowerNoError);
  // Index -1 selects the custom settings, so the 60/25 written just above become the ones in
  // force.
  ASSERT_EQ(power.setActivePowerProfiles(Dictionary{{kAC, -1}}), platform::kPowerNoError);
  EXPECT_EQ(manager->displaySleepsFor(kAC), 10u) << "cached until the report is served";
  // The wait ends at the first post and gives up after ten seconds. The new values are read only
  // afterwards, since the old ones stay cached until the report is served.
  EXPECT_TRUE(platform::services().runLoop->runUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                                     [&] { return !posts.names.empty(); }));
  EXPECT_EQ(posts.names.front(), kPowerManagerConfigUpdatedNotification);
  EXPECT_EQ(manager->displaySleepsFor(kAC), 25u);
  EXPECT_EQ(manager->systemSleeps(kAC), 60u);
}

}  // namespace
}  // namespace ostrel
