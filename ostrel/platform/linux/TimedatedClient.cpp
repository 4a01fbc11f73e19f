// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/TimedatedClient.h"

#include <chrono>
#include <cstring>
#include <string_view>

namespace ostrel::platform::native {

namespace {

// Sends clock settings to a D-Bus service, one blocking method call per setting. Each setter hands
// call() a member name and a lambda that appends the arguments in the order of the method's
// signature; call() gets a bus connection for that one request, sends it and turns the outcome
// into a TimeDateResult. The problem text is written only on failure, so it must point to a
// string.
constexpr const char* kName = "org.freedesktop.timedate1";
constexpr const char* kPath = "/org/freedesktop/timedate1";
constexpr const char* kInterface = "org.freedesktop.timedate1";

bool meansNotRunning(const sd_bus_error& error) {
  // A failure without a D-Bus error name ends up as Refused.
  if (error.name == nullptr) return false;
  const std::string_view name = error.name;
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

}  // namespace

TimeDateResult TimedatedClient::call(const char* member, const std::function<int(sd_bus_message*)>& append,
                                     std::string* problem) {
  const BusPtr bus = openBus_ ? openBus_() : openSystemBus();
  if (!bus) {
    *problem = "no connection to the system bus";
    return TimeDateResult::NotRunning;
  }
  sd_bus_message* raw = nullptr;
  int r = lazy::sd_bus_message_new_method_call(bus.get(), &raw, kName, kPath, kInterface, member);
  // Takes ownership before r is checked, so every return path drops the message.
  const BusMessagePtr message(raw);
  // Skipped when creation failed, so the lambdas never get a null message.
  if (r >= 0) r = append(message.get());
  if (r < 0) {
    *problem = std::string(member) + " could not be sent: " + std::strerror(-r);
    return TimeDateResult::Refused;
  }
  BusError error;
  sd_bus_message* answer = nullptr;
  // A timeout of 0 selects sd-bus's default time limit.
  r = lazy::sd_bus_call(bus.get(), message.get(), 0, &error.error, &answer);
  const BusMessagePtr reply(answer);
  if (r >= 0) return TimeDateResult::Done;
  *problem = std::string(member) + ": " +
             (error.error.name ? std::string(error.error.name) + ": " + (error.error.message ? error.error.message : "")
                               : std::string(std::strerror(-r)));
  return meansNotRunning(error.error) ? TimeDateResult::NotRunning : TimeDateResult::Refused;
}

TimeDateResult TimedatedClient::setTime(Date time, std::string* problem) {
  // Type 'x' is read through the pointer as 64 bits, hence the fixed-width integer; 90 s after the
  // epoch gives 90000000.
  const auto usec =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
  return call(
      "SetTime",
      [usec](sd_bus_message* m) {
        // sd-bus reads a 'b' argument through an int pointer, so a C++ bool here would be read
        // past its end.
        const int no = 0;
        int r = lazy::sd_bus_message_append_basic(m, 'x', &usec);
        if (r >= 0) r = lazy::sd_bus_message_append_basic(m, 'b', &no);
        if (r >= 0) r = lazy::sd_bus_message_append_basic(m, 'b', &no);
        return r;
      },
      problem);
}

TimeDateResult TimedatedClient::setTimezone(const std::string& zone, std::string* problem) {
  return call(
      "SetTimezone",
      [&zone](sd_bus_message* m) {
        const int no = 0;
        int r = lazy::sd_bus_message_append_basic(m, 's', zone.c_str());
        if (r >= 0) r = lazy::sd_bus_message_append_basic(m, 'b', &no);
        return r;
      },
      problem);
}

TimeDateResult TimedatedClient::setNTP(bool enabled, std::string* problem) {
  return call(
      "SetNTP",
      [enabled](sd_bus_message* m) {
        // An int for the same reason as in setTime.
        const int on = enabled ? 1 : 0;
        const int no = 0;
        int r = lazy::sd_bus_message_append_basic(m, 'b', &on);
        if (r >= 0) r = lazy::sd_bus_message_append_basic(m, 'b', &no);
        return r;
      },
      problem);
}

}  // namespace ostrel::platform::native
