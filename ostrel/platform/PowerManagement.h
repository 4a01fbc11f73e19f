// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The power-management service, with the power-sources service and the device registry's
// watchdog query: the machine's energy settings, kept as the machine's own state and carried
// over to the programs of the system that act on them. Library code reaches it only through
// services().powerManagement; the helper tool carries out the privileged writes through it.
//
// Shapes (property-list values):
// - power-source key: "AC Power", "Battery Power" or "UPS Power";
// - settings dictionary: energy-setting key ("System Sleep Timer", "Wake On LAN", ...) to minutes
//   (integer) or a boolean;
// - power profile: power-source key to settings dictionary;
// - active profiles: power-source key to the integer index of a profile, -1 for the custom
//   settings;
// - UPS shutdown levels: threshold key to {"Enabled": boolean, "Value": integer};
// - repeating power events: event kind ("wake", "poweron", "sleep", "shutdown", "restart") to
//   {"time": minutes after midnight, 0 to 1439, "weekdays": bit 0 Monday to bit 6 Sunday, 1 to 127}.
// No operation throws.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

using PowerStatus = std::int32_t;

inline constexpr PowerStatus kPowerNoError = 0;
// The caller may not change the machine's power state (the platform's status for a caller
// without the needed privilege).
inline constexpr PowerStatus kPowerNotPrivileged = static_cast<PowerStatus>(0xE00002C1);
// An argument of the wrong shape: nothing was changed.
inline constexpr PowerStatus kPowerBadArgument = static_cast<PowerStatus>(0xE00002C2);
// Any other failure to read or write the machine's state; nothing was changed.
inline constexpr PowerStatus kPowerFailed = static_cast<PowerStatus>(0xE00002BC);

// The power-source keys.
inline constexpr std::string_view kACPowerSource = "AC Power";
inline constexpr std::string_view kBatteryPowerSource = "Battery Power";
inline constexpr std::string_view kUPSPowerSource = "UPS Power";

// The selector of the UPS shutdown thresholds.
inline constexpr std::string_view kUPSDefaultThresholds = "UPSDefaultThresholds";

// What the machine can carry out beyond keeping the settings, found under the system root.
struct PowerCapabilities {
  bool logind = false;               // systemd-logind's configuration folder is there
  bool powerProfilesDaemon = false;  // power-profiles-daemon is installed (followed on "/" only)
  bool nut = false;                  // NUT's driver configuration (etc/nut/ups.conf) is there
  bool wakeAlarm = false;            // the real-time clock can wake the machine (rtc0/wakealarm)
  bool watchdog = false;             // a watchdog device is registered
};

// A change-report source attached to the thread's run loop; destroying it detaches it.
class OSTREL_EXPORT PowerChangeSource {
 public:
  virtual ~PowerChangeSource() = default;
};

class OSTREL_EXPORT PowerManagement {
 public:
  virtual ~PowerManagement() = default;

  // Copies of the predefined power profiles, the custom settings, the active profiles, the UPS
  // shutdown levels for `selector` (kUPSDefaultThresholds; nullopt for any other, or when the
  // machine has no UPS) and the repeating power events. nullopt when the state cannot be read.
  [[nodiscard]] virtual std::optional<Array> copyPowerProfiles() = 0;
  [[nodiscard]] virtual std::optional<Dictionary> copyPowerPreferences() = 0;
  [[nodiscard]] virtual std::optional<Dictionary> copyActivePowerProfiles() = 0;
  [[nodiscard]] virtual std::optional<Dictionary> copyUPSShutdownLevels(std::string_view selector) = 0;
  [[nodiscard]] virtual std::optional<Dictionary> copyRepeatingPowerEvents() = 0;

  // Makes `profiles` the active profiles (every entry an index of the predefined profiles or -1).
  // kPowerNotPrivileged when the caller may not write the machine's state, kPowerBadArgument for
  // a wrong shape, kPowerFailed otherwise; nothing changes then.
  [[nodiscard]] virtual PowerStatus setActivePowerProfiles(const Dictionary& profiles) = 0;

  // Whether the machine has a power source of this key now. False for unknown keys and when no
  // power-source information can be had at all.
  [[nodiscard]] virtual bool isPowerSourcePresent(std::string_view sourceKey) = 0;
  // Whether the device registry holds a watchdog timer.
  [[nodiscard]] virtual bool hasWatchdogTimer() = 0;
  [[nodiscard]] virtual PowerCapabilities capabilities() = 0;

  // Attaches a source to the calling thread's run loop (its default context) that calls
  // `changed` there whenever the machine's energy settings change, by whatever process. nullptr
  // when no source could be made.
  [[nodiscard]] virtual std::unique_ptr<PowerChangeSource> watchChanges(std::function<void()> changed) = 0;

  // The helper tool's writes. Each validates, writes the state, then carries the change over to
  // the system's programs; the status as for setActivePowerProfiles.
  // Replaces the custom settings (every source).
  [[nodiscard]] virtual PowerStatus writePowerPreferences(const Dictionary& settings) = 0;
  // Replaces one threshold ("UPSShutdownAtLevel", "UPSShutdownAfterMinutes",
  // "UPSShutdownAtMinutesLeft") of the UPS shutdown levels.
  [[nodiscard]] virtual PowerStatus writeUPSSettings(const Dictionary& threshold, const std::string& key) = 0;
  // Adds the events of `event` (replacing those of the same kinds) and schedules them.
  [[nodiscard]] virtual PowerStatus scheduleRepeatingPowerEvent(const Dictionary& event) = 0;
  // Removes every repeating event and what scheduled it.
  [[nodiscard]] virtual PowerStatus cancelAllRepeatingPowerEvents() = 0;
  // Makes the service manager keep the watchdog timer running (restart after a hang), or not.
  [[nodiscard]] virtual PowerStatus setWatchdogEnabled(bool enabled) = 0;
};

// Forwards every call to another implementation, for wrappers in tests.
class OSTREL_EXPORT PowerManagementWrapper : public PowerManagement {
 public:
  explicit PowerManagementWrapper(PowerManagement& target) : target_(target) {}
  std::optional<Array> copyPowerProfiles() override { return target_.copyPowerProfiles(); }
  std::optional<Dictionary> copyPowerPreferences() override { return target_.copyPowerPreferences(); }
  std::optional<Dictionary> copyActivePowerProfiles() override { return target_.copyActivePowerProfiles(); }
  std::optional<Dictionary> copyUPSShutdownLevels(std::string_view selector) override {
    return target_.copyUPSShutdownLevels(selector);
  }
  std::optional<Dictionary> copyRepeatingPowerEvents() override { return target_.copyRepeatingPowerEvents(); }
  PowerStatus setActivePowerProfiles(const Dictionary& profiles) override {
    return target_.setActivePowerProfiles(profiles);
  }
  bool isPowerSourcePresent(std::string_view sourceKey) override { return target_.isPowerSourcePresent(sourceKey); }
  bool hasWatchdogTimer() override { return target_.hasWatchdogTimer(); }
  PowerCapabilities capabilities() override { return target_.capabilities(); }
  std::unique_ptr<PowerChangeSource> watchChanges(std::function<void()> changed) override {
    return target_.watchChanges(std::move(changed));
  }
  PowerStatus writePowerPreferences(const Dictionary& settings) override {
    return target_.writePowerPreferences(settings);
  }
  PowerStatus writeUPSSettings(const Dictionary& threshold, const std::string& key) override {
    return target_.writeUPSSettings(threshold, key);
  }
  PowerStatus scheduleRepeatingPowerEvent(const Dictionary& event) override {
    return target_.scheduleRepeatingPowerEvent(event);
  }
  PowerStatus cancelAllRepeatingPowerEvents() override { return target_.cancelAllRepeatingPowerEvents(); }
  PowerStatus setWatchdogEnabled(bool enabled) override { return target_.setWatchdogEnabled(enabled); }

 private:
  PowerManagement& target_;
};

}  // namespace ostrel::platform
