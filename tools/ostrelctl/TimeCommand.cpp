// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl time status | servers | set-servers ADDRESS... | zone | set-zone ZONE | set-time TIME:
// the machine's clock, zone and network-time servers, kept where the Linux programs that use them
// keep them (the installed time daemon's configuration, /etc/localtime, and on an embedded machine
// its clock-offset file). The changes authenticate and go through the helper tool.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/platform/Paths.h"
#include "ostrel/platform/TimeSettings.h"
#include "ostrel/settings/time/NetworkTimeClient.h"
#include "ostrel/settings/time/SystemClock.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

namespace platform = ostrel::platform;
using ostrel::NetworkTimeClient;

// Formats a time in the form that parseTime reads back, always in UTC, so the output does not
// depend on the machine's zone.
std::string utcText(ostrel::Date date) {
  const std::time_t seconds = static_cast<std::time_t>(date.time_since_epoch().count());
  std::tm parts{};
  // The question mark remains as the result when gmtime_r cannot break the time down.
  char text[40] = "?";
  if (::gmtime_r(&seconds, &parts)) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A time as the command line gives it: seconds since 1970, or "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::optional<std::int64_t> parseTime(const std::string& text) {
  // A text made of digits alone is taken as seconds. A minus sign is not a digit, so "-5" goes on
  // to the date form and fails there.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    // Twelve digits fit easily in 64 bits, so std::stoll cannot overflow and throw. Values that
    // are still too large for the clock are turned away in setTime.
    if (text.size() > 12) return std::nullopt;
    return std::stoll(text);
  }
  std::tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // The whole text must be used up: "2024-01-02T03:04:05Z" is accepted, while the same text with
  // anything after the Z is not.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return static_cast<std::int64_t>(::timegm(&parts));
}

// Gives an empty list both for an unreadable configuration and for one without servers, so a
// caller that must tell them apart looks at the optional itself.
std::vector<std::string> addressesOf(const std::optional<ostrel::NetworkTimeServers>& servers) {
  std::vector<std::string> out;
  if (servers) {
    for (const auto& server : *servers) out.push_back(server->address());
  }
  return out;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// Collects the clock, the zone, the daemon and its servers without authenticating. What cannot be
// found is shown as null or in parentheses, and the command still succeeds.
int status(const OutputOptions& output) {
  NetworkTimeClient& client = *NetworkTimeClient::sharedNetworkTimeClient();
  const auto daemon = platform::installedTimeDaemon();
  const auto servers = client.servers();
  const auto zone = platform::machineTimeZone();
  const ostrel::Date now = platform::machineTime();
  if (output.jsonMode() != JsonMode::Off) {
    Json list = Json::array();
    for (const auto& address : addressesOf(servers)) list.push_back(address);
    printJson(Json{{"time", utcText(now)},
                   {"offset", platform::machineClockOffset()},
                   {"zone", zone ? Json(*zone) : Json(nullptr)},
                   {"daemon", daemon ? Json(daemon->unit) : Json(nullptr)},
                   {"config", daemon ? Json(daemon->configPath) : Json(nullptr)},
                   {"running", client.isRunning()},
                   {"syncing", client.isSyncing()},
                   {"serving", client.isServing()},
                   {"servers", servers ? list : Json(nullptr)}},
              output.jsonMode());
    return kExitSuccess;
  }
  // The servers line keeps two cases apart: "(unreadable)" when the configuration gave no answer,
  // and "(none)" when it was read and names no server. The JSON uses null and an empty array.
  printFields({{"time", utcText(now)},
               {"zone", zone.value_or("(none)")},
               {"daemon", daemon ? daemon->unit + " (" + daemon->configPath + ")" : "(none installed)"},
               {"running", client.isRunning() ? "yes" : "no"},
               {"syncing", client.isSyncing() ? "on" : "off"},
               {"serving", client.isServing() ? "on" : "off"},
               {"servers", !servers           ? "(unreadable)"
                           : servers->empty() ? "(none)"
                                              : joined(addressesOf(servers))}});
  return kExitSuccess;
}

// Unlike status, this fails when the configuration cannot be read, since the servers are its whole
// output. A configuration without servers prints nothing and succeeds.
int listServers(const OutputOptions& output) {
  const auto servers = NetworkTimeClient::sharedNetworkTimeClient()->servers();
  if (!servers) return fail("cannot read the time servers' configuration");
  if (output.jsonMode() != JsonMode::Off) {
    Json list = Json::array();
    for (const auto& address : addressesOf(servers)) list.push_back(address);
    printJson(list, output.jsonMode());
    return kExitSuccess;
  }
  // The addresses come from a configuration file, so they are escaped before they reach the
  // terminal.
  for (const auto& address : addressesOf(servers)) std::cout << escapeForTerminal(address) << '\n';
  return kExitSuccess;
}

// Replaces the whole list of servers; it does not add to the existing ones. An empty list of
// addresses is accepted and asks for no servers.
int setServers(const std::vector<std::string>& addresses, const AuthOptions& auth) {
  // Each address is checked before anything else happens, so one bad address means that none of
  // them is written.
  for (const auto& address : addresses) {
    if (!platform::isValidTimeServerAddress(address))
      return fail(quotedForTerminal(address) + " is not a host name or address");
  }
  // The daemon is looked up before the password prompt, and its unit and configuration path are
  // used again in the messages below.
  const auto daemon = platform::installedTimeDaemon();
  if (!daemon) return fail("no network-time daemon is installed (chrony, ntpsec, ntp or systemd-timesyncd)");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::NetworkTimeServers servers;
  for (const auto& address : addresses)
    servers.push_back(ostrel::NetworkTimeServer::serverWithConfigurationString(address));
  NetworkTimeClient& client = *NetworkTimeClient::sharedNetworkTimeClient();
  client.setServers(servers);
  // Reads the servers back and compares text and order: asking for a then b and reading b then a
  // counts as not written.
  if (addressesOf(client.servers()) != addresses) {
    return fail("the helper tool did not write the servers to " + daemon->configPath);
  }
  std::cout << "servers of " << daemon->unit << " in " << daemon->configPath << ": "
            << escapeForTerminal(addresses.empty() ? "(none)" : joined(addresses)) << '\n';
  return kExitSuccess;
}

int zone() {
  const auto zone = platform::machineTimeZone();
  if (!zone) return fail("the machine names no time zone (no /etc/localtime link, no /etc/timezone)");
  std::cout << *zone << '\n';
  return kExitSuccess;
}

// Checks the zone, authenticates, sets it through the shared clock object and reads it back.
int setZone(const std::string& zone, const AuthOptions& auth) {
  // The form of the name is checked first, so that only a well-formed name is looked up in the
  // zone database.
  if (!platform::isValidTimeZoneName(zone)) return fail(quotedForTerminal(zone) + " is not a time zone name");
  if (!platform::isZoneInDatabase(zone)) {
    return fail(quotedForTerminal(zone) + " is not in the zone database (" + platform::zoneDatabaseFolder() + ")");
  }
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::SystemClock::sharedSystemClock()->setTimeZone(zone);
  // The comparison is with an optional, so a machine that names no zone afterwards fails just like
  // one that names a different zone.
  if (platform::machineTimeZone() != zone) return fail("the helper tool did not set the time zone");
  std::cout << "time zone: " << zone << '\n';
  return kExitSuccess;
}

// Parses and range-checks the time before authenticating, then sets the clock and judges the
// result by reading it again.
int setTime(const std::string& text, const AuthOptions& auth) {
  const auto time = parseTime(text);
  if (!time) return fail(quotedForTerminal(text) + " is not a time (seconds since 1970, or YYYY-MM-DDTHH:MM:SSZ)");
  // The clock object takes 32-bit seconds, whose largest value, 2147483647, is the time named in
  // the message. The check makes the narrowing cast below lossless.
  if (*time < 0 || *time > INT32_MAX) return fail("the clock can be set from 1970 to 2038-01-19T03:14:07Z only");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::SystemClock::sharedSystemClock()->setTime(static_cast<std::int32_t>(*time));
  const ostrel::Date now = platform::machineTime();
  // The clock runs on between the request and the read; more than a minute off means it was not set.
  const auto off = now.time_since_epoch().count() - *time;
  // For a request of 1000, a reading of 1003 is 3 seconds on and passes; 1061 is 61 seconds on and
  // fails. A reading of 999 fails too, as the clock cannot be behind the time just set.
  if (off < 0 || off > 60) return fail("the helper tool did not set the clock (it reads " + utcText(now) + ")");
  std::cout << "time: " << utcText(now) << '\n';
  return kExitSuccess;
}

}  // namespace

// Registers the time commands. As the handlers run after this function has returned, they share
// ownership of the values that the parser fills in.
void addTimeCommand(CommandLine& line) {
  CLI::App* time = line.addGroup(line.program(), "time", "show and set the clock, the time zone and the time servers");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*time, "status", "show the time, zone, daemon and servers",
                                        [output] { return status(*output); });
    addJsonOption(*command, *output);
  }
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*time, "servers", "list the network-time servers, one a line",
                                        [output] { return listServers(*output); });
    addJsonOption(*command, *output);
  }
  {
    // The ADDRESS option is not marked as required, so a call without one leaves this list empty,
    // which setServers takes as a request for no servers.
    auto addresses = std::make_shared<std::vector<std::string>>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*time, "set-servers", "make these the time daemon's servers (none: no servers)",
                                        [addresses, auth] { return setServers(*addresses, *auth); });
    command->add_option("ADDRESS", *addresses, "a server's host name or address")->type_name("");
    addAuthOptions(*command, *auth);
  }
  // This command takes no options, so its handler has nothing to capture.
  line.addCommand(*time, "zone", "print the time zone", [] { return zone(); });
  {
    auto name = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*time, "set-zone", "set the time zone", [name, auth] { return setZone(*name, *auth); });
    command->add_option("ZONE", *name, "a zone database name, such as Europe/Paris")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    // Kept as text until the command runs, so that setTime can refuse a malformed time with its
    // own message.
    auto text = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*time, "set-time", "set the clock", [text, auth] { return setTime(*text, *auth); });
    command->add_option("TIME", *text, "seconds since 1970, or YYYY-MM-DDTHH:MM:SSZ")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
}

}  // namespace ostrelctl
