// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/TimeSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/TextLines.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"

namespace ostrel::platform {

namespace {

// Answers where a machine stands on time by reading files under its system root: the installed
// network-time daemon, the servers timesyncd would use, the zone's name and the clock offset. The
// code keeps no state, so each call reads the files again. Missing or malformed input gives
// nullopt, false or 0 instead of an error. Names are checked by isValidTimeZoneName before
// machineTimeZone returns them or isZoneInDatabase builds a path from them. Character tests
// compare ASCII ranges directly, so the locale has no influence.
bool isAsciiAlnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// The match is exact and includes the suffix: "ntp.service" is found, "ntp" is not.
std::optional<TimeDaemon> timeDaemonForUnit(std::string_view unit) {
  static constexpr struct {
    std::string_view unit;
    std::string_view process;
    std::string_view config;
    TimeServerFormat format;
  } kDaemons[] = {
      {"chrony.service", "chronyd", "/etc/chrony/chrony.conf", TimeServerFormat::ServerLines},
      {"ntpsec.service", kClassicNTPProcessName, "/etc/ntpsec/ntp.conf", TimeServerFormat::ServerLines},
      {"ntp.service", kClassicNTPProcessName, kClassicNTPConfigPath, TimeServerFormat::ServerLines},
      {"systemd-timesyncd.service", "systemd-timesyn", "/etc/systemd/timesyncd.conf", TimeServerFormat::NTPSetting},
  };
  for (const auto& daemon : kDaemons) {
    if (daemon.unit == unit)
      return TimeDaemon{std::string(daemon.unit), std::string(daemon.process), std::string(daemon.config),
                        daemon.format};
  }
  return std::nullopt;
}

std::optional<TimeDaemon> installedTimeDaemon() {
  std::string unit;
  if (services().serviceManager->unitForLabel(std::string(kNetworkTimeServiceLabel), &unit) != kServiceNoError)
    return std::nullopt;
  // A unit that the label table knows but kDaemons does not also gives nullopt, just as when none
  // is installed.
  return timeDaemonForUnit(unit);
}

std::optional<std::vector<std::string>> timesyncdServers(std::string_view text) {
  // Stays nullopt until an NTP line is met, so that effectiveTimesyncdServers can tell "says
  // nothing" from "assigns an empty list".
  std::optional<std::vector<std::string>> servers;
  bool inTime = false;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trimmed(text.substr(0, end));
    // A last line without a line feed has been taken whole; emptying the text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      inTime = line == "[Time]";
      continue;
    }
    const auto equals = line.find('=');
    if (!inTime || equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "NTP") continue;
    servers.emplace();
    std::string_view words = line.substr(equals + 1);
    // Trimming on each round swallows runs of blanks: "a  b" gives "a", leaves "  b", then gives
    // "b", with no empty word between.
    while (!(words = trimmed(words)).empty()) {
      const auto blank = words.find_first_of(" \t");
      servers->emplace_back(words.substr(0, blank));
      words = blank == std::string_view::npos ? std::string_view() : words.substr(blank);
    }
  }
  return servers;
}

std::optional<std::vector<std::string>> effectiveTimesyncdServers(std::string_view mainFile) {
  const auto text = readWholeFile(systemPath(mainFile));
  if (!text) return std::nullopt;
  // A readable main file without an assignment counts as an empty list; nullopt is kept for a file
  // that cannot be read.
  std::vector<std::string> servers = timesyncdServers(*text).value_or(std::vector<std::string>{});
  // Drop-ins by file name; a name in an earlier folder hides the same name in later ones.
  std::map<std::string, std::string> dropIns;
  for (const std::string_view folder : kTimesyncdDropInFolders) {
    std::error_code error;
    // With the error code, a folder that does not exist yields no entries instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(systemPath(folder), error)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 5 && name.ends_with(".conf")) dropIns.emplace(name, entry.path().string());
    }
  }
  for (const auto& [name, path] : dropIns) {
    if (const auto dropIn = readWholeFile(path)) {
      // A drop-in that makes no assignment leaves the list alone, while one with a bare "NTP="
      // clears it. The map runs in name order, so 20-b.conf has its say after 10-a.conf.
      if (auto assigned = timesyncdServers(*dropIn)) servers = std::move(*assigned);
    }
  }
  return servers;
}

bool isValidTimeServerAddress(std::string_view address) noexcept {
  if (address.empty() || address.size() > 253 || address.front() == '-') return false;
  return std::all_of(address.begin(), address.end(), [](char c) {
    return isAsciiAlnum(c) || std::string_view(".-:_[]%").find(c) != std::string_view::npos;
  });
}

bool isValidTimeZoneName(std::string_view zone) noexcept {
  if (zone.empty() || zone.size() > 255) return false;
  // Each round checks one component: "Europe/Berlin" takes two. A leading, doubled or trailing
  // slash leaves an empty part, which is refused.
  while (true) {
    const auto slash = zone.find('/');
    const std::string_view part = zone.substr(0, slash);
    if (part.empty() || part.front() == '.' || part.front() == '-') return false;
    if (!std::all_of(part.begin(), part.end(),
                     [](char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '+' || c == '.'; }))
      return false;
    if (slash == std::string_view::npos) return true;
    zone = zone.substr(slash + 1);
  }
}

std::string zoneDatabaseFolder() {
  const std::string own = systemPath(kZoneInfoFolder);
  struct stat st {};
  if (::stat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return own;
  return std::string(kZoneInfoFolder);
}

bool isZoneInDatabase(std::string_view zone) {
  if (!isValidTimeZoneName(zone)) return false;
  std::ifstream in(zoneDatabaseFolder() + "/" + std::string(zone), std::ios::binary);
  char magic[4] = {};
  // A file shorter than four bytes fails the read, and so does a folder: "Europe" has a valid form
  // but is no zone.
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == "TZif";
}

std::optional<std::string> machineTimeZone() {
  std::error_code error;
  // Reads the link's own text without following it, so the target need not exist. A plain file
  // here sets the error and leads to the name file below.
  const std::filesystem::path target = std::filesystem::read_symlink(systemPath(kLocalTimePath), error);
  if (!error) {
    const std::string text = target.lexically_normal().string();
    static constexpr std::string_view kMarker = "/zoneinfo/";
    // Works for relative links too: "../usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
    if (const auto at = text.rfind(kMarker); at != std::string::npos) {
      const std::string zone = text.substr(at + kMarker.size());
      if (isValidTimeZoneName(zone)) return zone;
    }
  }
  std::ifstream in(systemPath(kTimeZoneNamePath));
  std::string line;
  if (std::getline(in, line) && isValidTimeZoneName(trimmed(line))) return std::string(trimmed(line));
  return std::nullopt;
}

std::int64_t machineClockOffset() {
  if (systemRoot() == "/") return 0;
  const auto text = readWholeFile(systemPath(kClockOffsetPath));
  if (!text) return 0;
  const std::string_view number = trimmed(std::string_view(*text).substr(0, text->find('\n')));
  std::int64_t offset = 0;
  const char* first = number.data();
  // from_chars accepts a minus sign but no plus, so the plus is stepped over: "+3600" gives 3600.
  if (!number.empty() && number.front() == '+') ++first;
  const auto [end, status] = std::from_chars(first, number.data() + number.size(), offset);
  // The whole line must be a number in range: "12s" stops before the end and counts as 0, not 12.
  if (status != std::errc() || end != number.data() + number.size() || number.empty()) return 0;
  return offset;
}

Date machineTime() {
  const Date now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  return now + std::chrono::seconds(machineClockOffset());
}

// machineClockOffset reads this text back to the same number.
std::string clockOffsetText(std::int64_t offset) {
  return std::to_string(offset) + "\n";
}

}  // namespace ostrel::platform
