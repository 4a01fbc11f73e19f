// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// systemd-hostnamed through its D-Bus interface, org.freedesktop.hostname1 at
// /org/freedesktop/hostname1 of the bus name org.freedesktop.hostname1: once writeconfig has
// written /etc/hostname or /etc/machine-info on the machine itself, the daemon is told the same
// name, so that the running host name (and what it hands out) follows the file. An embedded
// machine has no host-name daemon of its own: nothing here is used for it.

#include <functional>
#include <string>

#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// Which of hostnamed's names a call sets.
enum class HostnameKind {
  Static,  // SetStaticHostname: /etc/hostname and the kernel's host name
  Pretty,  // SetPrettyHostname: PRETTY_HOSTNAME of /etc/machine-info
};

// Opens the connection hostnamed is reached on: the system bus normally; a test gives a private
// bus with a stand-in on it. Returns null when no connection could be made.
using HostnameBusOpener = std::function<BusPtr()>;

// Whether hostnamed can be reached on `bus`: its bus name has an owner, or the bus can start it
// (the name is activatable, as hostnamed is, started on demand).
[[nodiscard]] bool hostnamedReachable(sd_bus* bus);

// Sends SetStaticHostname or SetPrettyHostname with `name` and no interactive authorization, and
// waits for the answer. false, with the error's name and text in `*problem`, when it is refused
// or not answered.
[[nodiscard]] bool setHostnamedName(sd_bus* bus, HostnameKind kind, const std::string& name, std::string* problem);

// What followHostname did.
enum class HostnameFollowed {
  NotFollowed,  // the root is not "/", or no hostnamed can be reached there: nothing was sent
  Followed,     // hostnamed took the name
  Failed,       // hostnamed was reached and refused or did not answer (`*problem` says how)
};

// Tells hostnamed `name` when `root` is "/" and hostnamed is reachable on the bus `open` gives;
// for any other root, `open` is not even called.
[[nodiscard]] HostnameFollowed followHostname(const std::string& root, const HostnameBusOpener& open, HostnameKind kind,
                                              const std::string& name, std::string* problem);

}  // namespace ostrel::platform::native
