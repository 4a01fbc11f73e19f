// SPDX-License-Identifier: LGPL-2.1-or-later
// The Linux power-management service's parts: the edits of logind's and NUT's files, the power
// daemons of "/" (never the real ones: a stand-in, labelled as such below, owns their names on a
// private bus and records every call) and the next occurrence of a repeating event.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/linux/MachinePowerManagement.h"
#include "ostrel/platform/linux/PowerBus.h"
#include "ostrel/platform/linux/PowerConfigFiles.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/SandboxRoot.h"

namespace ostrel::platform::native {
namespace {

using Calls = std::vector<std::string>;

// An edit removes a named key's lines from every [Login] section and puts the new ones right under
// the first such header, or in a section appended at the end. Commented-out lines, keys in other
// letter case and other sections are not matches.
TEST(PowerConfigFilesTest, LogindKeysAreSetInTheLoginSectionAndEveryOtherLineStays) {
  // A key without a value is only removed: HandlePowerKey=hibernate below disappears and nothing
  // takes its place.
  const std::vector<ConfigSetting> sleep = {
      {"IdleAction", "suspend"}, {"IdleActionSec", "45min"}, {"HandlePowerKey", std::nullopt}};
  const struct {
    const char* what;
    std::string text;
    std::string edited;
  } kCases[] = {
      {"an empty file", "", "[Login]\nIdleAction=suspend\nIdleActionSec=45min\n"},
      {"comments only", "# mine\n", "# mine\n\n[Login]\nIdleAction=suspend\nIdleActionSec=45min\n"},
      {"keys replaced, others kept",
       "[Login]\n#IdleAction=lock\nIdleAction = lock\nKillUserProcesses=no\nHandlePowerKey=hibernate\n",
       "[Login]\nIdleAction=suspend\nIdleActionSec=45min\n#IdleAction=lock\nKillUserProcesses=no\n"},
      {"keys of other sections and in other cases stay",
       "[Other]\nIdleAction=lock\n[Login]\nidleaction=lock\n[Login]\nIdleActionSec=5min\n",
       "[Other]\nIdleAction=lock\n[Login]\nIdleAction=suspend\nIdleActionSec=45min\nidleaction=lock\n[Login]\n"},
      {"a last line without its line feed", "[Login]\nNAutoVTs=6",
       "[Login]\nIdleAction=suspend\nIdleActionSec=45min\nNAutoVTs=6\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string edited = withSystemdSettings(c.text, "Login", sleep);
    EXPECT_EQ(edited, c.edited);
    // Editing the result again must change nothing, or repeated saves would pile up lines.
    EXPECT_EQ(withSystemdSettings(edited, "Login", sleep), edited);
  }
  EXPECT_EQ(withSystemdSettings("# only\n", "Login", {{"IdleActionSec", std::nullopt}}), "# only\n")
      << "nothing to write: no section appended";
  EXPECT_TRUE(isValidSystemdValue("30min"));
  // An empty value, blanks at either end and control characters are refused; a line feed inside a
  // value would begin a new line of the file.
  for (const char* bad : {"", " 30min", "30min ", "a\nb", "a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isValidSystemdValue(bad));
  }
}

// The three managed lines go right below each section header, and older copies further down that
// section are dropped. Lines before the first header are global and stay, including the global
// ignorelb; so does a commented-out override.
TEST(PowerConfigFilesTest, UPSThresholdsGoToEverySectionOfTheDriverConfiguration) {
  const std::string conf =
      "maxretry = 3\nignorelb\n[eaton]\n\tdriver = usbhid-ups\n\toverride.battery.charge.low=10\n\tignorelb\n"
      "[apc]  \n\t# override.battery.runtime.low = 1\n\tdriver=apcsmart\n";
  const std::string set = withUPSThresholds(conf, 25, 300);
  EXPECT_EQ(
      set,
      "maxretry = 3\nignorelb\n[eaton]\n\toverride.battery.charge.low = 25\n\toverride.battery.runtime.low = "
      "300\n\tignorelb\n\tdriver = usbhid-ups\n[apc]  \n\toverride.battery.charge.low = 25\n"
      "\toverride.battery.runtime.low = 300\n\tignorelb\n\t# override.battery.runtime.low = 1\n\tdriver=apcsmart\n");
  EXPECT_EQ(withUPSThresholds(set, 25, 300), set);
  // Without thresholds the overrides and each section's ignorelb go away again, while the global
  // ignorelb is left alone.
  EXPECT_EQ(withUPSThresholds(set, std::nullopt, std::nullopt),
            "maxretry = 3\nignorelb\n[eaton]\n\tdriver = usbhid-ups\n[apc]  \n\t# override.battery.runtime.low = 1\n"
            "\tdriver=apcsmart\n");
  // One threshold is enough to bring ignorelb with it, and no line is written for the missing one.
  EXPECT_EQ(withUPSThresholds("[one]\n", std::nullopt, 60), "[one]\n\toverride.battery.runtime.low = 60\n\tignorelb\n");
}

TEST(PowerManagementTest, TheNextOccurrenceIsTheFirstChosenWeekdayAfterNow) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Thursday 2026-01-01 10:00:00 UTC.
  const std::int64_t thursday = 1767261600;
  // The time is in minutes after midnight and the weekdays are a bit mask with Monday as bit 0. So
  // 11 * 60 with 1 << 3 is Thursday at 11:00, 3600 seconds after the reference time, and 127 is
  // all seven days.
  const auto at = [](int time, int weekdays) { return Dictionary{{"time", time}, {"weekdays", weekdays}}; };
  const struct {
    const char* what;
    Dictionary event;
    std::optional<std::int64_t> next;
  } kCases[] = {
      {"later today", at(11 * 60, 1 << 3), thursday + 3600},
      {"today's has passed: next week", at(9 * 60, 1 << 3), thursday + 7 * 86400 - 3600},
      {"now is not after now", at(10 * 60, 1 << 3), thursday + 7 * 86400},
      {"Monday", at(0, 1), thursday + 4 * 86400 - 10 * 3600},
      {"every day", at(0, 127), thursday + 14 * 3600},
      {"malformed", Dictionary{{"time", 0}}, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The Monday case counts four days on from Thursday 10:00 and takes off the 10 hours back to
    // midnight. The malformed event has no weekdays and therefore no next occurrence.
    EXPECT_EQ(nextOccurrence(c.event, thursday), c.next);
  }
}

BusPtr connectTo(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return BusPtr();
  // Owned from here on, so the early return below does not leak it.
  BusPtr bus(raw);
  // The address and the client flag must be set before the start. As a bus client the connection
  // introduces itself to the bus daemon, without which it could neither own names nor call
  // services by name.
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    return BusPtr();
  }
  return bus;
}

// A STAND-IN for UPower, power-profiles-daemon and systemd's manager (the real daemons cannot be
// called on a build machine): it owns the names it is given on a private bus, answers
// EnumerateDevices with the devices it holds, their Type through Properties.Get, and records
// Properties.Set of ActiveProfile and the manager's Reload, StartUnit and StopUnit, each call as
// "path member argument...". Served by a thread of its own.
class StandInPowerDaemons {
 public:
  // Returns only once the thread has its names or has failed, so a test can check serving() at
  // once and no call comes too early. The thread takes its own copy of the address, since the
  // reference need not outlive the constructor.
  StandInPowerDaemons(const std::string& address, std::vector<std::string> names,
                      std::map<std::string, std::uint32_t> devices)
      : names_(std::move(names)), devices_(std::move(devices)), thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::Starting; });
  }
  // The flag is set under the lock that the serving loop reads it with. The join has to come
  // before the members go, because the thread uses them until it returns.
  ~StandInPowerDaemons() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  StandInPowerDaemons(const StandInPowerDaemons&) = delete;
  StandInPowerDaemons& operator=(const StandInPowerDaemons&) = delete;

  // Read without the lock: the state changes once, before the constructor returns.
  [[nodiscard]] bool serving() const { return state_ == State::Serving; }
  // Hands over the calls and empties the record, so each expectation sees just what came since the
  // previous take.
  Calls take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  // Failed means that the connection, the handler or one of the names could not be had.
  enum class State { Starting, Serving, Failed };

  // The thread's whole life: connect, register the handler, claim the names, report the outcome,
  // then answer calls until told to stop. The connection is created and used on this thread alone,
  // as sd-bus objects are not made for sharing between threads.
  void serve(const std::string& address) {
    BusPtr bus = connectTo(address);
    sd_bus_slot* slot = nullptr;
    // A fallback on "/" receives calls for every object path, so the device paths need no
    // registration. It comes before the names, so that no caller can find a name that has no
    // handler yet.
    bool ok = bus && sd_bus_add_fallback(bus.get(), &slot, "/", &StandInPowerDaemons::handle, this) >= 0;
    // Once one step has failed, the remaining names are not requested.
    for (const std::string& name : names_) ok = ok && sd_bus_request_name(bus.get(), name.c_str(), 0) >= 0;
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? State::Serving : State::Failed;
    }
    ready_.notify_all();
    while (ok) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      // Handles everything already queued before waiting; a positive result means that there may
      // be more.
      if (sd_bus_process(bus.get(), nullptr) > 0) continue;
      // Woken at least every 50 ms to see whether the test is done; no result depends on it.
      (void)sd_bus_wait(bus.get(), 50'000);
    }
    sd_bus_slot_unref(slot);
  }

  // Called by sd-bus on the serving thread for each method call, with the object given at
  // registration as self. The path and member start the recorded text, and the branches add the
  // arguments they read.
  static int handle(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& daemons = *static_cast<StandInPowerDaemons*>(self);
    const std::string path = sd_bus_message_get_path(message);
    const std::string member = sd_bus_message_get_member(message);
    std::string call = path + " " + member;
    // The interface is optional in a D-Bus method call, so it may be null here.
    const char* calledInterface = sd_bus_message_get_interface(message);
    if (calledInterface && std::string_view(calledInterface) == "org.freedesktop.systemd1.Manager") {
      // Reads strings until the message has none left, which gives for example
      // "/org/freedesktop/systemd1 StartUnit ostrel-power-wake.timer replace".
      for (const char* text = nullptr; sd_bus_message_read_basic(message, 's', &text) > 0;)
        call += std::string(" ") + text;
      // Recorded before the reply is sent, here and in the other branches: when the caller has its
      // answer, the call is already in the record and take() needs no waiting.
      daemons.record(call);
      // Reload answers with nothing, while StartUnit and StopUnit answer with the path of a job,
      // for which one fixed path serves.
      if (member == "Reload") return sd_bus_reply_method_return(message, "");
      return sd_bus_reply_method_return(message, "o", "/org/freedesktop/systemd1/job/1");
    }
    if (member == "EnumerateDevices") {
      daemons.record(call);
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(message, &reply) < 0) return -ENOMEM;
      // Releases the reply on return; sending it does not take over this reference.
      const BusMessagePtr owned(reply);
      sd_bus_message_open_container(reply, 'a', "o");
      // The map is ordered by path, so the devices are listed in the same order on every run.
      for (const auto& [device, type] : daemons.devices_) sd_bus_message_append_basic(reply, 'o', device.c_str());
      sd_bus_message_close_container(reply);
      // Without a bus argument sd-bus sends on the connection the message belongs to.
      return sd_bus_send(nullptr, reply, nullptr);
    }
    const char* interface = nullptr;
    const char* property = nullptr;
    // What is left is Get or Set of the Properties interface, and both begin with an interface
    // name and a property name.
    sd_bus_message_read(message, "ss", &interface, &property);
    call += std::string(" ") + interface + " " + property;
    if (member == "Get") {
      daemons.record(call);
      const auto device = daemons.devices_.find(path);
      // The object path of the call selects the device; an unknown one is answered with an error,
      // not with a made-up type.
      if (device == daemons.devices_.end())
        return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.UnknownObject", "no such device");
      return sd_bus_reply_method_return(message, "v", "u", device->second);
    }
    if (member == "Set") {
      const char* value = nullptr;
      // The new value comes wrapped in a variant, here one that holds a string.
      sd_bus_message_read(message, "v", "s", &value);
      daemons.record(call + " " + value);
      return sd_bus_reply_method_return(message, "");
    }
    // Zero tells sd-bus that the call was not handled here, so it goes on to its other handlers
    // and its own error reply.
    return 0;
  }
  // Runs on the serving thread while the test may be in take(), hence the lock.
  void record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

  // These two never change after construction, so the serving thread reads them without the lock.
  const std::vector<std::string> names_;
  const std::map<std::string, std::uint32_t> devices_;
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
  bool stop_ = false;
  Calls calls_;
  // Must stay the last member: members are initialized in the order of declaration, and the thread
  // uses all the others from its first moment.
  std::thread thread_;
};

TEST(PowerBusTest, UPowerListsItsDevicesAndEachTypeIsAsked) {
  test::PrivateBus buses;
  StandInPowerDaemons upower(buses.sessionAddress(), {"org.freedesktop.UPower"},
                             {{"/org/freedesktop/UPower/devices/line_power_AC", kUPowerLinePower},
                              {"/org/freedesktop/UPower/devices/ups_hiddev0", kUPowerUPS}});
  ASSERT_TRUE(upower.serving());
  const BusPtr bus = connectTo(buses.sessionAddress());
  std::vector<std::uint32_t> types;
  std::string problem;
  ASSERT_TRUE(upowerDeviceTypes(bus.get(), &types, &problem)) << problem;
  // In the order of the device paths: line_power_AC sorts before ups_hiddev0.
  EXPECT_EQ(types, (std::vector<std::uint32_t>{kUPowerLinePower, kUPowerUPS}));
  EXPECT_EQ(upower.take(),
            (Calls{"/org/freedesktop/UPower EnumerateDevices",
                   "/org/freedesktop/UPower/devices/line_power_AC Get org.freedesktop.UPower.Device Type",
                   "/org/freedesktop/UPower/devices/ups_hiddev0 Get org.freedesktop.UPower.Device Type"}));

  // The service on "/" asks UPower, not the kernel's files, while it answers.
  ::unsetenv("OSTREL_ROOT");
  MachinePowerManagement power([&] { return connectTo(buses.sessionAddress()); });
  EXPECT_TRUE(power.isPowerSourcePresent(kUPSPowerSource));
  EXPECT_TRUE(power.isPowerSourcePresent(kACPowerSource));
  EXPECT_FALSE(power.isPowerSourcePresent(kBatteryPowerSource));
  // Each of the three questions asks UPower afresh with one EnumerateDevices and a Get for each of
  // the two devices: 3 * (1 + 2) = 9. A cached answer would give fewer.
  EXPECT_EQ(upower.take().size(), 9u);
  EXPECT_FALSE(power.isPowerSourcePresent("Solar Power"));
}

TEST(PowerBusTest, WithoutUPowerTheAnswerIsAFailureThatSaysWhy) {
  test::PrivateBus buses;
  const BusPtr bus = connectTo(buses.sessionAddress());
  // Starts with an entry so that the check below shows that a failure clears the list.
  std::vector<std::uint32_t> types{7};
  std::string problem;
  EXPECT_FALSE(upowerDeviceTypes(bus.get(), &types, &problem));
  EXPECT_TRUE(types.empty());
  // Only the beginning is compared, since the rest is the bus daemon's own wording.
  EXPECT_EQ(problem.rfind("EnumerateDevices: org.freedesktop.DBus.Error.ServiceUnknown: ", 0), 0u) << problem;
  EXPECT_FALSE(upowerDeviceTypes(nullptr, &types, &problem));
  EXPECT_EQ(problem, "no connection to the system bus");
}

// Each block runs a daemon that owns just one of the two names, and ends it before the next
// begins, so the profile can only arrive under the name then present.
TEST(PowerBusTest, TheProfileGoesToWhicheverNameThePowerProfilesDaemonHas) {
  test::PrivateBus buses;
  const BusPtr bus = connectTo(buses.sessionAddress());
  std::string problem;
  {
    StandInPowerDaemons daemon(buses.sessionAddress(), {"net.hadess.PowerProfiles"}, {});
    ASSERT_TRUE(daemon.serving());
    EXPECT_TRUE(setPowerProfile(bus.get(), "power-saver", &problem)) << problem;
    EXPECT_EQ(daemon.take(),
              (Calls{"/net/hadess/PowerProfiles Set net.hadess.PowerProfiles ActiveProfile power-saver"}));
  }
  {
    StandInPowerDaemons daemon(buses.sessionAddress(), {"org.freedesktop.UPower.PowerProfiles"}, {});
    ASSERT_TRUE(daemon.serving());
    EXPECT_TRUE(setPowerProfile(bus.get(), "performance", &problem)) << problem;
    EXPECT_EQ(daemon.take(), (Calls{"/org/freedesktop/UPower/PowerProfiles Set org.freedesktop.UPower.PowerProfiles "
                                    "ActiveProfile performance"}));
  }
  EXPECT_FALSE(setPowerProfile(bus.get(), "balanced", &problem));
  EXPECT_NE(problem.find("net.hadess.PowerProfiles: org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos)
      << problem;
}

// The folders of "/" this test puts the sandbox's in place of, in its own mount namespace: every
// place the service writes on "/" (a NUT configuration the build machine does not have is only
// looked for).
constexpr const char* kBoundFolders[] = {"/etc/systemd", "/var/lib", "/run"};

// Runs the service against "/" itself with the sandbox's folders mounted over the real ones, and
// checks both the files it writes and the calls it makes to the daemons.
TEST(PowerBusTest, OnTheRootTheRunningDaemonsFollowTheChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace";
  if (std::filesystem::exists("/etc/nut")) GTEST_SKIP() << "the build machine has a NUT configuration";
  test::PrivateBus buses;
  StandInPowerDaemons daemons(buses.sessionAddress(), {"org.freedesktop.systemd1", "net.hadess.PowerProfiles"}, {});
  ASSERT_TRUE(daemons.serving());
  test::SandboxRoot sandbox;
  // The marker files create the folders to mount and later prove, seen through the real path, that
  // the mount is in place.
  for (const char* folder : kBoundFolders) sandbox.write(std::string(folder) + "/.sandbox", "");
  // The mount hides the machine's own /run, and this is the folder by which sd_booted() tells that
  // systemd is running.
  sandbox.write("/run/systemd/system/.sandbox", "");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Where "/" is a shared mount, the bind mounts below would otherwise spread to the machine's own
  // namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  for (const char* folder : kBoundFolders) {
    ASSERT_EQ(::mount(sandbox.path(folder).c_str(), folder, nullptr, MS_BIND, nullptr), 0) << folder;
    // Nothing below may reach the machine's own folders: each must be the sandbox's now.
    ASSERT_TRUE(std::filesystem::exists(std::string(folder) + "/.sandbox")) << folder;
  }
  ::unsetenv("OSTREL_ROOT");
  MachinePowerManagement power([&] { return connectTo(buses.sessionAddress()); });

  // 390 minutes after midnight is 6:30, and 127 is every day of the week.
  const Dictionary wake{{"time", 390}, {"weekdays", 127}};
  EXPECT_EQ(power.scheduleRepeatingPowerEvent(Dictionary{{"wake", wake}}), kPowerNoError);
  EXPECT_TRUE(std::filesystem::is_symlink("/etc/systemd/system/timers.target.wants/ostrel-power-wake.timer"));
  // The order matters: systemd has to reload its unit files before it can start a timer that was
  // just written.
  EXPECT_EQ(daemons.take(), (Calls{"/org/freedesktop/systemd1 Reload",
                                   "/org/freedesktop/systemd1 StartUnit ostrel-power-wake.timer replace"}));
  EXPECT_EQ(power.cancelAllRepeatingPowerEvents(), kPowerNoError);
  EXPECT_EQ(daemons.take(), (Calls{"/org/freedesktop/systemd1 Reload",
                                   "/org/freedesktop/systemd1 StopUnit ostrel-power-wake.timer replace"}));

  const Dictionary saver{{"System Sleep Timer", 20}, {"Reduce Processor Speed", true}};
  ASSERT_EQ(power.writePowerPreferences(Dictionary{{"AC Power", saver}}), kPowerNoError);
  // The profile number -1 selects the custom settings written just above.
  ASSERT_EQ(power.setActivePowerProfiles(Dictionary{{"AC Power", -1}}), kPowerNoError);
  const Calls calls = daemons.take();
  ASSERT_EQ(calls.size(), 2u) << "each write carries the mains settings over";
  // At the first write the custom settings were not yet the active ones, so the profile in force
  // gave "balanced". Selecting them then turned the reduced processor speed into "power-saver".
  EXPECT_EQ(calls[0], "/net/hadess/PowerProfiles Set net.hadess.PowerProfiles ActiveProfile balanced");
  EXPECT_EQ(calls[1], "/net/hadess/PowerProfiles Set net.hadess.PowerProfiles ActiveProfile power-saver");
  // The 20 minutes are the custom sleep timer, while the HandlePowerKey line is left from the
  // first write.
  EXPECT_EQ(readWholeFile("/etc/systemd/logind.conf.d/50-ostrel-power.conf"),
            "[Login]\nIdleAction=suspend\nIdleActionSec=20min\nHandlePowerKey=suspend\n")
      << "the custom settings hold no power-button key: the profile's line stays";
  EXPECT_TRUE(std::filesystem::exists("/var/lib/ostrel/power/PowerManagement.plist"));
}

}  // namespace
}  // namespace ostrel::platform::native
