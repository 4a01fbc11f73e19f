// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/MachinePowerManagement.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/GLibHandles.h"
#include "ostrel/platform/linux/PowerBus.h"
#include "ostrel/platform/linux/PowerConfigFiles.h"
#include "ostrel/platform/linux/SystemdManager.h"

namespace ostrel::platform::native {

namespace {

namespace fs = std::filesystem;

// These are the top-level keys of the state file. Each has a fallback when absent, so an empty
// state is valid. The setters below write the first four; PowerProfiles is only read, by
// profilesIn.
constexpr std::string_view kCustomKey = "Custom Profile";
constexpr std::string_view kActiveKey = "ActivePowerProfiles";
constexpr std::string_view kUPSKey = "UPSShutdownLevels";
constexpr std::string_view kEventsKey = "RepeatingPowerEvents";
constexpr std::string_view kProfilesKey = "PowerProfiles";

// Settings in this group must be integers that fit 32 bits, those in the next must be booleans. A
// key in neither makes isSettingsDictionary refuse the whole dictionary, so a new setting has to
// be listed in one of them.
constexpr std::string_view kMinuteSettings[] = {"Display Sleep Timer", "Disk Sleep Timer", "System Sleep Timer"};
constexpr std::string_view kBooleanSettings[] = {
    "Sleep On Power Button",  "Wake On LAN",        "Wake On Modem Ring", "Automatic Restart On Power Loss",
    "Reduce Processor Speed", "Dynamic Power Step", "ReduceBrightness",   "Display Sleep Uses Dim"};
constexpr std::string_view kThresholdKeys[] = {"UPSShutdownAtLevel", "UPSShutdownAfterMinutes",
                                               "UPSShutdownAtMinutesLeft"};
// The kinds become part of the unit file names, and applyEvents visits only these. Renaming one
// would leave the units written under its old name behind.
constexpr std::string_view kEventKinds[] = {"wake", "poweron", "sleep", "shutdown", "restart"};
// The position is the bit number in an event's weekday mask, Monday being bit 0. The texts are the
// day names that OnCalendar= accepts.
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

void say(const std::string& text) {
  log::line("MachinePowerManagement: " + text);
}

template <std::size_t N>
bool oneOf(std::string_view key, const std::string_view (&keys)[N]) {
  for (const std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// One source's settings of a profile: the minute timers and the switches this kind of machine
// has. No profile holds "Wake On Modem Ring" (no modem) or "Automatic Restart On Power Loss" (a
// firmware setting Linux does not reach), so the machine reports neither as supported.
Dictionary settingsOf(std::string_view source, int display, int disk, int system, bool reduce, bool dynamic) {
  Dictionary settings{{"Display Sleep Timer", display},   {"Disk Sleep Timer", disk},
                      {"System Sleep Timer", system},     {"Sleep On Power Button", true},
                      {"Reduce Processor Speed", reduce}, {"Dynamic Power Step", dynamic},
                      {"Display Sleep Uses Dim", true}};
  // Wake On LAN is present only for mains power and ReduceBrightness only for the battery; a UPS
  // gets neither.
  if (source == kACPowerSource) settings.set("Wake On LAN", false);
  if (source == kBatteryPowerSource) settings.set("ReduceBrightness", true);
  return settings;
}

// Gives the three power sources the same timers and speed switches; they differ only in the keys
// settingsOf adds for each source.
Dictionary profileOf(int display, int disk, int system, bool reduce, bool dynamic) {
  Dictionary profile;
  for (const std::string_view source : {kACPowerSource, kBatteryPowerSource, kUPSPowerSource})
    profile.set(std::string(source), settingsOf(source, display, disk, system, reduce, dynamic));
  return profile;
}

// The numbers are positions in the profile list: mains and UPS use the third default profile (10,
// 10 and 30 minutes), the battery the second (5, 10 and 15).
Dictionary defaultActiveProfiles() {
  return Dictionary{
      {std::string(kACPowerSource), 2}, {std::string(kBatteryPowerSource), 1}, {std::string(kUPSPowerSource), 2}};
}

// All three thresholds start disabled, so their values have no effect until one is enabled.
Dictionary defaultUPSLevels() {
  const auto level = [](int value) { return Dictionary{{"Enabled", false}, {"Value", value}}; };
  return Dictionary{
      {"UPSShutdownAtLevel", level(20)}, {"UPSShutdownAfterMinutes", level(5)}, {"UPSShutdownAtMinutesLeft", level(5)}};
}

// A part of the state, or its default.
const Dictionary* dictionaryIn(const Dictionary& state, std::string_view key) {
  const Value* value = state.find(key);
  return value ? value->dictionaryValue() : nullptr;
}

// A stored array replaces the defaults as a whole; the two are not merged. A stored value of
// another type is passed over.
Array profilesIn(const Dictionary& state) {
  if (const Value* own = state.find(kProfilesKey); own && own->arrayValue()) return *own->arrayValue();
  return defaultPowerProfiles();
}

// Until custom settings are stored, they are those of the profile at index 2, or at index 0 when a
// stored list has fewer than three. With the default list that means the 10, 10 and 30 minute
// profile.
Dictionary customIn(const Dictionary& state) {
  if (const Dictionary* own = dictionaryIn(state, kCustomKey)) return *own;
  const Array profiles = profilesIn(state);
  const Value* normal = profiles.at(profiles.size() > 2 ? 2 : 0);
  return normal && normal->dictionaryValue() ? *normal->dictionaryValue() : Dictionary();
}

Dictionary activeIn(const Dictionary& state) {
  if (const Dictionary* own = dictionaryIn(state, kActiveKey)) return *own;
  return defaultActiveProfiles();
}

Dictionary upsIn(const Dictionary& state) {
  if (const Dictionary* own = dictionaryIn(state, kUPSKey)) return *own;
  return defaultUPSLevels();
}

Dictionary eventsIn(const Dictionary& state) {
  if (const Dictionary* own = dictionaryIn(state, kEventsKey)) return *own;
  return Dictionary();
}

// The settings a source runs with: its active profile's, or the custom ones for -1.
std::optional<Dictionary> effectiveSettings(const Dictionary& state, std::string_view source) {
  const Dictionary active = activeIn(state);
  const Value* entry = active.find(source);
  // A source that the active dictionary leaves out, or gives a non-integer, runs with profile 0.
  const std::int64_t index = entry && entry->integerValue() ? *entry->integerValue() : 0;
  Dictionary base;
  if (index == -1) {
    base = customIn(state);
  } else {
    const Array profiles = profilesIn(state);
    // The state file may name a profile its list does not have, so the index is checked again here
    // and not only in setActivePowerProfiles. With five profiles, 0 to 4 pass and 5 gives nullopt.
    if (index < 0 || static_cast<std::uint64_t>(index) >= profiles.size()) return std::nullopt;
    const Dictionary* profile = profiles[static_cast<std::size_t>(index)].dictionaryValue();
    if (!profile) return std::nullopt;
    base = *profile;
  }
  // A profile or custom dictionary need not cover every source. For mains, nullopt makes
  // applyToPrograms leave the logind file and the processor profile as they are.
  const Dictionary* settings = dictionaryIn(base, source);
  if (!settings) return std::nullopt;
  return *settings;
}

// Accepts a dictionary whose keys are all known and whose values have the right type. An empty one
// passes, and so do negative minutes, which applyToPrograms treats like 0.
bool isSettingsDictionary(const Value& value) {
  const Dictionary* settings = value.dictionaryValue();
  if (!settings) return false;
  for (const auto& item : *settings) {
    const std::string& key = item.key();
    const Value& setting = item.value();
    if (oneOf(key, kMinuteSettings)) {
      const auto minutes = setting.integerValue();
      if (!minutes || *minutes < INT32_MIN || *minutes > INT32_MAX) return false;
    } else if (!oneOf(key, kBooleanSettings) || !setting.booleanValue()) {
      return false;
    }
  }
  return true;
}

// An event holds exactly two integers: the minutes since midnight, 0 to 1439, and a weekday mask
// of 1 to 127. A mask of 0 would name no day, and bits above the seventh have no weekday.
bool isEvent(const Value& value) {
  const Dictionary* event = value.dictionaryValue();
  if (!event || event->size() != 2) return false;
  const Value* time = event->find("time");
  const Value* weekdays = event->find("weekdays");
  return time && weekdays && time->integerValue() && *time->integerValue() >= 0 && *time->integerValue() < 1440 &&
         weekdays->integerValue() && *weekdays->integerValue() >= 1 && *weekdays->integerValue() <= 127;
}

// Replaces a file under the system root with `text` unless it holds that already, making its
// folders. false (logged) when it cannot.
bool replaceIfChanged(const char* absolutePath, const std::string& text) {
  const std::string path = systemPath(absolutePath);
  // A missing file compares unequal even to an empty text, so it is still created. Skipping equal
  // text leaves the file and its times untouched.
  if (readWholeFile(path) == text) return true;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::string error;
  if (ec || !writeFileAtomically(path, text, AtomicWriteOptions{}, &error)) {
    say(std::string("cannot write ") + absolutePath + ": " + (ec ? ec.message() : error));
    return false;
  }
  return true;
}

// A missing file is no error to fs::remove, so this returns true for it. A symbolic link is
// removed itself, not its target.
bool removeIfPresent(const std::string& absolutePath) {
  std::error_code ec;
  fs::remove(systemPath(absolutePath), ec);
  if (ec) say("cannot remove " + absolutePath + ": " + ec.message());
  return !ec;
}

// The timer and the service of a kind differ only in suffix. systemd pairs them by that shared
// name, as timerText writes no Unit= line.
std::string unitName(std::string_view kind, std::string_view suffix) {
  return std::string(kPowerUnitPrefix) + std::string(kind) + std::string(suffix);
}

// Expects an event that meets isEvent, since it reads both numbers unchecked. A time of 450 with
// weekdays 31 gives "Mon,Tue,Wed,Thu,Fri *-*-* 07:30:00": 450 / 60 is 7, the remainder is 30, and
// 31 sets bits 0 to 4.
std::string calendarOf(const Dictionary& event) {
  const auto time = *event.find("time")->integerValue();
  const auto weekdays = *event.find("weekdays")->integerValue();
  std::string days;
  for (int day = 0; day < 7; ++day) {
    if ((weekdays & (1 << day)) == 0) continue;
    if (!days.empty()) days += ',';
    days += kWeekdays[day];
  }
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:00", static_cast<int>(time / 60), static_cast<int>(time % 60));
  return days + " *-*-* " + clock;
}

// AccuracySec=1s is given because systemd otherwise may delay a timer by up to a minute to group
// wake-ups. The [Install] section matches the link that applyEvents makes in timers.target.wants.
std::string timerText(std::string_view kind, const Dictionary& event) {
  // Only the wake kinds need the machine awake for them; WakeSystem= resumes it from suspend.
  const bool wakes = kind == "wake" || kind == "poweron";
  return "# Written by ostrel: a repeating power event.\n[Unit]\nDescription=Repeating power event: " +
         std::string(kind) + "\n\n[Timer]\nOnCalendar=" + calendarOf(event) + "\n" +
         (wakes ? "WakeSystem=true\n" : "") + "AccuracySec=1s\n\n[Install]\nWantedBy=timers.target\n";
}

// For wake and poweron the firing of the timer is the whole effect, so their service runs a
// command that does nothing. A timer still needs a unit to start.
std::string serviceText(std::string_view kind) {
  std::string command = "/usr/bin/true";
  if (kind == "sleep") command = "/usr/bin/systemctl suspend";
  if (kind == "shutdown") command = "/usr/bin/systemctl poweroff";
  if (kind == "restart") command = "/usr/bin/systemctl reboot";
  return "# Written by ostrel: a repeating power event.\n[Unit]\nDescription=Repeating power event: " +
         std::string(kind) + "\n\n[Service]\nType=oneshot\nExecStart=" + command + "\n";
}

// rtcwake with `arguments`; only ever on "/" (an embedded machine's clock is not this one).
void runRTCWake(const std::vector<std::string>& arguments) {
  const char* executable = "/usr/sbin/rtcwake";
  if (::access(executable, X_OK) != 0) {
    say("the next power-on is not set: rtcwake is not installed");
    return;
  }
  LaunchOptions options;
  options.executable = executable;
  options.arguments = arguments;
  auto child = services().processLauncher->launch(options);
  if (!child) return;
  // Blocks the caller until rtcwake ends. A failure is only logged and does not change the status
  // applyEvents returns.
  const ExitStatus status = child->wait();
  if (!status.success()) say("rtcwake did not set the alarm of the real-time clock");
}

// Calls back when a given file name shows up in the events of a watched folder. The callback runs
// on whichever thread iterates the context that was the default when the object was made. The GLib
// source keeps a pointer to this object, so it must stay at one address.
class InotifySource final : public PowerChangeSource {
 public:
  InotifySource(FileDescriptor fd, std::string fileName, std::function<void()> changed)
      : fd_(std::move(fd)), fileName_(std::move(fileName)), changed_(std::move(changed)) {
    const MainContextPtr context = threadDefaultContext();
    source_.reset(lazy::g_unix_fd_source_new(fd_.get(), G_IO_IN));
    // A Unix descriptor source calls its function with the descriptor and condition as well,
    // though the setter takes a plain GSourceFunc; hence the cast through a generic function
    // pointer.
    lazy::g_source_set_callback(source_.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&onReadable)),
                                this, nullptr);
    lazy::g_source_attach(source_.get(), context.get());
  }

 private:
  static gboolean onReadable(gint, GIOCondition, gpointer self) {
    static_cast<InotifySource*>(self)->drain();
    // Keeps the source attached for later changes; the other value would remove it after the
    // first.
    return G_SOURCE_CONTINUE;
  }
  void drain() {
    // The kernel writes inotify_event structures into this buffer, so it needs their alignment for
    // the cast below.
    alignas(inotify_event) char buffer[4096];
    bool relevant = false;
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      // The descriptor is non-blocking, so once the queue is empty read fails and the loop ends
      // instead of stalling the main loop.
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events about the folder itself carry no name and have a length of 0. For the others the
        // name is padded with zero bytes, and the comparison stops at the first.
        if (event->len > 0 && fileName_ == event->name) relevant = true;
        // Events vary in size: the 16-byte header is followed by the padded name, so a name field
        // of 32 bytes moves the position by 48.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    // Called once after the queue is drained, so a burst of events for one save gives a single
    // notice.
    if (relevant) changed_();
  }

  FileDescriptor fd_;
  std::string fileName_;
  std::function<void()> changed_;
  // Declared last and so released first, while the descriptor and the callback still exist.
  SourcePtr source_;
};

}  // namespace

// The arguments are display, disk and system minutes, then the reduced-speed and dynamic-speed
// switches; 0 minutes means never. Saved states refer to profiles by position, so reordering this
// list would change what they select.
Array defaultPowerProfiles() {
  // From the longest battery life to the presentation that never sleeps.
  return Array{profileOf(2, 5, 10, true, true), profileOf(5, 10, 15, true, true), profileOf(10, 10, 30, false, true),
               profileOf(20, 30, 60, false, false), profileOf(0, 0, 0, false, false)};
}

// Gives the first local time strictly after `now` that fits the event, in seconds since the epoch,
// or nullopt for a malformed event.
std::optional<std::int64_t> nextOccurrence(const Dictionary& event, std::int64_t now) {
  if (!isEvent(Value(event))) return std::nullopt;
  const auto time = *event.find("time")->integerValue();
  const auto weekdays = *event.find("weekdays")->integerValue();
  const std::time_t start = static_cast<std::time_t>(now);
  std::tm today{};
  if (::localtime_r(&start, &today) == nullptr) return std::nullopt;
  // Eight days are tried, not seven. For a Monday-only event at 01:00 asked about on Monday at
  // 02:00, day 0 has passed, days 1 to 6 are other weekdays, and day 7 is the answer.
  for (int day = 0; day <= 7; ++day) {
    std::tm candidate = today;
    // The day may run past the end of the month; mktime carries it over and sets the matching
    // weekday.
    candidate.tm_mday += day;
    candidate.tm_hour = static_cast<int>(time / 60);
    candidate.tm_min = static_cast<int>(time % 60);
    candidate.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies on that day, which may differ from
    // today.
    candidate.tm_isdst = -1;
    const std::time_t at = std::mktime(&candidate);
    if (at <= start) continue;
    // tm_wday counts from Sunday as 0 while the mask starts with Monday. Adding 6 modulo 7 turns
    // Monday's 1 into 0 and Sunday's 0 into 6.
    if ((weekdays & (1 << ((candidate.tm_wday + 6) % 7))) != 0) return static_cast<std::int64_t>(at);
  }
  return std::nullopt;
}

MachinePowerManagement::MachinePowerManagement(BusOpener systemBus) : systemBus_(std::move(systemBus)) {}
MachinePowerManagement::MachinePowerManagement() : systemBus_(&openSystemBus) {}

// A missing file is an empty state, from which the helpers above supply defaults. nullopt means a
// file is there but cannot be used; the setters then stop, so they do not overwrite it.
std::optional<Dictionary> MachinePowerManagement::readState() {
  const std::string path = systemPath(kPowerStatePath);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and ends as a read
  // error, not as an empty state.
  if (!fs::exists(fs::symlink_status(path, ec))) return Dictionary();
  std::string error;
  const std::optional<Value> state = readPropertyListFile(path, &error);
  if (!state || !state->dictionaryValue()) {
    say("cannot read the power state: " + (state ? path + ": not a dictionary" : error));
    return std::nullopt;
  }
  return *state->dictionaryValue();
}

// Tells a lack of rights (kPowerNotPrivileged) from other failures (kPowerFailed). The folder is
// made and probed first, because the later write reports its error only as text.
PowerStatus MachinePowerManagement::writeState(const Dictionary& state) {
  const std::string path = systemPath(kPowerStatePath);
  const fs::path folder = fs::path(path).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
      ec == std::errc::read_only_file_system)
    return kPowerNotPrivileged;
  if (ec || ::access(folder.c_str(), W_OK) != 0) {
    // errno belongs to the access call above, and only when the folder could be made; otherwise ec
    // holds the reason.
    if (!ec && (errno == EACCES || errno == EPERM || errno == EROFS)) return kPowerNotPrivileged;
    say("cannot write the power state: " + folder.string() + ": " + (ec ? ec.message() : std::strerror(errno)));
    return kPowerFailed;
  }
  std::string error;
  if (!writePropertyListFile(path, Value(state), 0644, &error)) {
    say("cannot write the power state: " + error);
    return kPowerFailed;
  }
  return kPowerNoError;
}

std::optional<Array> MachinePowerManagement::copyPowerProfiles() {
  const auto state = readState();
  if (!state) return std::nullopt;
  return profilesIn(*state);
}

std::optional<Dictionary> MachinePowerManagement::copyPowerPreferences() {
  const auto state = readState();
  if (!state) return std::nullopt;
  return customIn(*state);
}

std::optional<Dictionary> MachinePowerManagement::copyActivePowerProfiles() {
  const auto state = readState();
  if (!state) return std::nullopt;
  return activeIn(*state);
}

// nullopt stands for an unknown selector, a machine without a UPS and an unreadable state alike.
// The presence check comes before the state is read.
std::optional<Dictionary> MachinePowerManagement::copyUPSShutdownLevels(std::string_view selector) {
  if (selector != kUPSDefaultThresholds || !isPowerSourcePresent(kUPSPowerSource)) return std::nullopt;
  const auto state = readState();
  if (!state) return std::nullopt;
  return upsIn(*state);
}

std::optional<Dictionary> MachinePowerManagement::copyRepeatingPowerEvents() {
  const auto state = readState();
  if (!state) return std::nullopt;
  return eventsIn(*state);
}

// Validates, saves, then applies, like the other setters. The given dictionary replaces the stored
// one whole. If applying fails, the new state stays saved although kPowerFailed is returned.
PowerStatus MachinePowerManagement::setActivePowerProfiles(const Dictionary& profiles) {
  auto state = readState();
  if (!state) return kPowerFailed;
  const std::size_t count = profilesIn(*state).size();
  for (const auto& item : profiles) {
    const std::string& source = item.key();
    const Value& index = item.value();
    const auto number = index.integerValue();
    // -1 selects the custom settings; the upper bound follows the stored profile list when there
    // is one.
    if (source.empty() || !number || *number < -1 || *number >= static_cast<std::int64_t>(count))
      return kPowerBadArgument;
  }
  state->set(std::string(kActiveKey), profiles);
  if (const PowerStatus status = writeState(*state); status != kPowerNoError) return status;
  return applyToPrograms(*state);
}

// Replaces all custom settings at once, so a source left out of `settings` loses those it had.
// They take effect on a source only while its active index is -1.
PowerStatus MachinePowerManagement::writePowerPreferences(const Dictionary& settings) {
  for (const auto& item : settings) {
    const std::string& source = item.key();
    const Value& perSource = item.value();
    if (source.empty() || !isSettingsDictionary(perSource)) return kPowerBadArgument;
  }
  auto state = readState();
  if (!state) return kPowerFailed;
  state->set(std::string(kCustomKey), settings);
  if (const PowerStatus status = writeState(*state); status != kPowerNoError) return status;
  return applyToPrograms(*state);
}

PowerStatus MachinePowerManagement::writeUPSSettings(const Dictionary& threshold, const std::string& key) {
  const Value* enabled = threshold.find("Enabled");
  const Value* value = threshold.find("Value");
  if (!oneOf(key, kThresholdKeys) || threshold.size() != 2 || !enabled || !enabled->booleanValue() || !value ||
      !value->integerValue() || *value->integerValue() < 0 || *value->integerValue() > INT32_MAX)
    return kPowerBadArgument;
  auto state = readState();
  if (!state) return kPowerFailed;
  // Starts from the stored or default levels, so setting one threshold keeps the other two.
  Dictionary levels = upsIn(*state);
  levels.set(key, threshold);
  state->set(std::string(kUPSKey), levels);
  if (const PowerStatus status = writeState(*state); status != kPowerNoError) return status;
  return applyToPrograms(*state);
}

// Merges into the stored events: a kind given here replaces the earlier event of that kind, the
// others stay. All kinds are checked before anything is read or saved, so one bad event rejects
// the whole call.
PowerStatus MachinePowerManagement::scheduleRepeatingPowerEvent(const Dictionary& event) {
  if (event.empty()) return kPowerBadArgument;
  for (const auto& item : event) {
    const std::string& kind = item.key();
    const Value& when = item.value();
    if (!oneOf(kind, kEventKinds) || !isEvent(when)) return kPowerBadArgument;
  }
  auto state = readState();
  if (!state) return kPowerFailed;
  // Taken before the merge, since applyEvents needs the former events to tell what it has to undo.
  const Dictionary previous = eventsIn(*state);
  Dictionary events = previous;
  for (const auto& item : event) {
    const std::string& kind = item.key();
    const Value& when = item.value();
    events.set(kind, when);
  }
  state->set(std::string(kEventsKey), events);
  if (const PowerStatus status = writeState(*state); status != kPowerNoError) return status;
  return applyEvents(events, previous);
}

PowerStatus MachinePowerManagement::cancelAllRepeatingPowerEvents() {
  auto state = readState();
  if (!state) return kPowerFailed;
  const Dictionary previous = eventsIn(*state);
  // An empty dictionary is stored first; the units are then removed according to `previous`.
  state->set(std::string(kEventsKey), Dictionary());
  if (const PowerStatus status = writeState(*state); status != kPowerNoError) return status;
  return applyEvents(Dictionary(), previous);
}

// Brings the unit files, the running service manager and the clock's alarm in line with `events`.
// A kind only in `previous` is removed; a kind in neither is left alone. Failures do not stop the
// loop, so the remaining kinds are still handled.
PowerStatus MachinePowerManagement::applyEvents(const Dictionary& events, const Dictionary& previous) {
  bool ok = true;
  const bool follows = managerFollows(systemRoot());
  BusPtr bus;
  for (const std::string_view kind : kEventKinds) {
    const std::string timer = unitName(kind, ".timer");
    const std::string service = unitName(kind, ".service");
    const std::string timerPath = std::string(kPowerUnitFolder) + "/" + timer;
    const std::string link = std::string(kPowerUnitFolder) + "/timers.target.wants/" + timer;
    const Value* event = events.find(kind);
    const bool had = previous.contains(kind);
    if (event) {
      // The call stands before `&& ok` so that it runs even after an earlier failure; the other
      // order would skip it.
      ok = replaceIfChanged(timerPath.c_str(), timerText(kind, *event->dictionaryValue())) && ok;
      ok = replaceIfChanged((std::string(kPowerUnitFolder) + "/" + service).c_str(), serviceText(kind)) && ok;
      // Enabled as systemctl --root links a unit of this folder.
      const std::string linkPath = systemPath(link);
      std::error_code ec;
      fs::create_directories(fs::path(linkPath).parent_path(), ec);
      // The link points to the path as seen from inside the system root, so it also resolves when
      // an embedded machine runs with that root as its own. An existing link is kept.
      if (!fs::is_symlink(fs::symlink_status(linkPath, ec))) fs::create_symlink(timerPath, linkPath, ec);
      if (ec) {
        say("cannot enable " + timer + ": " + ec.message());
        ok = false;
      }
    } else if (had) {
      ok = removeIfPresent(link) && ok;
      ok = removeIfPresent(timerPath) && ok;
      ok = removeIfPresent(std::string(kPowerUnitFolder) + "/" + service) && ok;
    }
    // Comes after the file changes, so the manager finds the new units in place or the old ones
    // gone.
    if (follows && (event || had)) {
      // Opened at the first kind that needs it and then reused for the rest.
      if (!bus) bus = systemBus_();
      std::string problem;
      if (followSwitch(bus.get(), timer, event != nullptr, &problem) != kServiceNoError) {
        say("the running service manager did not " + std::string(event ? "start " : "stop ") + timer + ": " + problem);
        ok = false;
      }
    }
  }
  // The timers wake a suspended machine; only the clock's alarm powers one on that is off, and
  // it holds one time: the next power-on.
  if (systemRoot() == "/") {
    if (const Value* powerOn = events.find("poweron")) {
      // "-m no" sets the alarm without suspending now, and "-t" takes the absolute time that
      // nextOccurrence returns.
      if (const auto next = nextOccurrence(*powerOn->dictionaryValue(), static_cast<std::int64_t>(std::time(nullptr))))
        runRTCWake({"-m", "no", "-t", std::to_string(*next)});
    } else if (previous.contains("poweron")) {
      // Clears the alarm only if a power-on was scheduled before, so one set by something else is
      // not disturbed without cause.
      runRTCWake({"-m", "disable"});
    }
  }
  return ok ? kPowerNoError : kPowerFailed;
}

// Carries the mains settings over to logind and power-profiles-daemon, and the UPS thresholds to
// NUT. With the default state, mains uses profile 2, giving a suspend after 30 idle minutes and
// the "balanced" profile.
PowerStatus MachinePowerManagement::applyToPrograms(const Dictionary& state) {
  bool ok = true;
  const auto mains = effectiveSettings(state, kACPowerSource);
  if (mains) {
    std::vector<ConfigSetting> logind;
    if (const Value* sleep = mains->find("System Sleep Timer"); sleep && sleep->integerValue()) {
      const std::int64_t minutes = *sleep->integerValue();
      // 0 or less means never sleep: idling is ignored and the delay is passed without a value.
      if (minutes > 0) {
        logind.emplace_back("IdleAction", "suspend");
        logind.emplace_back("IdleActionSec", std::to_string(minutes) + "min");
      } else {
        logind.emplace_back("IdleAction", "ignore");
        logind.emplace_back("IdleActionSec", std::nullopt);
      }
    }
    if (const Value* button = mains->find("Sleep On Power Button"); button && button->booleanValue())
      logind.emplace_back("HandlePowerKey", *button->booleanValue() ? "suspend" : "poweroff");
    // Without a usable setting the drop-in is not touched, nor created.
    if (!logind.empty()) {
      const std::string old = readWholeFile(systemPath(kLogindDropIn)).value_or("");
      ok = replaceIfChanged(kLogindDropIn, withSystemdSettings(old, "Login", logind)) && ok;
    }
    if (systemRoot() == "/") {
      const Value* reduce = mains->find("Reduce Processor Speed");
      const Value* dynamic = mains->find("Dynamic Power Step");
      std::string profile = "balanced";
      // Reduced speed wins over the dynamic switch. Performance needs dynamic stepping explicitly
      // off; a missing or non-boolean value counts as on and keeps "balanced". Of the defaults,
      // the first two profiles give "power-saver" and the last two "performance".
      if (reduce && reduce->booleanValue().value_or(false)) {
        profile = "power-saver";
      } else if (dynamic && !dynamic->booleanValue().value_or(true)) {
        profile = "performance";
      }
      const BusPtr bus = systemBus_();
      std::string problem;
      // A machine without the daemon has nothing to follow the profile: that is no failure.
      if (bus && !setPowerProfile(bus.get(), profile, &problem) && problem.find("ServiceUnknown") == std::string::npos)
        say("power-profiles-daemon did not take the profile " + profile + ": " + problem);
    }
  }
  // Only an existing NUT configuration is changed; none is created on a machine without it.
  if (fs::exists(systemPath(kNUTDriverConf))) {
    const Dictionary levels = upsIn(state);
    // A threshold counts only if it is enabled and has an integer value; otherwise nullopt is
    // passed on for it.
    const auto enabledValue = [&](std::string_view key) -> std::optional<unsigned> {
      const Dictionary* level = dictionaryIn(levels, key);
      if (!level || !level->find("Enabled") || !level->find("Enabled")->booleanValue().value_or(false) ||
          !level->find("Value") || !level->find("Value")->integerValue())
        return std::nullopt;
      return static_cast<unsigned>(*level->find("Value")->integerValue());
    };
    const auto minutesLeft = enabledValue("UPSShutdownAtMinutesLeft");
    const std::string old = readWholeFile(systemPath(kNUTDriverConf)).value_or("");
    ok = replaceIfChanged(kNUTDriverConf,
                          withUPSThresholds(old, enabledValue("UPSShutdownAtLevel"),
                                            minutesLeft ? std::optional<unsigned>(*minutesLeft * 60) : std::nullopt)) &&
         ok;
  }
  return ok ? kPowerNoError : kPowerFailed;
}

PowerStatus MachinePowerManagement::setWatchdogEnabled(bool enabled) {
  // An absent drop-in counts as empty text, so the first call creates it.
  const std::string old = readWholeFile(systemPath(kWatchdogDropIn)).value_or("");
  // The service manager pets the hardware watchdog; a hang that stops it restarts the machine.
  const std::string text = withSystemdSettings(
      old, "Manager", {{"RuntimeWatchdogSec", enabled ? std::optional<std::string>("30s") : std::string("off")}});
  return replaceIfChanged(kWatchdogDropIn, text) ? kPowerNoError : kPowerFailed;
}

// On the real machine UPower is asked first; sysfs serves an embedded root or a daemon that does
// not answer. NUT's configuration can add a UPS in either case. An unknown key gives false.
bool MachinePowerManagement::isPowerSourcePresent(std::string_view sourceKey) {
  bool mains = false;
  bool battery = false;
  bool ups = false;
  bool fromDaemon = false;
  if (systemRoot() == "/") {
    std::vector<std::uint32_t> types;
    std::string problem;
    const BusPtr bus = systemBus_();
    if (bus && upowerDeviceTypes(bus.get(), &types, &problem)) {
      // An empty device list is an answer too, and sysfs is then not read.
      fromDaemon = true;
      for (const std::uint32_t type : types) {
        mains = mains || type == kUPowerLinePower;
        battery = battery || type == kUPowerBattery;
        ups = ups || type == kUPowerUPS;
      }
    }
  }
  if (!fromDaemon) {
    std::error_code ec;
    // With the error code, a missing folder gives no entries instead of an exception.
    for (const auto& entry : fs::directory_iterator(systemPath("/sys/class/power_supply"), ec)) {
      std::string type;
      std::string scope;
      // Extraction takes the first word without its newline. A missing file leaves the string
      // empty, so a battery without a scope counts as the machine's own.
      std::ifstream(entry.path() / "type") >> type;
      std::ifstream(entry.path() / "scope") >> scope;
      mains = mains || type == "Mains" || type == "USB";
      // A device's own battery (a mouse's) powers nothing of the machine.
      battery = battery || (type == "Battery" && scope != "Device");
      ups = ups || type == "UPS";
    }
  }
  if (!ups) {
    std::ifstream monitor(systemPath(kNUTMonitorConf));
    for (std::string line; std::getline(monitor, line);) {
      const auto first = line.find_first_not_of(" \t");
      // The keyword has to open the line after any blanks, so a line commented out with # does not
      // count.
      if (first != std::string::npos && line.compare(first, 8, "MONITOR ") == 0) ups = true;
    }
  }
  if (sourceKey == kACPowerSource) return mains;
  if (sourceKey == kBatteryPowerSource) return battery;
  if (sourceKey == kUPSPowerSource) return ups;
  return false;
}

bool MachinePowerManagement::hasWatchdogTimer() {
  std::error_code ec;
  // An iterator that differs from the end one has at least one device. A missing folder sets the
  // error code and leads to the device node check.
  if (const fs::directory_iterator devices(systemPath("/sys/class/watchdog"), ec);
      !ec && devices != fs::directory_iterator())
    return true;
  return fs::exists(systemPath("/dev/watchdog0"), ec);
}

// Every check goes through systemPath, so for an embedded root the answers describe that system. A
// path that cannot be examined counts as absent.
PowerCapabilities MachinePowerManagement::capabilities() {
  std::error_code ec;
  const auto exists = [&](const char* path) { return fs::exists(systemPath(path), ec); };
  PowerCapabilities can;
  can.logind = exists("/etc/systemd/logind.conf") || exists("/usr/lib/systemd/systemd-logind") ||
               exists("/lib/systemd/systemd-logind");
  can.powerProfilesDaemon = exists("/usr/libexec/power-profiles-daemon");
  can.nut = exists(kNUTDriverConf);
  can.wakeAlarm = exists("/sys/class/rtc/rtc0/wakealarm");
  can.watchdog = hasWatchdogTimer();
  return can;
}

// The watch lasts as long as the returned object. nullptr means that no watch could be set up and
// `changed` will not be called.
std::unique_ptr<PowerChangeSource> MachinePowerManagement::watchChanges(std::function<void()> changed) {
  const fs::path path = systemPath(kPowerStatePath);
  std::error_code ec;
  // The folder is watched, not the file: the state is replaced by a rename.
  fs::create_directories(path.parent_path(), ec);
  FileDescriptor fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return nullptr;
  // IN_MOVED_TO sees the rename that puts a new state in place; the other flags cover direct
  // writes, creation and removal. If the folder could not be made above, this call fails and
  // reports it.
  if (::inotify_add_watch(fd.get(), path.parent_path().c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) < 0) {
    say("cannot watch " + path.parent_path().string() + ": " + std::strerror(errno));
    return nullptr;
  }
  // Only the bare name is passed on, because the events of a watched folder carry names without a
  // path.
  return std::make_unique<InotifySource>(std::move(fd), path.filename().string(), std::move(changed));
}

}  // namespace ostrel::platform::native
