// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The power-management service of a Linux machine. The settings are the machine's state, one
// property list under the system root (the places table's home of
// kPowerStatePath), and each one Linux has a program for is carried over to it:
// - the mains source's "System Sleep Timer" to systemd-logind's IdleAction= and IdleActionSec=,
//   its "Sleep On Power Button" to HandlePowerKey=, in the drop-in kLogindDropIn;
// - the mains source's "Reduce Processor Speed" and "Dynamic Power Step" to power-profiles-
//   daemon's active profile, on "/" while the daemon runs;
// - the UPS thresholds "UPSShutdownAtLevel" and "UPSShutdownAtMinutesLeft" to NUT's driver
//   overrides in etc/nut/ups.conf, when NUT is installed;
// - repeating events to systemd timer units (WakeSystem= for wake and power-on events), and on
//   "/" the next power-on to the real-time clock's alarm through rtcwake;
// - the watchdog to the service manager's RuntimeWatchdogSec= (kWatchdogDropIn).
// Power sources come from UPower on "/" while it answers, else from the kernel's
// sys/class/power_supply under the root; a UPS also from NUT's MONITOR lines in upsmon.conf.

#include <functional>
#include <string>

#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// The machine's power state, as the library's code names it.
inline constexpr const char* kPowerStatePath =
    "/Library/Preferences/SystemConfiguration/com.corvel.PowerManagement.plist";
inline constexpr const char* kLogindDropIn = "/etc/systemd/logind.conf.d/50-ostrel-power.conf";
inline constexpr const char* kWatchdogDropIn = "/etc/systemd/system.conf.d/50-ostrel-watchdog.conf";
inline constexpr const char* kNUTDriverConf = "/etc/nut/ups.conf";
inline constexpr const char* kNUTMonitorConf = "/etc/nut/upsmon.conf";
// The folder of the repeating events' units and the prefix of their names
// ("ostrel-power-wake.timer", ...).
inline constexpr const char* kPowerUnitFolder = "/etc/systemd/system";
inline constexpr const char* kPowerUnitPrefix = "ostrel-power-";

class MachinePowerManagement final : public PowerManagement {
 public:
  // `systemBus` opens the system bus for the daemons of "/" (a test gives a private bus with
  // stand-ins on it). The default constructor opens the real system bus.
  using BusOpener = std::function<BusPtr()>;
  explicit MachinePowerManagement(BusOpener systemBus);
  MachinePowerManagement();

  std::optional<Array> copyPowerProfiles() override;
  std::optional<Dictionary> copyPowerPreferences() override;
  std::optional<Dictionary> copyActivePowerProfiles() override;
  std::optional<Dictionary> copyUPSShutdownLevels(std::string_view selector) override;
  std::optional<Dictionary> copyRepeatingPowerEvents() override;
  PowerStatus setActivePowerProfiles(const Dictionary& profiles) override;
  bool isPowerSourcePresent(std::string_view sourceKey) override;
  bool hasWatchdogTimer() override;
  PowerCapabilities capabilities() override;
  std::unique_ptr<PowerChangeSource> watchChanges(std::function<void()> changed) override;
  PowerStatus writePowerPreferences(const Dictionary& settings) override;
  PowerStatus writeUPSSettings(const Dictionary& threshold, const std::string& key) override;
  PowerStatus scheduleRepeatingPowerEvent(const Dictionary& event) override;
  PowerStatus cancelAllRepeatingPowerEvents() override;
  PowerStatus setWatchdogEnabled(bool enabled) override;

 private:
  std::optional<Dictionary> readState();
  PowerStatus writeState(const Dictionary& state);
  // Carries the state over to the system's programs; kPowerFailed when a file could not be
  // written (logged).
  PowerStatus applyToPrograms(const Dictionary& state);
  PowerStatus applyEvents(const Dictionary& events, const Dictionary& previous);

  BusOpener systemBus_;
};

// The predefined profiles every machine has unless its state names its own.
[[nodiscard]] Array defaultPowerProfiles();

// The next time after `now` (seconds since 1970, local time of the machine) at which an event of
// {"time", "weekdays"} falls; nullopt for a malformed event.
[[nodiscard]] std::optional<std::int64_t> nextOccurrence(const Dictionary& event, std::int64_t now);

}  // namespace ostrel::platform::native
