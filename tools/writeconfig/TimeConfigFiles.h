// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The edits writeconfig makes to the network-time daemons' configurations: pure functions of the
// text, so each rule can be checked on its own. Addresses must be valid
// (platform::isValidTimeServerAddress); every line the edit is not about is kept as it stands.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::writeconfig {

// The options written after each address: ask for a burst of requests at start, so that the clock
// is set within seconds rather than minutes (chrony, ntpsec and ntp all take it).
inline constexpr std::string_view kTimeServerOptions = "iburst";

// Whether `line` is a server or pool line of a chrony or ntp configuration: after leading blanks
// and tabs, the word "server" or "pool" followed by a blank, a tab, a carriage return or the end.
[[nodiscard]] bool isTimeServerLine(std::string_view line) noexcept;

// The text of a chrony or ntp configuration with `servers` as its servers: every server and pool
// line is removed, and "server <address> iburst" lines, one per address in order, start the file
// (the library reads server lines from the top), followed by every other line as it stood.
[[nodiscard]] std::string withTimeServerLines(std::string_view conf, const std::vector<std::string>& servers);

// The text of a timesyncd configuration with NTP= set to `servers` (blank-separated; an empty
// list is an empty assignment, which timesyncd reads as none) in its [Time] section. The first
// NTP= line of a [Time] section is replaced in place and later ones in [Time] sections dropped;
// without one, the key goes right after the first [Time] header, and without a [Time] section the
// section is appended. Section names are exact, as systemd reads them.
[[nodiscard]] std::string withTimesyncdServers(std::string_view conf, const std::vector<std::string>& servers);

// The target of the /etc/localtime link for `zone`, as timedated makes it: relative, so that it
// names the zone inside whichever root the link is seen from.
[[nodiscard]] std::string localTimeLinkTarget(std::string_view zone);

// The text of /etc/timezone for `zone`: the name and a line feed.
[[nodiscard]] std::string timeZoneFileText(std::string_view zone);

}  // namespace ostrel::writeconfig
