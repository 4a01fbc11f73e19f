// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/energy/PowerActivityManager.h"

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// Asks for the service on every call instead of keeping a reference, so the manager's reads go to
// whichever service is registered at that moment.
platform::PowerManagement& power() {
  return *platform::services().powerManagement;
}

// A value's boolean meaning: a boolean as it is, a number when not zero.
bool booleanMeaning(const Value* value) {
  // The order of the tests matters: integerValue() is tried before isUnsignedInteger(), so the
  // unsigned branch sees only numbers the signed reading did not give, and counts them as true
  // without looking at their size. A value that is neither a boolean nor a number, such as a
  // string, ends as false.
  if (value == nullptr) return false;
  if (const auto flag = value->booleanValue()) return *flag;
  if (const auto integer = value->integerValue()) return *integer != 0;
  if (value->isUnsignedInteger()) return true;
  if (const auto real = value->realValue()) return *real != 0.0;
  return false;
}

// Reads a stored value as a 32-bit count. Integers keep only their low 32 bits, so -1 reads as
// 4294967295. Null and non-numeric values read 0, which for a sleep timer is the same answer as
// "never".
std::uint32_t unsignedMeaning(const Value* value) {
  if (value == nullptr) return 0;
  if (const auto integer = value->integerValue()) return static_cast<std::uint32_t>(*integer);
  if (const auto number = value->unsignedValue()) return static_cast<std::uint32_t>(*number);
  // The step through a signed 64-bit integer gives negative reals a defined result: -1.0 becomes
  // -1 and then wraps as an integer would. A direct conversion of a negative real to an unsigned
  // type is undefined. Fractions are cut off, so 10.9 reads 10.
  if (const auto real = value->realValue()) return static_cast<std::uint32_t>(static_cast<std::int64_t>(*real));
  if (const auto flag = value->booleanValue()) return *flag ? 1 : 0;
  return 0;
}

// Used for the rating only. Unlike unsignedMeaning there is no boolean branch, so a stored true
// reads 0.0 here and 1 there.
float floatMeaning(const Value* value) {
  if (value == nullptr) return 0.0F;
  if (const auto integer = value->integerValue()) return static_cast<float>(*integer);
  if (const auto number = value->unsignedValue()) return static_cast<float>(*number);
  if (const auto real = value->realValue()) return static_cast<float>(*real);
  return 0.0F;
}

// The index of the profile `source` runs with: -1 stands for the custom settings, 0 and up for a
// place in the profile list. A source with no entry, or with one that is not a number, falls back
// to 0, the first profile, and not to the custom settings.
std::int64_t indexOf(const Dictionary& active, std::string_view source) {
  const Value* entry = active.find(source);
  if (entry == nullptr) return 0;
  if (const auto integer = entry->integerValue()) return *integer;
  if (const auto real = entry->realValue()) return static_cast<std::int64_t>(*real);
  return 0;
}

}  // namespace

// Constructor and destructor are defaulted here and not in the header because the header only
// forward-declares PowerChangeSource, and the unique_ptr member needs the complete type wherever
// it may have to destroy it.
PowerActivityManager::PowerActivityManager() = default;

std::shared_ptr<PowerActivityManager> PowerActivityManager::sharedPowerActivityManager() {
  // Never destroyed: the change source must not be detached at exit while others still run.
  static const NeverDestroyed<std::shared_ptr<PowerActivityManager>> shared(init());
  return *shared;
}

std::shared_ptr<PowerActivityManager> PowerActivityManager::init() {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<PowerActivityManager> manager(new PowerActivityManager);
  PowerActivityManager* self = manager.get();
  // The callback holds a plain pointer and so does not keep the manager alive; it must not run
  // once the manager is gone. The returned source is owned by the manager for that reason.
  manager->mRunLoopSource = power().watchChanges([self] { ps_change(self); });
  return manager;
}

PowerActivityManager::~PowerActivityManager() = default;

void PowerActivityManager::ps_change(PowerActivityManager* manager) {
  manager->updateProfilesAndSendNotification();
}

const std::optional<Array>& PowerActivityManager::_powerProfiles() {
  // The flag is separate from the optional because "the service gave none" is an answer worth
  // keeping too. Testing the optional alone would ask the service again on every call while it has
  // no profiles. The two caches below work the same way.
  if (!profilesLoaded_) {
    _powerProfilesCache = power().copyPowerProfiles();
    profilesLoaded_ = true;
  }
  return _powerProfilesCache;
}

// Hands out a mutable reference, since _setValue_forKey_powerSource edits the cached custom
// settings in place before they are written.
std::optional<Dictionary>& PowerActivityManager::_powerPreferences() {
  if (!preferencesLoaded_) {
    _powerPreferencesCache = power().copyPowerPreferences();
    preferencesLoaded_ = true;
  }
  return _powerPreferencesCache;
}

const std::optional<Dictionary>& PowerActivityManager::_activePowerProfiles() {
  if (!activeLoaded_) {
    _activePowerProfilesCache = power().copyActivePowerProfiles();
    activeLoaded_ = true;
  }
  return _activePowerProfilesCache;
}

void PowerActivityManager::_refreshPowerProfiles() {
  // A cache that was never read stays unloaded; its first reader fetches it anyway.
  if (profilesLoaded_) _powerProfilesCache = power().copyPowerProfiles();
}

void PowerActivityManager::_refreshPowerPreferences() {
  if (preferencesLoaded_) _powerPreferencesCache = power().copyPowerPreferences();
}

void PowerActivityManager::_refreshActivePowerProfiles() {
  if (activeLoaded_) _activePowerProfilesCache = power().copyActivePowerProfiles();
}

void PowerActivityManager::updateProfilesAndSendNotification() {
  // Each cache is emptied together with its flag: an empty cache still marked as loaded would pass
  // for "the service has none". All of this comes before the post, so whoever reads through this
  // manager after the notification gets fresh values.
  _powerPreferencesCache.reset();
  preferencesLoaded_ = false;
  _activePowerProfilesCache.reset();
  activeLoaded_ = false;
  _upsShutdownLevels.reset();
  platform::services().distributedNotificationCenter->post(kPowerManagerConfigUpdatedNotification, nullptr,
                                                           platform::NotificationReach::currentSession);
}

// The result points into one of the caches, so it is valid only until that cache is edited,
// reloaded or dropped; callers copy what they need to keep. Indexes below -1, a list that was not
// given and an entry that is not a dictionary all end in nullptr.
const Dictionary* PowerActivityManager::settingsFor(std::int64_t index, const std::string& source) {
  const Dictionary* base = nullptr;
  if (index == -1) {
    const auto& custom = _powerPreferences();
    base = custom ? &*custom : nullptr;
  } else if (const auto& profiles = _powerProfiles(); profiles && index >= 0) {
    const Value* profile = profiles->at(static_cast<std::size_t>(index));
    base = profile ? profile->dictionaryValue() : nullptr;
  }
  if (base == nullptr) return nullptr;
  const Value* settings = base->find(source);
  return settings ? settings->dictionaryValue() : nullptr;
}

std::optional<Value> PowerActivityManager::_valueForKey_powerSource(std::string_view key, const std::string& source) {
  const auto& active = _activePowerProfiles();
  if (!active) return std::nullopt;
  // With "Battery Power" active at 2, this picks the third profile, then its "Battery Power"
  // dictionary, in which `key` is looked up.
  const Dictionary* settings = settingsFor(indexOf(*active, source), source);
  if (settings == nullptr) return std::nullopt;
  const Value* value = settings->find(key);
  if (value == nullptr) return std::nullopt;
  // Returned as a copy, so it outlives a later drop of the caches.
  return *value;
}

void PowerActivityManager::_setValue_forKey_powerSource(const Value& value, std::string_view key,
                                                        const std::string& source) {
  if (!_activePowerProfiles()) return;
  (void)_powerPreferences();
  // A copy, because the steps below still need the old indexes, even if the cache is dropped or
  // reloaded in between.
  const Dictionary active = *_activePowerProfiles();
  const std::int64_t current = indexOf(active, source);
  const Dictionary* base = settingsFor(current, source);
  // Copied before anything is stored: when the source already runs on the custom settings, `base`
  // points into the very dictionary that custom->set() changes below.
  Dictionary settings = base ? *base : Dictionary();
  settings.set(std::string(key), value);
  if (auto tool = frame::gatedTool()) {
    auto& custom = _powerPreferences();
    // With no custom settings yet, the dictionary starts empty and gets an entry for this source
    // alone; entries of other sources that exist already are kept and written along.
    if (!custom) custom = Dictionary();
    custom->set(source, settings);
    tool->writePowerManagerActivityProfile(*custom);
  }
  std::int64_t found = -1;
  if (const auto& profiles = _powerProfiles()) {
    // Runs from the end so that the last equal profile wins. Testing before the decrement keeps
    // the unsigned index from wrapping: three profiles are visited as 2, 1, 0, and an empty list
    // not at all.
    for (std::size_t i = profiles->size(); i-- > 0;) {
      const Value* profile = profiles->at(i);
      const Value* candidate =
          profile && profile->dictionaryValue() ? profile->dictionaryValue()->find(source) : nullptr;
      // The whole dictionary of the source must be equal, not just the changed key.
      if (candidate && candidate->dictionaryValue() && *candidate->dictionaryValue() == settings) {
        found = static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  // A source on custom settings (-1) whose new values match no profile stays at -1, and the
  // service's active profiles need no change. Had the change made them equal to profile 1, the
  // source would move from -1 to 1.
  if (found == current) return;
  // Starts from all the active entries, so the other sources keep their profiles.
  Dictionary changed = active;
  changed.set(source, Value(static_cast<std::int32_t>(found)));
  setActivePowerProfiles(changed);
  // Read back instead of storing `changed`: setActivePowerProfiles only logs a failure, so the
  // service's own answer is the one to keep.
  _activePowerProfilesCache = power().copyActivePowerProfiles();
  activeLoaded_ = true;
}

std::uint32_t PowerActivityManager::displaySleepsFor(const std::string& source) {
  // The local optional owns the value that the pointer on the next line refers to, so it has to
  // live until the conversion is done.
  const auto value = _valueForKey_powerSource(kDisplaySleepTimerKey, source);
  return unsignedMeaning(value ? &*value : nullptr);
}
std::uint32_t PowerActivityManager::diskSleeps(const std::string& source) {
  const auto value = _valueForKey_powerSource(kDiskSleepTimerKey, source);
  return unsignedMeaning(value ? &*value : nullptr);
}
std::uint32_t PowerActivityManager::systemSleeps(const std::string& source) {
  const auto value = _valueForKey_powerSource(kSystemSleepTimerKey, source);
  return unsignedMeaning(value ? &*value : nullptr);
}
void PowerActivityManager::setMinutesUntilDisplaySleeps_for(std::uint32_t minutes, const std::string& source) {
  // Stored as a signed 32-bit number, which holds counts up to 2147483647 unchanged.
  _setValue_forKey_powerSource(Value(static_cast<std::int32_t>(minutes)), kDisplaySleepTimerKey, source);
}
void PowerActivityManager::setMinutesUntilDiskSleeps_for(std::uint32_t minutes, const std::string& source) {
  _setValue_forKey_powerSource(Value(static_cast<std::int32_t>(minutes)), kDiskSleepTimerKey, source);
}
void PowerActivityManager::setMinutesUntilSystemSleeps_for(std::uint32_t minutes, const std::string& source) {
  _setValue_forKey_powerSource(Value(static_cast<std::int32_t>(minutes)), kSystemSleepTimerKey, source);
}

// Defines the getter, setter and support query of one switch around one key, so the three cannot
// drift apart. A switch stored as false reads the same as a missing one through the getter; only
// the support query, which tests for presence, tells them apart.
#define OSTREL_POWER_SWITCH(getter, setter, support, key)                      \
  bool PowerActivityManager::getter(const std::string& source) {               \
    const auto value = _valueForKey_powerSource(key, source);                  \
    return booleanMeaning(value ? &*value : nullptr);                          \
  }                                                                            \
  void PowerActivityManager::setter(bool enabled, const std::string& source) { \
    _setValue_forKey_powerSource(Value(enabled), key, source);                 \
  }                                                                            \
  bool PowerActivityManager::support(const std::string& source) {              \
    return _valueForKey_powerSource(key, source).has_value();                  \
  }
OSTREL_POWER_SWITCH(enablePowerButtonSleepFor, setEnablePowerButtonSleep_for, supportsEnablePowerButtonSleepFor,
                    kSleepOnPowerButtonKey)
OSTREL_POWER_SWITCH(wakesOnLANFor, setWakesOnLAN_for, supportsWakeOnLANFor, kWakeOnLANKey)
OSTREL_POWER_SWITCH(wakesOnRingFor, setWakesOnRing_for, supportsWakeOnRingFor, kWakeOnRingKey)
OSTREL_POWER_SWITCH(autoRestartsFor, setAutoRestarts_for, supportsAutoRestartFor, kAutoRestartKey)
OSTREL_POWER_SWITCH(reducedCPUSpeedFor, setReducedCPUSpeed_for, supportsReducedCPUSpeedFor, kReduceSpeedKey)
OSTREL_POWER_SWITCH(dynamicPowerStepFor, setDynamicPowerStep_for, supportsDynamicPowerStep, kDynamicPowerStepKey)
OSTREL_POWER_SWITCH(lowerDisplayBrightnessFor, setLowerDisplayBrightness_for, supportsLowerDisplayBrightnessFor,
                    kReduceBrightnessKey)
OSTREL_POWER_SWITCH(sleepUsesDimFor, setSleepUsesDim_for, supportsSleepUsesDimFor, kDisplaySleepUsesDimKey)
#undef OSTREL_POWER_SWITCH

Dictionary PowerActivityManager::activityProfile() {
  Array list;
  const auto& custom = _powerPreferences();
  // The custom settings go first, so each profile sits one place later than its index: -1 becomes
  // position 0 and index 2 becomes position 3. The empty dictionary stands in when there are no
  // custom settings; without it every profile would be one place off.
  list.push_back(custom ? Value(*custom) : Value(Dictionary()));
  if (const auto& profiles = _powerProfiles()) {
    for (const Value& profile : *profiles) list.push_back(profile);
  }
  Dictionary result;
  const auto active = power().copyActivePowerProfiles();
  if (!active) return result;
  for (const auto& item : *active) {
    const std::string& source = item.key();
    if (!hasPowerSource(source)) continue;
    const std::int64_t position = indexOf(*active, source) + 1;
    // Only an index below -1 gets here with a negative position, which the cast to std::size_t
    // would turn into a huge one.
    if (position < 0) continue;
    const Value* element = list.at(static_cast<std::size_t>(position));
    const Value* settings = element && element->dictionaryValue() ? element->dictionaryValue()->find(source) : nullptr;
    // A source whose profile holds nothing for it is left out of the result, not given an empty
    // entry.
    if (settings) result.set(source, *settings);
  }
  return result;
}

float PowerActivityManager::ratingForPowerProfile_powerSource(std::int32_t index, const std::string& source) {
  const Dictionary* settings = settingsFor(index, source);
  const float s = floatMeaning(settings ? settings->find(kSystemSleepTimerKey) : nullptr);
  const float d = floatMeaning(settings ? settings->find(kDisplaySleepTimerKey) : nullptr);
  // 360 is twice 180 and 0.33333334 is 180 / 540, so "never" weighs like 180 minutes in both
  // parts. System sleep counts double: system 30 and display 10 rate 60/540 + 10/540, about 0.13.
  // The longer the machine stays awake, the higher the rating. An index without settings has both
  // timers at 0 and so rates about 1.0.
  const float systemPart = s == 0.0F ? 360.0F : 2.0F * s;
  const float displayPart = d == 0.0F ? 0.33333334F : d / 540.0F;
  return displayPart + systemPart / 540.0F;
}

void PowerActivityManager::setActivePowerProfiles(const Dictionary& profiles) {
  // The status goes no further than the log; a caller that has to know the outcome must read the
  // active profiles again.
  const platform::PowerStatus status = power().setActivePowerProfiles(profiles);
  if (status == platform::kPowerNoError) return;
  if (status == platform::kPowerNotPrivileged) {
    log::line("You do not have permissions to set the active power profile");
  } else {
    log::line("Error setting active power profile");
  }
}

void PowerActivityManager::write() {
  log::line("[PowerManagerConfig write] is deprecated!");
}

bool PowerActivityManager::hasBattery() {
  return hasPowerSource(platform::kBatteryPowerSource);
}

bool PowerActivityManager::hasUPS() {
  return hasPowerSource(platform::kUPSPowerSource);
}

bool PowerActivityManager::hasPowerSource(std::string_view source) {
  return power().isPowerSourcePresent(source);
}

bool PowerActivityManager::supportsRestartOnHang() {
  return power().hasWatchdogTimer();
}

bool PowerActivityManager::restartsOnHang() {
  // The file is read on each call and nothing is kept, so a change of the job shows at the next
  // call.
  const auto job =
      readPropertyListFile(platform::systemPath("/System/Library/KelpDaemons/" + std::string(kWatchdogJobFile)));
  if (!job || !job->dictionaryValue()) return false;
  const Value* disabled = job->dictionaryValue()->find("Disabled");
  if (disabled == nullptr) return true;
  return !booleanMeaning(disabled);
}

void PowerActivityManager::setRestartsOnHang(bool restarts) {
  if (auto tool = frame::gatedTool()) tool->kelpctl_load(std::string(kWatchdogJobFile), restarts);
}

std::optional<Dictionary> PowerActivityManager::upsActivityProfile() {
  // There is no loaded flag here: while no levels are held, each call asks again, so a UPS
  // connected later is found. Levels once held are returned without another look for the UPS,
  // until a change report or a write drops them.
  if (!_upsShutdownLevels && hasUPS())
    _upsShutdownLevels = power().copyUPSShutdownLevels(platform::kUPSDefaultThresholds);
  return _upsShutdownLevels;
}

bool PowerActivityManager::upsSupportsShutdownKey(const std::string& key) {
  const auto levels = upsActivityProfile();
  return levels && levels->contains(key);
}

bool PowerActivityManager::upsShutdownEnabledForKey(const std::string& key) {
  const auto levels = upsActivityProfile();
  // Each step passes a null on, so a missing UPS, an unknown key or an entry that is not a
  // dictionary all read as not enabled.
  const Value* level = levels ? levels->find(key) : nullptr;
  const Dictionary* threshold = level ? level->dictionaryValue() : nullptr;
  return booleanMeaning(threshold ? threshold->find("Enabled") : nullptr);
}

std::uint32_t PowerActivityManager::upsShutdownValueForKey(const std::string& key) {
  const auto levels = upsActivityProfile();
  const Value* level = levels ? levels->find(key) : nullptr;
  const Dictionary* threshold = level ? level->dictionaryValue() : nullptr;
  return unsignedMeaning(threshold ? threshold->find("Value") : nullptr);
}

void PowerActivityManager::setUPSShutdownEnabled_forKey(bool enabled, const std::string& key) {
  const auto levels = upsActivityProfile();
  const Value* level = levels ? levels->find(key) : nullptr;
  if (level == nullptr || !level->dictionaryValue()) return;
  // Edits a copy of the whole threshold, so the other fields are sent along: {Enabled: true,
  // Value: 20} goes out as {Enabled: false, Value: 20}. The cached levels are not edited.
  Dictionary threshold = *level->dictionaryValue();
  threshold.set("Enabled", enabled);
  writeUPSSettings_forKey(threshold, key);
}

void PowerActivityManager::setUPSShutdownValue_forKey(std::uint32_t value, const std::string& key) {
  // The limits depend on the key: a level of 150 becomes 100 and 0 minutes left becomes 1, while
  // other keys pass unchanged. This runs before the key is looked up, so the message can be logged
  // even when nothing is written.
  if (key == "UPSShutdownAtLevel" && value > 100) {
    log::line("Attempt was made to set shutdown percentage to value greater than 100 - setting to 100");
    value = 100;
  } else if (key == "UPSShutdownAtMinutesLeft" && value == 0) {
    log::line("Attempt was made to set 'shutdown at minutes left' to value less than or equal to 0 - setting to 1");
    value = 1;
  }
  const auto levels = upsActivityProfile();
  const Value* level = levels ? levels->find(key) : nullptr;
  if (level == nullptr || !level->dictionaryValue()) return;
  Dictionary threshold = *level->dictionaryValue();
  threshold.set("Value", Value(static_cast<std::int32_t>(value)));
  writeUPSSettings_forKey(threshold, key);
}

void PowerActivityManager::writeUPSSettings_forKey(const Dictionary& settings, const std::string& key) {
  auto tool = frame::gatedTool();
  // Leaves before the reset, so with the gate closed the cached levels stay as they are.
  if (!tool) return;
  // Dropped instead of updated, so the next read takes the levels from the service. `settings`
  // cannot dangle through this when it comes from upsActivityProfile(), which returns a copy.
  _upsShutdownLevels.reset();
  tool->writePowerManagerUPSSettings_forKey(settings, key);
}

std::optional<Dictionary> PowerActivityManager::repeatingPowerEvents() {
  return power().copyRepeatingPowerEvents();
}

std::int32_t PowerActivityManager::scheduleRepeatingPowerEvent(const Dictionary& event) {
  auto tool = frame::gatedTool();
  // Gives the status the service itself uses for missing privileges, so callers can treat a closed
  // gate and a refusal alike.
  if (!tool) return platform::kPowerNotPrivileged;
  return tool->scheduleRepeatingPowerEvent(event);
}

std::int32_t PowerActivityManager::cancelAllRepeatingPowerEvents() {
  auto tool = frame::gatedTool();
  if (!tool) return platform::kPowerNotPrivileged;
  return tool->cancelAllRepeatingPowerEvents();
}

}  // namespace ostrel
