// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/LoginSessions.h"

#include <fcntl.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <string_view>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform {
namespace {

using native::BusError;
using native::BusMessagePtr;
using native::BusPtr;
namespace lazy = native::lazy;

// Both the session list and the properties of each session are asked of this bus name.
constexpr const char* kLogindName = "org.freedesktop.login1";

// A fixed-size utmp field, which need not be zero-terminated.
template <std::size_t N>
std::string fieldText(const char (&field)[N]) {
  // A name that fills its field has no terminator; strnlen stops at the field's end, so a 32-byte
  // field yields at most 32 characters.
  return std::string(field, ::strnlen(field, N));
}

// A string property of a session object, or empty when it cannot be read.
std::string sessionProperty(sd_bus* bus, const char* path, const char* property) {
  sd_bus_message* raw = nullptr;
  int r = lazy::sd_bus_message_new_method_call(bus, &raw, kLogindName, path, "org.freedesktop.DBus.Properties", "Get");
  // Owned before the first check, so every early return below releases it.
  const BusMessagePtr message(raw);
  // Get takes the interface first and the property second; each step runs only if the ones before
  // it succeeded.
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', "org.freedesktop.login1.Session");
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', property);
  if (r < 0) return {};
  BusError error;
  sd_bus_message* answer = nullptr;
  r = lazy::sd_bus_call(bus, message.get(), 0, &error.error, &answer);
  const BusMessagePtr reply(answer);
  // Get wraps its result in a variant. A property whose type is not a string fails here and counts
  // as unreadable.
  if (r < 0 || lazy::sd_bus_message_enter_container(reply.get(), 'v', "s") < 0) return {};
  const char* value = nullptr;
  if (lazy::sd_bus_message_read_basic(reply.get(), 's', &value) < 0 || value == nullptr) return {};
  // The text belongs to the reply, which is released on return; the conversion to std::string
  // copies it in time.
  return value;
}

// logind's sessions; nullopt when logind cannot be reached.
std::optional<std::vector<LoginSession>> logindSessions() {
  sd_bus* rawBus = nullptr;
  if (lazy::sd_bus_open_system(&rawBus) < 0) return std::nullopt;
  // Declared before the messages, so it is destroyed after them.
  const BusPtr bus(rawBus);
  sd_bus_message* raw = nullptr;
  if (lazy::sd_bus_message_new_method_call(bus.get(), &raw, kLogindName, "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "ListSessions") < 0) {
    return std::nullopt;
  }
  const BusMessagePtr message(raw);
  BusError error;
  sd_bus_message* answer = nullptr;
  const int r = lazy::sd_bus_call(bus.get(), message.get(), 0, &error.error, &answer);
  const BusMessagePtr reply(answer);
  if (r < 0 || lazy::sd_bus_message_enter_container(reply.get(), 'a', "(susso)") < 0) return std::nullopt;
  struct Entry {
    std::string id, user, path;
  };
  std::vector<Entry> entries;
  // The call returns 0 at the end of the array, which ends the loop.
  while (lazy::sd_bus_message_enter_container(reply.get(), 'r', "susso") > 0) {
    const char* id = nullptr;
    std::uint32_t uid = 0;
    const char* user = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    // Fields must be read in the order of the signature, so uid and seat are taken although
    // nothing uses them. The struct has to be left before the next one can be entered. One
    // unreadable entry gives up the whole list, and the caller turns to utmp.
    if (lazy::sd_bus_message_read_basic(reply.get(), 's', &id) < 0 ||
        lazy::sd_bus_message_read_basic(reply.get(), 'u', &uid) < 0 ||
        lazy::sd_bus_message_read_basic(reply.get(), 's', &user) < 0 ||
        lazy::sd_bus_message_read_basic(reply.get(), 's', &seat) < 0 ||
        lazy::sd_bus_message_read_basic(reply.get(), 'o', &path) < 0 ||
        lazy::sd_bus_message_exit_container(reply.get()) < 0) {
      return std::nullopt;
    }
    entries.push_back({id ? id : "", user ? user : "", path ? path : ""});
  }
  std::vector<LoginSession> sessions;
  for (const Entry& entry : entries) {
    // Each session costs two more calls. One that ends in the meantime yields empty strings, so it
    // stays in the list with its flag false.
    const std::string sessionClass = sessionProperty(bus.get(), entry.path.c_str(), "Class");
    const std::string state = sessionProperty(bus.get(), entry.path.c_str(), "State");
    // Greeter and other non-user classes are listed but not flagged, and neither is a user session
    // that is closing.
    sessions.push_back({entry.id, entry.user, sessionClass == "user" && (state == "active" || state == "online")});
  }
  return sessions;
}

}  // namespace

// Here a session's first field is the terminal line, where logind's list has the session id. A
// file that opens but holds no user records gives an empty list; nullopt means it could not be
// opened.
std::optional<std::vector<LoginSession>> readUtmpSessions(const std::string& path) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  std::vector<LoginSession> sessions;
  struct utmp entry {};
  for (;;) {
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&entry);
    // A read may return less than a record, so the pieces are gathered until the record is whole.
    while (got < sizeof entry) {
      const ssize_t n = ::read(fd.get(), bytes + got, sizeof entry - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Reached at the end of the file; an incomplete last record is dropped.
    if (got < sizeof entry) break;
    // Boot, login-prompt and dead-process records share the file and are skipped.
    if (entry.ut_type == USER_PROCESS) sessions.push_back({fieldText(entry.ut_line), fieldText(entry.ut_user), true});
  }
  return sessions;
}

std::optional<std::vector<LoginSession>> copyLoginSessions() {
  // logind's sessions are those of the real machine: an embedded one has only its own utmp.
  if (systemRoot() == "/") {
    // An empty list from logind is still an answer; only nullopt leads on to utmp.
    if (auto sessions = logindSessions()) return sessions;
  }
  return readUtmpSessions(systemPath("/run/utmp"));
}

}  // namespace ostrel::platform
