// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's time messages: the network-time servers, the clock and the zone.

#include <chrono>
#include <cstring>
#include <ctime>

#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/TimeDateService.h"
#include "ostrel/platform/TimeSettings.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/TimeConfigFiles.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

// All or nothing: the whole list is checked before the daemon is looked up or its file read, so
// one bad element leaves the configuration as it was. Failures are only logged, as the message has
// no result.
void WriteConfigTool::setNTPServers(const std::optional<Array>& servers) {
  if (!servers) {
    say("setNTPServers: refused: no server list");
    return;
  }
  std::vector<std::string> addresses;
  for (const Value& server : *servers) {
    const std::string* address = server.stringValue();
    // Each address is written into the configuration as plain text, where a blank or line feed
    // inside it would turn into further options or lines.
    if (!address || !platform::isValidTimeServerAddress(*address)) {
      say("setNTPServers: refused the server \"" + printable(address ? *address : server.description()) +
          "\": not a host name or address");
      return;
    }
    addresses.push_back(*address);
  }
  const std::optional<platform::TimeDaemon> daemon = platform::installedTimeDaemon();
  if (!daemon) {
    say("setNTPServers: refused: no network-time daemon is installed (chrony, ntpsec, ntp or systemd-timesyncd)");
    return;
  }
  bool missing = false;
  std::string error;
  const std::optional<std::string> current = readSystemFile(daemon->configPath, &missing, &error);
  // A missing file is edited as an empty one, but an unreadable one stops here: going on with ""
  // would replace the administrator's other settings with the server list alone.
  if (!current && !missing) {
    say("setNTPServers: cannot read " + error);
    return;
  }
  // The daemon's format picks the edit: for the server a, NTPSetting gives "NTP=a" under [Time],
  // anything else "server a iburst" at the top.
  const std::string edited = daemon->format == platform::TimeServerFormat::NTPSetting
                                 ? withTimesyncdServers(current.value_or(""), addresses)
                                 : withTimeServerLines(current.value_or(""), addresses);
  if (!replaceSystemFile(daemon->configPath, edited, &error)) say("setNTPServers: cannot write " + error);
}

// The 32-bit argument reaches up to 2147483647, which is 2038-01-19T03:14:07Z.
void WriteConfigTool::setTime(std::int32_t time) {
  if (time < 0) {
    say("setTime: refused a time before 1970");
    return;
  }
  const Date wanted{std::chrono::seconds(time)};
  // Only the root "/" stands for the running machine; with any other root the host's own clock
  // must not be touched, so the change goes to a file.
  if (platform::systemRoot() == "/") {
    std::string problem;
    switch (platform::services().timeDate->setTime(wanted, &problem)) {
      case platform::TimeDateResult::Done:
        return;
      case platform::TimeDateResult::Refused:
        say("setTime: the time-and-date service refused: " + printable(problem));
        return;
      // Only an absent service leads on to the kernel call. A refusal has returned above, so the
      // fallback does not override the service's decision.
      case platform::TimeDateResult::NotRunning:
        break;
    }
    const timespec now{.tv_sec = static_cast<std::time_t>(time), .tv_nsec = 0};
    // The kernel lets only a privileged process do this (CAP_SYS_TIME on Linux); otherwise the
    // call fails and the reason is logged.
    if (::clock_settime(CLOCK_REALTIME, &now) != 0)
      say(std::string("setTime: cannot set the clock: ") + std::strerror(errno));
    return;
  }
  // An embedded machine's clock runs with the kernel's, moved by what the machine was set to.
  const Date kernel = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string error;
  // What is kept is the difference, not the time itself, so that the embedded clock goes on
  // advancing. With the kernel at 1000000000 s and a wanted time of 999999400 s it is minus 600
  // seconds; a wanted time ahead of the kernel gives a positive one.
  if (!replaceSystemFile(platform::kClockOffsetPath, platform::clockOffsetText((wanted - kernel).count()), &error))
    say("setTime: cannot write " + error);
}

// The three checks run from cheapest to most specific and all come before any change. The name
// later becomes part of a link target and a line of a file, so it must not get past them
// unchecked.
void WriteConfigTool::setTimeZone(const Value& zone) {
  const std::string* name = zone.stringValue();
  if (!name) {
    say("setTimeZone: refused a zone that is not a string");
    return;
  }
  if (!platform::isValidTimeZoneName(*name)) {
    say("setTimeZone: refused the zone \"" + printable(*name) + "\": not a zone name");
    return;
  }
  if (!platform::isZoneInDatabase(*name)) {
    // The name has passed the zone name check by now, so it is logged without printable, unlike
    // the refusal above.
    say("setTimeZone: refused the zone \"" + *name + "\": not in the zone database");
    return;
  }
  if (platform::systemRoot() == "/") {
    std::string problem;
    switch (platform::services().timeDate->setTimezone(*name, &problem)) {
      case platform::TimeDateResult::Done:
        return;
      case platform::TimeDateResult::Refused:
        say("setTimeZone: the time-and-date service refused: " + printable(problem));
        return;
      // Without a service the running machine is handled like an embedded one, by the two files
      // below.
      case platform::TimeDateResult::NotRunning:
        break;
    }
  }
  std::string error;
  // The link goes first, and a failure returns, so the name file is rewritten only once the link
  // points to the new zone. For Europe/Paris the target is "../usr/share/zoneinfo/Europe/Paris".
  if (!replaceSystemLink(platform::kLocalTimePath, localTimeLinkTarget(*name), &error)) {
    say("setTimeZone: cannot write " + error);
    return;
  }
  if (!replaceSystemFile(platform::kTimeZoneNamePath, timeZoneFileText(*name), &error))
    say("setTimeZone: cannot write " + error);
}

}  // namespace ostrel::writeconfig
