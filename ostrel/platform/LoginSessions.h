// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The machine's login sessions, as the component that tracks logins knows them.
//
// On Linux: on the root "/" with logind running (its bus name org.freedesktop.login1 answers
// ListSessions on the system bus), logind's sessions; a session counts as a completed login when
// its Class is "user" (not a greeter, lock screen or background session) and its State is
// "active" or "online" (not "closing": the user has logged out and only lingering processes are
// left). Otherwise (an embedded root, or no logind), the USER_PROCESS entries of <root>/run/utmp,
// each a completed login; this is what login, the display managers and sshd record there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

struct LoginSession {
  // logind's session ID, or the utmp entry's line (its terminal, e.g. "tty1" or ":0").
  std::string id;
  // The user's login name.
  std::string userName;
  // Whether the login has completed and the session is still in use (see above).
  bool loginDone = false;
};

// Every session of the machine; nullopt when no list can be had (logind does not answer and
// <root>/run/utmp cannot be read or is missing).
[[nodiscard]] OSTREL_EXPORT std::optional<std::vector<LoginSession>> copyLoginSessions();

// The USER_PROCESS entries of the utmp file at `path` (read directly: glibc's utmp functions take
// a lock and would follow a changed file name). nullopt when the file cannot be opened; an
// incomplete last record is ignored.
[[nodiscard]] OSTREL_EXPORT std::optional<std::vector<LoginSession>> readUtmpSessions(const std::string& path);

}  // namespace ostrel::platform
