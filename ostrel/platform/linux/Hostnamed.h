// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// systemd-hostnamed through its D-Bus interface, org.freedesktop.hostname1 at
// /org/freedesktop/hostname1 of the bus name org.freedesktop.hostname1, and avahi-daemon through
// org.freedesktop.Avahi.Server at / of org.freedesktop.Avahi: once writeconfig has written
// /etc/hostname, /etc/machine-info or avahi-daemon.conf on the machine itself, the daemon is told
// the same name, so that the running name follows the file. An embedded machine has no such
// daemons of its own: nothing here is used for it.

#include <functional>
#include <string>

#include "ostrel/platform/HostNames.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// Static: hostnamed's SetStaticHostname; Pretty: its SetPrettyHostname; ZeroConf: avahi's SetHostName.
using HostnameKind = HostNameKind;
using HostnameFollowed = HostNameFollowed;

// Opens the connection hostnamed is reached on: the system bus normally; a test gives a private
// bus with a stand-in on it. Returns null when no connection could be made.
using HostnameBusOpener = std::function<BusPtr()>;

// Whether hostnamed can be reached on `bus`: its bus name has an owner, or the bus can start it
// (the name is activatable, as hostnamed is, started on demand).
[[nodiscard]] bool hostnamedReachable(sd_bus* bus);

// Sends SetStaticHostname or SetPrettyHostname with `name` and no interactive authorization (or
// avahi's SetHostName with `name`), and waits for the answer. false, with the error's name and text in `*problem`, when
// it is refused or not answered.
[[nodiscard]] bool setHostnamedName(sd_bus* bus, HostnameKind kind, const std::string& name, std::string* problem);

// Tells the daemon of `kind` `name` when `root` is "/" and that daemon is reachable on the bus
// `open` gives (its name owned or activatable); for any other root, `open` is not even called.
[[nodiscard]] HostnameFollowed followHostname(const std::string& root, const HostnameBusOpener& open, HostnameKind kind,
                                              const std::string& name, std::string* problem);

// The machine's host-name service as systemd-hostnamed on the system bus (a test gives a bus of
// its own), for the system root of the moment: followHostname, once systemd is PID 1
// (managerFollows); otherwise nothing is sent and no bus is opened.
class HostnamedHostNames final : public HostNames {
 public:
  explicit HostnamedHostNames(HostnameBusOpener open);
  HostNameFollowed followHostName(HostNameKind kind, const std::string& name, std::string* problem) override;

 private:
  HostnameBusOpener open_;
};

}  // namespace ostrel::platform::native
