// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/PowerBus.h"

#include <cstring>

namespace ostrel::platform::native {

namespace {

// Talks to UPower and power-profiles-daemon over a bus connection the caller lends. Both public
// functions build a request with newCall, append its arguments, send it through callOrExplain and
// read or merely test the answer; a null bus is refused before anything is built. Calls block
// until answered, so reading the device types costs one round trip for the list and one more for
// each device. Failures come back as false with text in *problem, and nothing is kept between
// calls.
constexpr const char* kUPowerName = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Prefers the name and message the bus error carries, as in "Get Type: <error name>: <message>";
// without a name, the negative errno in `r` is all there is to report, and strerror needs it made
// positive.
std::string errorText(const char* call, const BusError& error, int r) {
  if (error.error.name != nullptr) {
    return std::string(call) + ": " + error.error.name + ": " + (error.error.message ? error.error.message : "");
  }
  return std::string(call) + ": " + std::strerror(-r);
}

// Sends `message` and waits for the answer; on failure `*problem` names `call`.
BusMessagePtr callOrExplain(sd_bus* bus, sd_bus_message* message, const char* call, std::string* problem) {
  BusError error;
  sd_bus_message* answer = nullptr;
  // A timeout of 0 selects sd-bus's default timeout, so a silent daemon ends as an error and not
  // as an endless wait.
  const int r = lazy::sd_bus_call(bus, message, 0, &error.error, &answer);
  if (r < 0) {
    *problem = errorText(call, error, r);
    return BusMessagePtr();
  }
  return BusMessagePtr(answer);
}

BusMessagePtr newCall(sd_bus* bus, const char* name, const char* path, const char* interface, const char* member) {
  sd_bus_message* raw = nullptr;
  // The empty pointer covers a failed build; callers test it before appending arguments or
  // sending.
  if (lazy::sd_bus_message_new_method_call(bus, &raw, name, path, interface, member) < 0) return BusMessagePtr();
  return BusMessagePtr(raw);
}

}  // namespace

bool upowerDeviceTypes(sd_bus* bus, std::vector<std::uint32_t>* types, std::string* problem) {
  types->clear();
  if (bus == nullptr) {
    *problem = "no connection to the system bus";
    return false;
  }
  const BusMessagePtr list = newCall(bus, kUPowerName, kUPowerPath, kUPowerName, "EnumerateDevices");
  if (!list) {
    *problem = "EnumerateDevices could not be sent";
    return false;
  }
  const BusMessagePtr devices = callOrExplain(bus, list.get(), "EnumerateDevices", problem);
  if (!devices) return false;
  std::vector<std::string> paths;
  if (lazy::sd_bus_message_enter_container(devices.get(), 'a', "o") < 0) {
    *problem = "EnumerateDevices: the answer is not a list of objects";
    return false;
  }
  // read_basic gives 0 at the end of the array, which ends the loop. The path it hands out points
  // into the message, so each is copied.
  for (const char* path = nullptr; lazy::sd_bus_message_read_basic(devices.get(), 'o', &path) > 0;)
    paths.emplace_back(path);
  for (const std::string& path : paths) {
    const BusMessagePtr get = newCall(bus, kUPowerName, path.c_str(), kProperties, "Get");
    if (!get || lazy::sd_bus_message_append_basic(get.get(), 's', "org.freedesktop.UPower.Device") < 0 ||
        lazy::sd_bus_message_append_basic(get.get(), 's', "Type") < 0) {
      *problem = "Get could not be sent";
      return false;
    }
    const BusMessagePtr value = callOrExplain(bus, get.get(), "Get Type", problem);
    if (!value) return false;
    std::uint32_t type = 0;
    // Properties.Get answers with a variant, which must be entered before the number inside can be
    // read; a variant of another type fails here.
    if (lazy::sd_bus_message_enter_container(value.get(), 'v', "u") < 0 ||
        lazy::sd_bus_message_read_basic(value.get(), 'u', &type) < 0) {
      *problem = "Get Type of " + path + ": not a number";
      return false;
    }
    // A failure at a later device leaves the types gathered so far in *types, so the list is
    // complete only when the function returns true.
    types->push_back(type);
  }
  return true;
}

bool setPowerProfile(sd_bus* bus, const std::string& profile, std::string* problem) {
  if (bus == nullptr) {
    *problem = "no connection to the system bus";
    return false;
  }
  struct Name {
    const char* name;
    const char* path;
  };
  // Each service name is also the interface that owns ActiveProfile, so one string serves as
  // destination and as the first argument of Set.
  static constexpr Name kNames[] = {
      {"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"},
      {"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
  };
  problem->clear();
  for (const Name& name : kNames) {
    const BusMessagePtr set = newCall(bus, name.name, name.path, kProperties, "Set");
    // Set takes interface, property and a variant; the container must be closed again before the
    // message can be sent.
    if (!set || lazy::sd_bus_message_append_basic(set.get(), 's', name.name) < 0 ||
        lazy::sd_bus_message_append_basic(set.get(), 's', "ActiveProfile") < 0 ||
        lazy::sd_bus_message_open_container(set.get(), 'v', "s") < 0 ||
        lazy::sd_bus_message_append_basic(set.get(), 's', profile.c_str()) < 0 ||
        lazy::sd_bus_message_close_container(set.get()) < 0) {
      *problem = "Set could not be sent";
      return false;
    }
    // Each attempt has its own text, so the second error joins the first instead of replacing it.
    // After a success under the second name, *problem still holds the first name's error: the
    // return value alone tells the outcome.
    std::string failure;
    if (callOrExplain(bus, set.get(), name.name, &failure)) return true;
    if (!problem->empty()) *problem += "; ";
    *problem += failure;
  }
  return false;
}

}  // namespace ostrel::platform::native
