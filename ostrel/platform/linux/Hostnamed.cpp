// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/Hostnamed.h"

#include <cstring>
#include <utility>

#include <string_view>
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/SystemdManager.h"

namespace ostrel::platform::native {
namespace {

constexpr const char* kHostnamedName = "org.freedesktop.hostname1";
constexpr const char* kHostnamedPath = "/org/freedesktop/hostname1";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// Calls a method of the bus itself with no arguments or one string; the answer, or null.
BusMessagePtr callBus(sd_bus* bus, const char* member, const char* argument) {
  sd_bus_message* raw = nullptr;
  if (lazy::sd_bus_message_new_method_call(bus, &raw, kBusName, kBusPath, kBusName, member) < 0) return nullptr;
  const BusMessagePtr message(raw);
  if (argument != nullptr && lazy::sd_bus_message_append_basic(message.get(), 's', argument) < 0) return nullptr;
  BusError error;
  sd_bus_message* answer = nullptr;
  // A timeout of 0 stands for sd-bus's default, so the call blocks until the answer, an error or
  // that limit.
  if (lazy::sd_bus_call(bus, message.get(), 0, &error.error, &answer) < 0) return nullptr;
  return BusMessagePtr(answer);
}

// Where each kind of name goes: hostnamed's two setters take the name and whether to ask
// interactively; avahi-daemon's takes the name alone.
struct Target {
  const char* busName;
  const char* path;
  const char* interface;
  const char* member;
  bool interactiveArgument;
};

// ZeroConf leaves the switch and is answered by the last return, so the function returns a value
// on every path.
Target targetOf(HostnameKind kind) {
  switch (kind) {
    case HostnameKind::Static:
      return {kHostnamedName, kHostnamedPath, kHostnamedName, "SetStaticHostname", true};
    case HostnameKind::Pretty:
      return {kHostnamedName, kHostnamedPath, kHostnamedName, "SetPrettyHostname", true};
    case HostnameKind::ZeroConf:
      break;
  }
  return {"org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server", "SetHostName", false};
}

// A running owner is looked for first, then the names the bus could start. A NameHasOwner call
// that fails or says no does not settle the matter; only the second list does.
bool reachable(sd_bus* bus, const char* busName) {
  if (bus == nullptr) return false;
  if (const BusMessagePtr owned = callBus(bus, "NameHasOwner", busName)) {
    // sd-bus reads a D-Bus boolean into an int, not a bool.
    int has = 0;
    if (lazy::sd_bus_message_read_basic(owned.get(), 'b', &has) >= 0 && has) return true;
  }
  const BusMessagePtr names = callBus(bus, "ListActivatableNames", nullptr);
  if (!names || lazy::sd_bus_message_enter_container(names.get(), 'a', "s") < 0) return false;
  // The read gives a positive number for each name, 0 at the end of the array and a negative
  // number on error; both of the latter end the loop. `name` points into the message, so it is
  // valid only while `names` lives.
  for (const char* name = nullptr; lazy::sd_bus_message_read_basic(names.get(), 's', &name) > 0;) {
    if (std::string_view(name) == busName) return true;
  }
  return false;
}

}  // namespace

bool hostnamedReachable(sd_bus* bus) {
  return reachable(bus, kHostnamedName);
}

// Builds the call step by step with `r` as the running result: after the first negative one the
// remaining steps are skipped. `problem` is written without a null check, so callers must pass a
// string.
bool setHostnamedName(sd_bus* bus, HostnameKind kind, const std::string& name, std::string* problem) {
  const Target target = targetOf(kind);
  const char* member = target.member;
  if (bus == nullptr) {
    *problem = std::string("no connection to ") + target.busName;
    return false;
  }
  sd_bus_message* raw = nullptr;
  int r = lazy::sd_bus_message_new_method_call(bus, &raw, target.busName, target.path, target.interface, member);
  const BusMessagePtr message(raw);
  // An int because sd-bus reads a 'b' argument through an int pointer; a string argument is passed
  // as the pointer itself.
  const int interactive = 0;
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', name.c_str());
  if (r >= 0 && target.interactiveArgument) r = lazy::sd_bus_message_append_basic(message.get(), 'b', &interactive);
  // Negative results are errno values with the sign turned, hence strerror(-r).
  if (r < 0) {
    *problem = std::string(member) + " could not be sent: " + std::strerror(-r);
    return false;
  }
  BusError error;
  sd_bus_message* answer = nullptr;
  r = lazy::sd_bus_call(bus, message.get(), 0, &error.error, &answer);
  // Takes ownership of the answer at once, so it is released on both the success and the failure
  // path. Its content is not read: a non-negative result is enough.
  const BusMessagePtr reply(answer);
  // Otherwise the text starts with the member, as in "SetHostName: ", followed by the D-Bus
  // error's name and message, or by the errno text when the error has no name.
  if (r >= 0) return true;
  *problem = std::string(member) + ": " +
             (error.error.name ? std::string(error.error.name) + ": " + (error.error.message ? error.error.message : "")
                               : std::string(std::strerror(-r)));
  return false;
}

// Separates a daemon that is not there from one that refused: NotFollowed leaves `problem`
// untouched, Failed comes with the text setHostnamedName wrote. The connection lasts only for this
// call.
HostnameFollowed followHostname(const std::string& root, const HostnameBusOpener& open, HostnameKind kind,
                                const std::string& name, std::string* problem) {
  // Tested before the opener is called; an empty opener counts like a root other than "/".
  if (root != "/" || !open) return HostnameFollowed::NotFollowed;
  const BusPtr bus = open();
  if (!bus || !reachable(bus.get(), targetOf(kind).busName)) return HostnameFollowed::NotFollowed;
  return setHostnamedName(bus.get(), kind, name, problem) ? HostnameFollowed::Followed : HostnameFollowed::Failed;
}

HostnamedHostNames::HostnamedHostNames(HostnameBusOpener open) : open_(std::move(open)) {}

HostNameFollowed HostnamedHostNames::followHostName(HostNameKind kind, const std::string& name, std::string* problem) {
  // The services are systemd's (hostnamed) or run under it (avahi-daemon): without systemd as
  // PID 1 (a build machine, a container) no bus is opened at all.
  const std::string root = systemRoot();
  // The root is read once and used for both the systemd test and followHostname, so the two cannot
  // disagree about which machine is meant.
  if (!managerFollows(root)) return HostNameFollowed::NotFollowed;
  return followHostname(root, open_, kind, name, problem);
}

}  // namespace ostrel::platform::native
