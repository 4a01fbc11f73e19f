// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Switching a service on or off by its label wherever the change can be made: in this process
// when it can change the unit configuration under the system root, and through the helper tool
// when it cannot. Library code that switches services comes here rather than to the service
// manager, so that an unprivileged front-end can switch them as well as a privileged one.

#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/platform/ServiceManager.h"

namespace ostrel::frame {

// Makes the service of `label` start at boot (`enabled`) or no longer start. First asks the
// service manager in process with `authorization` (its refusals, kServiceAuthorizationDenied for
// a missing or unverified one included, are returned as they are). When the change was refused
// there for want of rights (kServicePermissionDenied: by the file system, or by the running
// service manager; what was already made stays, and the helper completes it, since switching is
// idempotent), sends setService:enabled: to the shared liaison's
// helper tool, which makes the same change with its own rights and the authorization the liaison
// gave it; waits for a starting tool. Returns kServiceNoError when the helper made the change,
// kServiceFailed when it answered NO (it logs why), and kServicePermissionDenied when there is no
// helper to ask (the liaison is not connected, or its tool refused the authorization). Logs
// nothing itself.
[[nodiscard]] OSTREL_EXPORT platform::ServiceStatus switchService(const std::string& label, bool enabled,
                                                                  const platform::Authorization* authorization);

}  // namespace ostrel::frame
