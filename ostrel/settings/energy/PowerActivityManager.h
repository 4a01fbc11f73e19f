// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The machine's energy settings: sleep timers and switches for each power source, the predefined
// power profiles and which one each source runs with, the shutdown thresholds of a UPS, the
// watchdog restart after a hang, and repeating power events. Reads go to the power-management
// service (platform/PowerManagement.h) and are cached; changes of the custom settings, the UPS
// thresholds, the watchdog job and the repeating events go through the helper tool; the active
// profiles are set on the service directly. The caches are dropped when the service reports a
// change, which is then posted as the distributed notification
// kPowerManagerConfigUpdatedNotification.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

namespace platform {
class PowerChangeSource;
}  // namespace platform

// Posted (no object, no payload) to the poster's login session whenever the service reports a
// change of the energy settings.
inline constexpr std::string_view kPowerManagerConfigUpdatedNotification = "OstrelFrameworkPowerManagerConfigUpdated";

// The settings keys.
inline constexpr std::string_view kDisplaySleepTimerKey = "Display Sleep Timer";
inline constexpr std::string_view kDiskSleepTimerKey = "Disk Sleep Timer";
inline constexpr std::string_view kSystemSleepTimerKey = "System Sleep Timer";
inline constexpr std::string_view kSleepOnPowerButtonKey = "Sleep On Power Button";
inline constexpr std::string_view kWakeOnLANKey = "Wake On LAN";
inline constexpr std::string_view kWakeOnRingKey = "Wake On Modem Ring";
inline constexpr std::string_view kAutoRestartKey = "Automatic Restart On Power Loss";
inline constexpr std::string_view kReduceSpeedKey = "Reduce Processor Speed";
inline constexpr std::string_view kDynamicPowerStepKey = "Dynamic Power Step";
inline constexpr std::string_view kReduceBrightnessKey = "ReduceBrightness";
inline constexpr std::string_view kDisplaySleepUsesDimKey = "Display Sleep Uses Dim";

// The watchdog job's description file, in "/System/Library/KelpDaemons".
inline constexpr std::string_view kWatchdogJobFile = "com.corvel.watchdogtimerd.plist";

class OSTREL_EXPORT PowerActivityManager {
 public:
  // The shared manager, made on first call (on the thread whose run loop gets its change
  // reports) and never destroyed.
  [[nodiscard]] static std::shared_ptr<PowerActivityManager> sharedPowerActivityManager();
  // A new manager; attaches the service's change-report source to the calling thread's run loop.
  [[nodiscard]] static std::shared_ptr<PowerActivityManager> init();
  ~PowerActivityManager();
  PowerActivityManager(const PowerActivityManager&) = delete;
  PowerActivityManager& operator=(const PowerActivityManager&) = delete;

  // The caches, each loaded from the service on first use (nullopt when it gives none).
  [[nodiscard]] const std::optional<Array>& _powerProfiles();
  [[nodiscard]] std::optional<Dictionary>& _powerPreferences();
  [[nodiscard]] const std::optional<Dictionary>& _activePowerProfiles();
  // Reload a cache from the service, only when it is loaded already.
  void _refreshPowerProfiles();
  void _refreshPowerPreferences();
  void _refreshActivePowerProfiles();
  // Drops the custom settings, active profiles and UPS levels (not the profile list), then posts
  // kPowerManagerConfigUpdatedNotification.
  void updateProfilesAndSendNotification();

  // The effective value of `key` for `source`: from the custom settings when the source's active
  // index is -1, else from that profile (a source missing from the active profiles reads 0);
  // nullopt when there are no active profiles or the value is missing.
  [[nodiscard]] std::optional<Value> _valueForKey_powerSource(std::string_view key, const std::string& source);
  // Changes one setting: with the helper connected, the source's effective settings with the
  // change become its custom settings and the whole custom settings are written
  // (writePowerManagerActivityProfile:); then the last profile whose settings for the source equal
  // the new ones (else -1) becomes the source's active profile when it differs. Silent.
  void _setValue_forKey_powerSource(const Value& value, std::string_view key, const std::string& source);

  // Minutes (0 = never); 0 when absent.
  [[nodiscard]] std::uint32_t displaySleepsFor(const std::string& source);
  [[nodiscard]] std::uint32_t diskSleeps(const std::string& source);
  [[nodiscard]] std::uint32_t systemSleeps(const std::string& source);
  void setMinutesUntilDisplaySleeps_for(std::uint32_t minutes, const std::string& source);
  void setMinutesUntilDiskSleeps_for(std::uint32_t minutes, const std::string& source);
  void setMinutesUntilSystemSleeps_for(std::uint32_t minutes, const std::string& source);

  // Switches: the effective value's boolean meaning (false when absent); the setters store a
  // boolean; the support queries say whether the effective settings hold the key at all.
  [[nodiscard]] bool enablePowerButtonSleepFor(const std::string& source);
  void setEnablePowerButtonSleep_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsEnablePowerButtonSleepFor(const std::string& source);
  [[nodiscard]] bool wakesOnLANFor(const std::string& source);
  void setWakesOnLAN_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsWakeOnLANFor(const std::string& source);
  [[nodiscard]] bool wakesOnRingFor(const std::string& source);
  void setWakesOnRing_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsWakeOnRingFor(const std::string& source);
  [[nodiscard]] bool autoRestartsFor(const std::string& source);
  void setAutoRestarts_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsAutoRestartFor(const std::string& source);
  [[nodiscard]] bool reducedCPUSpeedFor(const std::string& source);
  void setReducedCPUSpeed_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsReducedCPUSpeedFor(const std::string& source);
  [[nodiscard]] bool dynamicPowerStepFor(const std::string& source);
  void setDynamicPowerStep_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsDynamicPowerStep(const std::string& source);
  [[nodiscard]] bool lowerDisplayBrightnessFor(const std::string& source);
  void setLowerDisplayBrightness_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsLowerDisplayBrightnessFor(const std::string& source);
  [[nodiscard]] bool sleepUsesDimFor(const std::string& source);
  void setSleepUsesDim_for(bool enabled, const std::string& source);
  [[nodiscard]] bool supportsSleepUsesDimFor(const std::string& source);

  // Power source to its effective settings, for the sources present, with the active profiles
  // read afresh from the service.
  [[nodiscard]] Dictionary activityProfile();
  // display part + system part / 540, a timer of 0 counting as 180 minutes: display 0 and system
  // 0 rate 1.0. Index -1 rates the custom settings; a missing dictionary or key reads 0.
  [[nodiscard]] float ratingForPowerProfile_powerSource(std::int32_t index, const std::string& source);
  // Hands `profiles` to the service. Logs "You do not have permissions to set the active power
  // profile" for the privilege status, "Error setting active power profile" for any other
  // failure. The cache is not touched.
  void setActivePowerProfiles(const Dictionary& profiles);
  // Logs "[PowerManagerConfig write] is deprecated!"; changes are written as they are made.
  void write();

  // Whether "Battery Power", "UPS Power" or any power source is present now.
  [[nodiscard]] bool hasBattery();
  [[nodiscard]] bool hasUPS();
  [[nodiscard]] bool hasPowerSource(std::string_view source);

  // Whether the machine has a watchdog timer device.
  [[nodiscard]] bool supportsRestartOnHang();
  // From the watchdog job description: false when unreadable, true without "Disabled", else
  // the negation of its boolean meaning.
  [[nodiscard]] bool restartsOnHang();
  // Has the helper load (true) or unload the watchdog job (kelpctl:load:); silent when the gate
  // is closed.
  void setRestartsOnHang(bool restarts);

  // The UPS shutdown levels (cached), nullopt without a UPS.
  [[nodiscard]] std::optional<Dictionary> upsActivityProfile();
  [[nodiscard]] bool upsSupportsShutdownKey(const std::string& key);
  [[nodiscard]] bool upsShutdownEnabledForKey(const std::string& key);
  [[nodiscard]] std::uint32_t upsShutdownValueForKey(const std::string& key);
  // Set "Enabled" or the clamped "Value" of a threshold present in the levels, then write it.
  void setUPSShutdownEnabled_forKey(bool enabled, const std::string& key);
  void setUPSShutdownValue_forKey(std::uint32_t value, const std::string& key);
  // Drops the UPS cache and sends writePowerManagerUPSSettings:forKey:; silent when the gate is
  // closed.
  void writeUPSSettings_forKey(const Dictionary& settings, const std::string& key);

  // The service's repeating power events (see platform/PowerManagement.h for their form).
  [[nodiscard]] std::optional<Dictionary> repeatingPowerEvents();
  // Through the helper; 0xE00002C1 without a connected helper (silent), else its status.
  [[nodiscard]] std::int32_t scheduleRepeatingPowerEvent(const Dictionary& event);
  [[nodiscard]] std::int32_t cancelAllRepeatingPowerEvents();

 private:
  PowerActivityManager();
  static void ps_change(PowerActivityManager* manager);
  // The base settings dictionary of `source` for profile `index` (-1: custom), or nullptr.
  const Dictionary* settingsFor(std::int64_t index, const std::string& source);

  std::optional<Array> _powerProfilesCache;
  std::optional<Dictionary> _powerPreferencesCache;
  std::optional<Dictionary> _activePowerProfilesCache;
  std::optional<Dictionary> _upsShutdownLevels;
  std::unique_ptr<platform::PowerChangeSource> mRunLoopSource;
  bool profilesLoaded_ = false;
  bool preferencesLoaded_ = false;
  bool activeLoaded_ = false;
};

}  // namespace ostrel
