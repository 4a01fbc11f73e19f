// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/SystemdManager.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>

namespace ostrel::platform::native {
namespace {

// Drives the running service manager over D-Bus. A shared helper builds a method call with string
// arguments, sends it, and turns the outcome into a ServiceStatus plus a readable problem text.
// followSwitch goes through it twice, first to reload the unit files and then to start or stop the
// unit, on a bus the caller has opened and keeps.
constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

bool isRightsError(const sd_bus_error& error) {
  // The name stays null when the call failed without an error reply, so such a failure never
  // counts as a lack of rights.
  if (error.name == nullptr) return false;
  const std::string_view name = error.name;
  return name == "org.freedesktop.DBus.Error.AccessDenied" ||
         name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired";
}

// One method call with string arguments; on failure `*problem` tells why.
ServiceStatus call(sd_bus* bus, const char* member, std::initializer_list<const char*> arguments,
                   std::string* problem) {
  sd_bus_message* raw = nullptr;
  int r = lazy::sd_bus_message_new_method_call(bus, &raw, kManagerName, kManagerPath, kManagerInterface, member);
  const BusMessagePtr message(raw);
  // Once r is negative nothing more is appended, so the first failure is the one reported and a
  // null message is never touched.
  for (const char* argument : arguments) {
    if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', argument);
  }
  if (r < 0) {
    *problem = std::string(member) + " could not be sent: " + std::strerror(-r);
    return kServiceFailed;
  }
  BusError error;
  sd_bus_message* answer = nullptr;
  // A timeout of 0 selects the default of sd-bus, and the call blocks until the answer or that
  // timeout.
  r = lazy::sd_bus_call(bus, message.get(), 0, &error.error, &answer);
  const BusMessagePtr reply(answer);
  if (r >= 0) return kServiceNoError;
  *problem = std::string(member) + ": " +
             (error.error.name ? std::string(error.error.name) + ": " + (error.error.message ? error.error.message : "")
                               : std::string(std::strerror(-r)));
  return isRightsError(error.error) ? kServicePermissionDenied : kServiceFailed;
}

}  // namespace

BusPtr openSystemBus() {
  sd_bus* raw = nullptr;
  if (lazy::sd_bus_open_system(&raw) < 0) return BusPtr();
  return BusPtr(raw);
}

bool managerFollows(const std::string& root) {
  // lstat does not follow links, so a symbolic link at this path does not count as the folder.
  struct stat st {};
  return root == "/" && ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

ServiceStatus followSwitch(sd_bus* bus, const std::string& unit, bool enabled, std::string* problem) {
  if (bus == nullptr) {
    *problem = "no connection to the service manager";
    return kServiceFailed;
  }
  // The links changed on disk; the manager sees them only after a reload.
  if (const ServiceStatus status = call(bus, "Reload", {}, problem); status != kServiceNoError) return status;
  // The manager answers once the job is queued, so success here does not mean that the unit has
  // finished starting or stopping.
  return call(bus, enabled ? "StartUnit" : "StopUnit", {unit.c_str(), "replace"}, problem);
}

}  // namespace ostrel::platform::native
