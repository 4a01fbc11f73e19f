// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Network time: whether the clock is synchronised from the network and served to others (the
// host configuration's TIMESYNC and TIMESERV), the network-time daemon started and stopped through
// the service manager by its label "org.ntp.ntpd" (which leads to whichever of chrony, ntpsec, ntp
// or systemd-timesyncd is installed), and its servers, read from that daemon's own configuration
// and written by the helper tool.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/settings/time/NetworkTimeServer.h"

namespace ostrel {

// Part of the interface; the library posts only the second, in process, with no object, when
// stopSyncing stops the daemon.
inline constexpr std::string_view NetworkTimeStartedNotification = "QzNetworkTimeStarted";
inline constexpr std::string_view NetworkTimeStoppedNotification = "QzNetworkTimeStopped";

// The host-configuration variables: synchronise from the network (also at startup), and serve time.
inline constexpr std::string_view kTimeSyncVariable = "TIMESYNC";
inline constexpr std::string_view kTimeServeVariable = "TIMESERV";

using NetworkTimeServers = std::vector<std::shared_ptr<NetworkTimeServer>>;

class OSTREL_EXPORT NetworkTimeClient {
 public:
  // The shared client, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<NetworkTimeClient> sharedNetworkTimeClient();

  // Whether the installed daemon's process runs (getPIDForProcess of its command name: "chronyd",
  // "ntpd" or "systemd-timesyn"; "ntpd" when none is installed).
  [[nodiscard]] bool isRunning();
  // The booleans of TIMESYNC and TIMESERV in the host configuration file, read afresh.
  [[nodiscard]] bool isSyncing();
  [[nodiscard]] bool isServing();

  // Enables (start) or disables (stop) the daemon's service with the shared liaison's
  // authorization: on the root "/" through the time-and-date service (SetNTP) when it does so;
  // otherwise by the label, frame::switchService (in process, or through the helper tool when this
  // process cannot change the unit configuration). Without an authorization logs "[NetworkTimeClient
  // start] failed because authorizationRef is NULL!" (stop: "[NetworkTimeClient stop] failed
  // because authorizationRef is NULL!") and changes nothing; a non-zero status of the service
  // manager is logged as "### Error:<status> File:NetworkTimeClient Line:<line>".
  void start();
  void stop();
  // stop, then start.
  void restart();

  // Sets TIMESYNC to true in a freshly read host configuration, writes it, then restart.
  void startSyncing();
  // Sets TIMESYNC to false and writes it; then, when not serving, stop and post
  // NetworkTimeStoppedNotification; when serving, restart.
  void stopSyncing();
  // Sets TIMESYNC to `launch` and writes it; the daemon is not touched.
  void setLaunchAtStartup(bool launch);

  // The servers of the installed daemon's configuration ("/etc/ntp.conf" when none is installed):
  // for server-line configurations, the servers of the lines at its top, read up to the first
  // line (after blank lines and leading white space) that does not begin with "server", each the
  // text after the first "server " (the whole line when it has none); for timesyncd the words of
  // the NTP= setting it uses, its drop-ins included (effectiveTimesyncdServers). nullopt when the
  // (main) file cannot be read.
  [[nodiscard]] std::optional<NetworkTimeServers> servers();
  // The first of servers; nullptr when there is none.
  [[nodiscard]] std::shared_ptr<NetworkTimeServer> server();
  // Sends setNTPServers: with the configuration string of each server, in order, null elements
  // skipped (nullopt sends none) to the liaison's tool proxy, without the gate's test. With no
  // proxy nothing is sent and nothing is logged.
  void setServers(const std::optional<NetworkTimeServers>& servers);
  // setServers with a one-element list, or with nullopt when `server` is null.
  void setServer(const std::shared_ptr<NetworkTimeServer>& server);

  // restart when isRunning, else start; true, always.
  bool synchronizeNow();
  // Does nothing.
  void restartAsync();

  // The server lines of `text` as servers reads them (exposed for the tests of the reading rule).
  [[nodiscard]] static NetworkTimeServers serversFromServerLines(std::string_view text);
};

}  // namespace ostrel
