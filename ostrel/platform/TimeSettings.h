// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Where the machine keeps its time settings, as the Linux programs that use them keep them: the
// network-time daemon's server list in that daemon's own configuration file, the time zone as the
// /etc/localtime link into the zone database (and /etc/timezone), and, on an embedded machine,
// whose clock cannot be the kernel's, the clock as an offset from the kernel's clock in a state
// file of the machine. Reads only; the helper tool writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

// The service label of the network-time daemon, and the file the classic daemon reads.
inline constexpr std::string_view kNetworkTimeServiceLabel = "org.ntp.ntpd";
inline constexpr std::string_view kClassicNTPConfigPath = "/etc/ntp.conf";
inline constexpr std::string_view kClassicNTPProcessName = "ntpd";

// The embedded machine's clock: a decimal count of seconds (optionally signed) added to the
// kernel's clock, then a line feed. A system path; the places table puts it under /var/lib/ostrel.
inline constexpr std::string_view kClockOffsetPath = "/var/db/ClockOffset";

// The zone database and the files that name the machine's zone.
inline constexpr std::string_view kZoneInfoFolder = "/usr/share/zoneinfo";
inline constexpr std::string_view kLocalTimePath = "/etc/localtime";
inline constexpr std::string_view kTimeZoneNamePath = "/etc/timezone";

// How a time daemon's configuration names its servers.
enum class TimeServerFormat {
  ServerLines,  // one "server <address> [options]" line per server (chrony, ntpsec, ntp)
  NTPSetting,   // the blank-separated list of "NTP=" in the [Time] section (systemd-timesyncd)
};

// The installed network-time daemon: its unit, the kernel's command name of its process (at most
// 15 bytes, as the kernel keeps it) and where it keeps its servers.
struct TimeDaemon {
  std::string unit;
  std::string processName;
  std::string configPath;  // an absolute system path
  TimeServerFormat format = TimeServerFormat::ServerLines;
};

// The daemon a unit name stands for, or nullopt for a unit that is no known time daemon.
//   chrony.service            chronyd          /etc/chrony/chrony.conf       server lines
//   ntpsec.service            ntpd             /etc/ntpsec/ntp.conf          server lines
//   ntp.service               ntpd             /etc/ntp.conf                 server lines
//   systemd-timesyncd.service systemd-timesyn  /etc/systemd/timesyncd.conf   NTP=
[[nodiscard]] OSTREL_EXPORT std::optional<TimeDaemon> timeDaemonForUnit(std::string_view unit);

// The daemon the network-time label leads to under the system root (the first of its units
// installed there, by the service manager's label table), or nullopt when none is installed.
[[nodiscard]] OSTREL_EXPORT std::optional<TimeDaemon> installedTimeDaemon();

// The servers one timesyncd configuration text assigns: the words of the last "NTP=" assignment
// of its [Time] sections (an empty assignment is an empty list), as systemd reads it; "#" and ";"
// start comment lines, section names are exact. nullopt when the text makes no assignment.
[[nodiscard]] OSTREL_EXPORT std::optional<std::vector<std::string>> timesyncdServers(std::string_view text);

// The folders of timesyncd's drop-ins, in the order in which a file name found in several counts
// from the first.
inline constexpr std::string_view kTimesyncdDropInFolders[] = {
    "/etc/systemd/timesyncd.conf.d", "/run/systemd/timesyncd.conf.d", "/usr/local/lib/systemd/timesyncd.conf.d",
    "/usr/lib/systemd/timesyncd.conf.d"};

// The servers timesyncd uses under the system root: the main file's assignment, overridden by each
// drop-in's ("*.conf" files of the folders above, by name) in turn. nullopt when the main file
// cannot be read; empty when nothing assigns NTP.
[[nodiscard]] OSTREL_EXPORT std::optional<std::vector<std::string>> effectiveTimesyncdServers(
    std::string_view mainFile);

// Whether `address` may be written as a time server: 1 to 253 bytes of letters, digits and
// ".-:_[]%" (names, IPv4 and IPv6 addresses with zone), not starting with '-', so that it is one
// word of every daemon's configuration and cannot start an option.
[[nodiscard]] OSTREL_EXPORT bool isValidTimeServerAddress(std::string_view address) noexcept;

// Whether `zone` has the form of a zone database name: 1 to 255 bytes of components separated by
// single '/', each of letters, digits and "-_+.", none "." or ".." or starting with '.' or '-'. A
// name of that form stays inside the zone folder whatever it names.
[[nodiscard]] OSTREL_EXPORT bool isValidTimeZoneName(std::string_view zone) noexcept;

// The zone database whose names count for the machine: the root's own /usr/share/zoneinfo when
// the root has that folder, else the running system's (an embedded root need not ship the
// database). A path for file access.
[[nodiscard]] OSTREL_EXPORT std::string zoneDatabaseFolder();

// Whether `zone` is a valid name whose file in zoneDatabaseFolder is a compiled zone (it begins
// with "TZif").
[[nodiscard]] OSTREL_EXPORT bool isZoneInDatabase(std::string_view zone);

// The machine's zone: the name the /etc/localtime link gives after ".../zoneinfo/", else the first
// line of /etc/timezone; nullopt when neither names one.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> machineTimeZone();

// The embedded machine's clock offset in seconds: 0 on the root "/" and when the state file is
// missing or malformed.
[[nodiscard]] OSTREL_EXPORT std::int64_t machineClockOffset();

// The machine's time now: the kernel's clock, moved by machineClockOffset.
[[nodiscard]] OSTREL_EXPORT Date machineTime();

// The offset file's text for `offset` seconds.
[[nodiscard]] OSTREL_EXPORT std::string clockOffsetText(std::int64_t offset);

}  // namespace ostrel::platform
