// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl energy show | set SETTING VALUE | profiles | use INDEX: the machine's energy settings
// for each power source, its predefined profiles and which one each source runs with. Changing a
// setting authenticates as an administrator (a root process as root) and goes through the helper
// tool; choosing a profile goes to the power-management service in this process.

#include <algorithm>
#include <charconv>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/platform/PowerManagement.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/energy/PowerActivityManager.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

namespace platform = ostrel::platform;
using ostrel::PowerActivityManager;
using ostrel::Value;

// Shows and changes the energy settings and active profile of each power source. addEnergyCommand
// binds the parsed options to show, set, profiles and use, which work on a PowerActivityManager
// and give up when it has no active profiles to offer. Profiles are numbered from 0, with -1
// standing for the custom settings. The two changing commands do not take a write for granted: set
// builds a second manager and use asks the power-management service, and both compare what they
// read with what was asked. The order of kSources matters, since sourceNamed picks entries by
// position and the tables use it for their columns.
const std::vector<std::string> kSources = {std::string(platform::kACPowerSource),
                                           std::string(platform::kBatteryPowerSource),
                                           std::string(platform::kUPSPowerSource)};

// The settings by the names the command line uses, with their keys; the first three are minutes.
struct Setting {
  // The spelling matched exactly by `set` and shown as the row label by `show`.
  const char* name;
  // The key under which the manager, the profiles and the custom settings hold the value; `show`
  // also uses it as the name in JSON.
  std::string_view key;
  // Decides both how `set` parses a value and how textOf prints it: true means a count of minutes
  // in which 0 is "never", false means on or off.
  bool minutes;
};
// Both `show` and `set` walk this table, and so do the suggestions for a mistyped name, so a new
// row reaches all three. Its order is the order of the rows that `show` prints.
constexpr Setting kSettings[] = {
    {"display-sleep", ostrel::kDisplaySleepTimerKey, true},
    {"disk-sleep", ostrel::kDiskSleepTimerKey, true},
    {"system-sleep", ostrel::kSystemSleepTimerKey, true},
    {"power-button-sleep", ostrel::kSleepOnPowerButtonKey, false},
    {"wake-on-lan", ostrel::kWakeOnLANKey, false},
    {"wake-on-ring", ostrel::kWakeOnRingKey, false},
    {"restart-after-power-loss", ostrel::kAutoRestartKey, false},
    {"reduce-speed", ostrel::kReduceSpeedKey, false},
    {"dynamic-power-step", ostrel::kDynamicPowerStepKey, false},
    {"reduce-brightness", ostrel::kReduceBrightnessKey, false},
    {"sleep-uses-dim", ostrel::kDisplaySleepUsesDimKey, false},
};

// "ac", "battery", "ups" or a power-source key as it stands.
std::optional<std::string> sourceNamed(const std::string& name) {
  // The positions must agree with the order of kSources: ac is 0, battery 1 and ups 2. Matching is
  // exact, so another spelling is accepted only if it equals one of the full keys.
  if (name == "ac") return kSources[0];
  if (name == "battery") return kSources[1];
  if (name == "ups") return kSources[2];
  if (std::find(kSources.begin(), kSources.end(), name) != kSources.end()) return name;
  return std::nullopt;
}

// The first kind that answers wins, in the order boolean, integer, real, string. A value of
// another kind, such as a dictionary, becomes null.
Json jsonOf(const Value& value) {
  if (const auto flag = value.booleanValue()) return *flag;
  if (const auto number = value.integerValue()) return *number;
  if (const auto real = value.realValue()) return *real;
  if (const auto* text = value.stringValue()) return *text;
  return nullptr;
}

// With `minutes` set, 0 gives "never" and 15 gives "15 min"; without it, 15 gives plain "15". A
// boolean is "on" or "off" whichever way the flag stands, and what is neither boolean nor integer
// falls back to its description.
std::string textOf(const Value& value, bool minutes) {
  if (const auto flag = value.booleanValue()) return *flag ? "on" : "off";
  if (const auto number = value.integerValue()) {
    if (minutes) return *number == 0 ? "never" : std::to_string(*number) + " min";
    return std::to_string(*number);
  }
  return value.description();
}

// A source with no entry, or with one that is not an integer, counts as running profile 0. The
// result alone therefore cannot tell "unknown" from the first profile, which is why the commands
// check _activePowerProfiles() themselves beforehand.
std::int64_t activeIndex(PowerActivityManager& manager, const std::string& source) {
  const auto& active = manager._activePowerProfiles();
  const Value* entry = active ? active->find(source) : nullptr;
  return entry && entry->integerValue() ? *entry->integerValue() : 0;
}

// Turns the index -1 back into the word that `use` accepts for it.
std::string profileName(std::int64_t index) {
  return index == -1 ? "custom" : std::to_string(index);
}

// Minutes since midnight as a 24-hour clock: 450 gives 450 / 60 = 7 and 450 % 60 = 30, so "07:30".
// The width is set twice because a stream forgets it after one number, while the fill character
// stays.
std::string clockOf(std::int64_t minutes) {
  std::ostringstream text;
  text << std::setfill('0') << std::setw(2) << minutes / 60 << ':' << std::setw(2) << minutes % 60;
  return text.str();
}

int show(const OutputOptions& output) {
  const auto manager = PowerActivityManager::init();
  // The active profiles serve as the test for whether anything could be read; without this check
  // activeIndex would report profile 0 for each source.
  if (!manager->_activePowerProfiles()) return fail("cannot read the machine's energy settings");
  const platform::PowerCapabilities can = platform::services().powerManagement->capabilities();
  const auto ups = manager->upsActivityProfile();
  const auto events = manager->repeatingPowerEvents();
  if (output.jsonMode() != JsonMode::Off) {
    Json sources = Json::array();
    for (const std::string& source : kSources) {
      Json settings = Json::object();
      for (const Setting& setting : kSettings) {
        // A setting the source has no value for is left out of the JSON object, whereas the table
        // shows it as "-".
        if (const auto value = manager->_valueForKey_powerSource(setting.key, source))
          settings[std::string(setting.key)] = jsonOf(*value);
      }
      sources.push_back(Json{{"source", source},
                             {"present", manager->hasPowerSource(source)},
                             {"activeProfile", activeIndex(*manager, source)},
                             {"settings", settings}});
    }
    // Stays null when there is no UPS profile, so a reader can tell that from a profile without
    // entries, which is an empty object.
    Json levels = nullptr;
    if (ups) {
      levels = Json::object();
      for (const auto& entry : *ups) {
        // An entry that is not a dictionary is still listed, with null for both fields; each
        // lookup is guarded so that a missing part never gets dereferenced.
        const auto* threshold = entry.value().dictionaryValue();
        const Value* enabled = threshold ? threshold->find("Enabled") : nullptr;
        const Value* value = threshold ? threshold->find("Value") : nullptr;
        levels[entry.key()] = Json{{"enabled", enabled ? jsonOf(*enabled) : Json(nullptr)},
                                   {"value", value ? jsonOf(*value) : Json(nullptr)}};
      }
    }
    Json repeating = Json::object();
    // value_or returns a dictionary by value, and the range-for keeps that temporary alive for the
    // whole loop. Without any events the loop runs over an empty dictionary and `repeating` stays
    // an empty object.
    for (const auto& entry : events.value_or(ostrel::Dictionary())) {
      const auto* event = entry.value().dictionaryValue();
      const Value* time = event ? event->find("time") : nullptr;
      const Value* weekdays = event ? event->find("weekdays") : nullptr;
      // The time stays the stored number here, so that 450 is not turned into "07:30" as it is in
      // the text form.
      repeating[entry.key()] = Json{{"time", time ? jsonOf(*time) : Json(nullptr)},
                                    {"weekdays", weekdays ? jsonOf(*weekdays) : Json(nullptr)}};
    }
    printJson(Json{{"sources", sources},
                   {"ups", levels},
                   {"restartOnHang",
                    Json{{"supported", manager->supportsRestartOnHang()}, {"on", manager->restartsOnHang()}}},
                   {"repeatingEvents", repeating},
                   {"linux", Json{{"logind", can.logind},
                                  {"powerProfilesDaemon", can.powerProfilesDaemon},
                                  {"nut", can.nut},
                                  {"wakeAlarm", can.wakeAlarm},
                                  {"watchdog", can.watchdog}}}},
              output.jsonMode());
    return ostrelctl::kExitSuccess;
  }
  std::vector<std::string> headers{"SETTING"};
  for (const std::string& source : kSources)
    headers.push_back(source + (manager->hasPowerSource(source) ? "" : " (absent)"));
  Table table(headers);
  std::vector<std::string> profileRow{"profile"};
  // Each row is one label followed by one cell per entry of kSources, in the same order as the
  // headers.
  for (const std::string& source : kSources) profileRow.push_back(profileName(activeIndex(*manager, source)));
  table.addRow(profileRow);
  for (const Setting& setting : kSettings) {
    std::vector<std::string> row{setting.name};
    for (const std::string& source : kSources) {
      const auto value = manager->_valueForKey_powerSource(setting.key, source);
      row.push_back(value ? textOf(*value, setting.minutes) : "-");
    }
    table.addRow(row);
  }
  table.print(output);
  std::vector<std::pair<std::string, std::string>> fields;
  if (ups) {
    for (const auto& entry : *ups) {
      const auto* threshold = entry.value().dictionaryValue();
      const Value* enabled = threshold ? threshold->find("Enabled") : nullptr;
      const Value* value = threshold ? threshold->find("Value") : nullptr;
      // A missing or non-boolean "Enabled" counts as off in the text form. An enabled threshold
      // whose value is 20 reads "on, 20"; the number is printed plainly because minutes is false.
      // The "-" is made a std::string so that both branches have one type and the + joins strings
      // instead of adding pointers.
      fields.emplace_back(entry.key(), (enabled && enabled->booleanValue().value_or(false) ? "on, " : "off, ") +
                                           (value ? textOf(*value, false) : std::string("-")));
    }
  } else {
    fields.emplace_back("UPS", "none");
  }
  // Support is asked first, so "off" means a machine that could restart after a hang but is not
  // set to.
  fields.emplace_back("restart after a hang", !manager->supportsRestartOnHang() ? "not supported (no watchdog)"
                                              : manager->restartsOnHang()       ? "on"
                                                                                : "off");
  for (const auto& entry : events.value_or(ostrel::Dictionary())) {
    const auto* event = entry.value().dictionaryValue();
    const Value* time = event ? event->find("time") : nullptr;
    // A time that is missing or not an integer shows as "?", and the event itself is still listed.
    fields.emplace_back("repeating " + entry.key(),
                        time && time->integerValue() ? clockOf(*time->integerValue()) : "?");
  }
  printFields(fields);
  return kExitSuccess;
}

// Accepts a decimal number only if it fills the whole text: "15" gives 15, while "15m", " 15",
// "+15" and an empty text give nothing, as does a number too large for 64 bits. "-5" does parse,
// so the callers check the range themselves.
std::optional<std::int64_t> numberOf(const std::string& text) {
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The checks run from cheap to costly: the names and the value first, then whether the machine has
// the setting, and only then the authentication. A request that cannot succeed is thus refused
// before the administrator session is opened.
int set(const std::string& name, const std::string& text, const std::string& sourceName, const AuthOptions& auth) {
  const auto setting =
      std::find_if(std::begin(kSettings), std::end(kSettings), [&](const Setting& s) { return name == s.name; });
  if (setting == std::end(kSettings)) {
    std::vector<std::string> names;
    for (const Setting& s : kSettings) names.emplace_back(s.name);
    // Empty when no name is near enough, in which case the message leaves out the suggestion.
    const std::string nearest = nearestName(name, names);
    return fail("no energy setting is called " + quotedForTerminal(name) +
                (nearest.empty() ? "" : "; did you mean '" + nearest + "'?"));
  }
  const auto source = sourceNamed(sourceName);
  if (!source) return fail(quotedForTerminal(sourceName) + " is no power source; the sources are ac, battery and ups");
  Value value;
  if (setting->minutes) {
    const auto minutes = text == "never" ? std::optional<std::int64_t>(0) : numberOf(text);
    // The range is checked on the 64-bit number before it is narrowed below. 2147483647 still fits
    // 32 signed bits and is accepted, while 2147483648 is refused instead of changing value in the
    // cast. "never" has already become 0 and passes.
    if (!minutes || *minutes < 0 || *minutes > 0x7FFFFFFF)
      return fail(quotedForTerminal(text) + " is not a number of minutes (0 or \"never\" for never)");
    value = Value(static_cast<std::int32_t>(*minutes));
  } else if (text == "on" || text == "yes" || text == "true") {
    value = Value(true);
  } else if (text == "off" || text == "no" || text == "false") {
    value = Value(false);
  } else {
    return fail(quotedForTerminal(text) + " is neither on nor off");
  }
  const auto manager = PowerActivityManager::init();
  if (!manager->_activePowerProfiles()) return fail("cannot read the machine's energy settings");
  // A setting that has no current value for this source is treated as unsupported, so `set`
  // changes existing settings and does not introduce new ones.
  if (!manager->_valueForKey_powerSource(setting->key, *source)) {
    return fail(std::string(setting->name) + " is not supported for " + *source + " on this machine");
  }
  std::string error;
  // Held in a local variable so that the session lasts through the change and the checks after it,
  // until the function returns.
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  manager->_setValue_forKey_powerSource(value, setting->key, *source);
  // A second manager is made for the comparison, so that the result does not rest on what the
  // first one holds after being told to change the value.
  const auto after = PowerActivityManager::init();
  const auto now = after->_valueForKey_powerSource(setting->key, *source);
  // The active value decides success. If it differs, the custom settings are looked at to tell two
  // failures apart. Say disk-sleep was set to 10 and still reads 30: when the custom settings hold
  // 10, the value was stored but is not in force; when they do not, the change was not made at
  // all. Both end with exit status 1.
  if (!now || *now != value) {
    const auto& custom = after->_powerPreferences();
    const Value* settings = custom ? custom->find(*source) : nullptr;
    const Value* kept =
        settings && settings->dictionaryValue() ? settings->dictionaryValue()->find(setting->key) : nullptr;
    if (kept && *kept == value) {
      return fail("the custom settings of " + *source + " now hold " + setting->name +
                  ", but this process may not make them the active ones");
    }
    return fail("the helper tool did not change " + std::string(setting->name));
  }
  std::cout << setting->name << " for " << *source << " is " << textOf(value, setting->minutes) << '\n';
  return kExitSuccess;
}

int profiles(const OutputOptions& output) {
  const auto manager = PowerActivityManager::init();
  const auto& list = manager->_powerProfiles();
  if (!list || !manager->_activePowerProfiles()) return fail("cannot read the machine's energy settings");
  // Looks up one timer of one source, in the custom settings for -1 and in the list of predefined
  // profiles otherwise. Each level may be absent, and any gap gives an empty result that the
  // callers show as "-" or null.
  const auto timer = [&](std::int64_t index, const std::string& source, std::string_view key) -> std::optional<Value> {
    // The other branch of the conditional is a temporary, so the result is a temporary too, even
    // for the custom settings, and it lives only until the lambda returns. `settings` and `value`
    // may point into it.
    const auto& base = index == -1 ? manager->_powerPreferences() : std::optional<ostrel::Dictionary>();
    const Value* profile = index == -1 ? nullptr : list->at(static_cast<std::size_t>(index));
    const ostrel::Dictionary* settings = nullptr;
    if (base) settings = base->find(source) ? base->find(source)->dictionaryValue() : nullptr;
    if (profile && profile->dictionaryValue() && profile->dictionaryValue()->find(source))
      settings = profile->dictionaryValue()->find(source)->dictionaryValue();
    const Value* value = settings ? settings->find(key) : nullptr;
    // The value has to be copied out, because a pointer could refer to `base`, which is gone after
    // the return.
    return value ? std::optional<Value>(*value) : std::nullopt;
  };
  // The JSON rows and the table are filled side by side in one loop, so both forms list the same
  // profiles; only the one asked for is printed.
  Json rows = Json::array();
  Table table({"PROFILE", "SOURCE", "DISPLAY", "DISK", "SYSTEM", "RATING", "ACTIVE"});
  // Starts at -1 so that the custom settings come first; a list of three profiles gives -1, 0, 1
  // and 2. The size is cast to a signed type because in an unsigned comparison -1 would be a huge
  // number and the loop would end before it began.
  for (std::int64_t index = -1; index < static_cast<std::int64_t>(list->size()); ++index) {
    for (const std::string& source : kSources) {
      const auto display = timer(index, source, ostrel::kDisplaySleepTimerKey);
      const auto disk = timer(index, source, ostrel::kDiskSleepTimerKey);
      const auto system = timer(index, source, ostrel::kSystemSleepTimerKey);
      // A source for which the profile has none of the three timers gets no row; with at least
      // one, the row appears and the gaps are marked.
      if (!display && !disk && !system) continue;
      const float rating = manager->ratingForPowerProfile_powerSource(static_cast<std::int32_t>(index), source);
      const bool active = activeIndex(*manager, source) == index;
      rows.push_back(Json{{"profile", index},
                          {"source", source},
                          {"displaySleep", display ? jsonOf(*display) : Json(nullptr)},
                          {"diskSleep", disk ? jsonOf(*disk) : Json(nullptr)},
                          {"systemSleep", system ? jsonOf(*system) : Json(nullptr)},
                          {"rating", rating},
                          {"active", active}});
      std::ostringstream ratingText;
      // The table rounds to three decimals, so 0.5 reads "0.500"; the JSON row above keeps the
      // number as it is.
      ratingText << std::fixed << std::setprecision(3) << rating;
      table.addRow({profileName(index), source, display ? textOf(*display, true) : "-",
                    disk ? textOf(*disk, true) : "-", system ? textOf(*system, true) : "-", ratingText.str(),
                    active ? "yes" : ""});
    }
  }
  if (output.jsonMode() != JsonMode::Off) {
    printJson(rows, output.jsonMode());
  } else {
    table.print(output);
  }
  return kExitSuccess;
}

int use(const std::string& profile, const std::string& sourceName) {
  const auto source = sourceNamed(sourceName);
  if (!source) return fail(quotedForTerminal(sourceName) + " is no power source; the sources are ac, battery and ups");
  const auto manager = PowerActivityManager::init();
  const auto& list = manager->_powerProfiles();
  const auto& active = manager->_activePowerProfiles();
  if (!list || !active) return fail("cannot read the machine's energy settings");
  // "custom" is another way to write -1, and "-1" itself passes the range check too. With three
  // profiles, the accepted indexes run from -1 to 2.
  const auto index = profile == "custom" ? std::optional<std::int64_t>(-1) : numberOf(profile);
  if (!index || *index < -1 || *index >= static_cast<std::int64_t>(list->size())) {
    return fail(quotedForTerminal(profile) + " is no profile: give custom or 0 to " + std::to_string(list->size() - 1));
  }
  // The setter takes the profiles of all sources together, so the current dictionary is copied and
  // one entry replaced. Passing just the new entry would leave out the choices of the other
  // sources.
  ostrel::Dictionary changed = *active;
  changed.set(*source, Value(static_cast<std::int32_t>(*index)));
  manager->setActivePowerProfiles(changed);
  // Asked of the service and not of the manager, so that the check sees the machine's state and
  // not the dictionary just handed over.
  const auto now = platform::services().powerManagement->copyActivePowerProfiles();
  const Value* entry = now ? now->find(*source) : nullptr;
  // An optional without a number is unequal to any index, so an entry that is not an integer
  // counts as a failure as well.
  if (!entry || entry->integerValue() != *index) {
    return fail("cannot make profile " + profileName(*index) + " active for " + *source +
                " (this process may not change the machine's energy settings)");
  }
  std::cout << *source << " runs with profile " << profileName(*index) << '\n';
  return kExitSuccess;
}

}  // namespace

// The options sit in shared pointers captured by the handlers, since parsing fills them and the
// handler reads them after this function has returned.
void addEnergyCommand(CommandLine& line) {
  CLI::App* energy = line.addGroup(line.program(), "energy",
                                   "show and change the energy settings of each power source (changing authenticates)");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*energy, "show", "show the settings each power source runs with",
                                        [output] { return show(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    // CLI11 leaves the variable alone when --source is absent, so this initial text is the
    // default. The name is checked in `set` by sourceNamed and not by the parser, so an unknown
    // source exits with 1 and not with the usage status 2.
    auto source = std::make_shared<std::string>("ac");
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*energy, "set", "change one setting of a power source (a sleep timer in minutes, or on/off)",
                        [name, value, source, auth] { return set(*name, *value, *source, *auth); });
    // SETTING has to be added before VALUE, because positional arguments are filled in the order
    // of their declaration.
    command->add_option("SETTING", *name, "display-sleep, disk-sleep, system-sleep, power-button-sleep, ...")
        ->required()
        ->type_name("");
    command->add_option("VALUE", *value, "minutes (never or 0 for never), or on/off")->required()->type_name("");
    command->add_option("--source", *source, "ac (the default), battery or ups")->type_name("SOURCE");
    addAuthOptions(*command, *auth);
  }
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*energy, "profiles", "list the custom settings and the predefined profiles with their ratings",
                        [output] { return profiles(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  {
    // Kept as text because it may be a word or a number; `use` tells them apart and checks the
    // range, which depends on the profiles the machine has.
    auto profile = std::make_shared<std::string>();
    auto source = std::make_shared<std::string>("ac");
    CLI::App* command = line.addCommand(*energy, "use", "make a profile (or the custom settings) a source's active one",
                                        [profile, source] { return use(*profile, *source); });
    command->add_option("PROFILE", *profile, "a profile's index, or custom")->required()->type_name("");
    command->add_option("--source", *source, "ac (the default), battery or ups")->type_name("SOURCE");
  }
}

}  // namespace ostrelctl
