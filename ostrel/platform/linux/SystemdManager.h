// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The running service manager of the machine (systemd as PID 1) through its D-Bus interface,
// org.freedesktop.systemd1.Manager at /org/freedesktop/systemd1 of the bus name
// org.freedesktop.systemd1: once a unit's links have changed under "/", the manager reloads its
// unit files and starts or stops the unit, so that the running state follows the boot-time one.
// An embedded machine has no running manager of its own: nothing here is used for it.

#include <functional>
#include <string>

#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

// Opens the connection the manager is reached on. The default is the system bus; a test gives a
// private bus with a stand-in manager on it. Returns null when no connection could be made.
using ManagerBusOpener = std::function<BusPtr()>;

// The system bus, or null when it cannot be opened.
[[nodiscard]] BusPtr openSystemBus();

// Whether a running manager follows the unit configuration under `root`: `root` is "/" and PID 1
// is systemd (/run/systemd/system is a folder, as systemd's own check has it).
[[nodiscard]] bool managerFollows(const std::string& root);

// Asks the manager on `bus` to reload its unit files (Reload), then to start (`enabled`) or stop
// `unit` (StartUnit or StopUnit with the job mode "replace"). Stops at the first call the manager
// refuses or does not answer, with the error's name and text in `*problem`: a refusal for want of
// rights (org.freedesktop.DBus.Error.AccessDenied, ...InteractiveAuthorizationRequired) is
// kServicePermissionDenied, any other failure kServiceFailed. kServiceNoError when all were answered.
[[nodiscard]] ServiceStatus followSwitch(sd_bus* bus, const std::string& unit, bool enabled, std::string* problem);

}  // namespace ostrel::platform::native
