// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/Polkit.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::platform::native {

namespace {

// Asks polkitd over the system bus whether a process may carry out an action. polkitInUse()
// settles once per process whether polkit is to be used, and kRights maps right names to polkit
// actions. checkPolkitAuthorization() turns a process descriptor into a process ID and start time,
// sends both with the user ID, and reads back the verdict. With a descriptor, it tests that the
// process is alive before the question and again after the answer, since an ID alone could pass to
// another process. Failures along the way give Unavailable and a text in *problem.
constexpr const char* kAuthorityName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";
constexpr std::uint32_t kAllowUserInteraction = 1;
// A person typing a password at the agent's prompt.
constexpr std::uint64_t kInteractiveTimeoutMicroseconds = 300ull * 1000 * 1000;

// Names are matched exactly, by linear search. The array size is written out, so a further row
// does not compile until the 2 is raised.
constexpr std::array<PolkitRight, 2> kRights{{
    {"system.preferences", "org.ostrel.system-preferences"},
    {"com.corvel.Trevan.parental-controls", "org.ostrel.parental-controls"},
}};

// The process ID a process descriptor holds (its fdinfo's "Pid:" line); 0 for a process that has
// ended, nullopt when it cannot be read.
std::optional<pid_t> pidOfDescriptor(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    // For "Pid:", a tab and 4711, the text after the first four characters is read as a number,
    // the tab being skipped as white space. -1 means the process has ended and becomes 0; a 0 or
    // unreadable number becomes nullopt.
    if (!line.starts_with("Pid:")) continue;
    long pid = -2;
    std::istringstream(line.substr(4)) >> pid;
    if (pid == -1) return 0;
    if (pid > 0) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  return std::nullopt;
}

// Signal 0 delivers nothing and only tests whether the process could be signalled. Any failure, a
// lack of permission included, counts as not alive.
bool alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// /proc/<pid>/stat's starttime (field 22), as polkitd reads it.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may hold spaces and parentheses: fields are counted after its last ')'.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // The first field after the command name is number 3, the state. In "42 (a) b) S 1 ...", S is
  // field 3 and 1 is field 4, so the start time is the 20th word read here.
  for (int number = 3; number <= 22 && fields >> field; ++number) {
    if (number != 22) continue;
    std::uint64_t value = 0;
    const auto parsed = std::from_chars(field.data(), field.data() + field.size(), value);
    // The whole field must be a number: "123x" is refused, not read as 123.
    if (parsed.ec != std::errc() || parsed.ptr != field.data() + field.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Appends one key and its variant to an a{sv} array that the caller has already opened. The type
// character doubles as the variant's signature, so 'u' gives "u", and value must point to a
// variable of exactly that type. After a failed step the rest are skipped, and its negative code
// is returned.
int appendEntry(sd_bus_message* m, const char* key, char type, const void* value) {
  const char contents[2] = {type, '\0'};
  int r = lazy::sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = lazy::sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = lazy::sd_bus_message_open_container(m, 'v', contents);
  if (r >= 0) r = lazy::sd_bus_message_append_basic(m, type, value);
  if (r >= 0) r = lazy::sd_bus_message_close_container(m);
  if (r >= 0) r = lazy::sd_bus_message_close_container(m);
  return r;
}

}  // namespace

std::optional<std::string_view> polkitActionOfRight(std::string_view right) noexcept {
  for (const PolkitRight& entry : kRights) {
    if (entry.right == right) return entry.action;
  }
  return std::nullopt;
}

const PolkitRight* polkitRights(std::size_t* count) noexcept {
  *count = kRights.size();
  return kRights.data();
}

bool polkitInUse() {
  // Evaluated on the first call and then kept, so a later change of the environment or of the bus
  // goes unnoticed.
  static const bool inUse = [] {
    const char* chosen = std::getenv("OSTREL_AUTHORITY");
    if (chosen && std::strcmp(chosen, "password") == 0) return false;
    // An elevated process does not take this shortcut: the root and bus tests below decide for it.
    if (chosen && std::strcmp(chosen, "polkit") == 0 && !isElevated()) return true;
    if (systemRoot() != "/") return false;
    sd_bus* raw = nullptr;
    if (lazy::sd_bus_open_system(&raw) < 0) return false;
    const BusPtr bus(raw);
    sd_bus_message* call = nullptr;
    int r = lazy::sd_bus_message_new_method_call(bus.get(), &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "NameHasOwner");
    const BusMessagePtr message(call);
    if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', kAuthorityName);
    if (r < 0) return false;
    BusError error;
    sd_bus_message* answer = nullptr;
    r = lazy::sd_bus_call(bus.get(), message.get(), 0, &error.error, &answer);
    const BusMessagePtr reply(answer);
    int owned = 0;
    // polkitd is started on demand: activatable counts as running for this purpose only when it
    // already owns its name, since asking would otherwise start it for every process.
    return r >= 0 && lazy::sd_bus_message_read_basic(reply.get(), 'b', &owned) >= 0 && owned != 0;
  }();
  return inUse;
}

PolkitAnswer checkPolkitAuthorization(int pidfd, uid_t uid, std::string_view action, bool allowInteraction,
                                      std::string* problem) {
  // A negative pidfd asks about this process itself, and the tests for being alive are then left
  // out.
  std::optional<pid_t> pid = ::getpid();
  if (pidfd >= 0) pid = pidOfDescriptor(pidfd);
  if (!pid || *pid == 0) {
    *problem = "the calling process has ended or cannot be named";
    return PolkitAnswer::Unavailable;
  }
  const std::optional<std::uint64_t> startTime = startTimeOf(*pid);
  // Read while the descriptor's process was alive: the ID was not yet anyone else's.
  if (!startTime || (pidfd >= 0 && !alive(pidfd))) {
    *problem = "the calling process has ended or cannot be named";
    return PolkitAnswer::Unavailable;
  }
  sd_bus* raw = nullptr;
  if (const int r = lazy::sd_bus_open_system(&raw); r < 0) {
    *problem = std::string("no system bus: ") + std::strerror(-r);
    return PolkitAnswer::Unavailable;
  }
  const BusPtr bus(raw);
  sd_bus_message* call = nullptr;
  int r = lazy::sd_bus_message_new_method_call(bus.get(), &call, kAuthorityName, kAuthorityPath, kAuthorityInterface,
                                               "CheckAuthorization");
  const BusMessagePtr message(call);
  // sd-bus reads these through untyped pointers, so their widths must match the type codes: 32
  // bits for 'u' and 'i', 64 for 't'.
  const std::uint32_t processID = static_cast<std::uint32_t>(*pid);
  const std::int32_t userID = static_cast<std::int32_t>(uid);
  const std::string actionID(action);
  const std::uint32_t flags = allowInteraction ? kAllowUserInteraction : 0;
  // The subject comes first: a kind and a dictionary of details that identify the process. The
  // order of the appends below is the method's argument order.
  if (r >= 0) r = lazy::sd_bus_message_open_container(message.get(), 'r', "sa{sv}");
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', "unix-process");
  if (r >= 0) r = lazy::sd_bus_message_open_container(message.get(), 'a', "{sv}");
  if (r >= 0) r = appendEntry(message.get(), "pid", 'u', &processID);
  if (r >= 0) r = appendEntry(message.get(), "start-time", 't', &*startTime);
  if (r >= 0) r = appendEntry(message.get(), "uid", 'i', &userID);
  if (r >= 0) r = lazy::sd_bus_message_close_container(message.get());
  if (r >= 0) r = lazy::sd_bus_message_close_container(message.get());
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', actionID.c_str());
  // No details are sent, but the empty array must still be opened and closed to keep its place
  // among the arguments.
  if (r >= 0) r = lazy::sd_bus_message_open_container(message.get(), 'a', "{ss}");
  if (r >= 0) r = lazy::sd_bus_message_close_container(message.get());
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 'u', &flags);
  if (r >= 0) r = lazy::sd_bus_message_append_basic(message.get(), 's', "");
  if (r < 0) {
    *problem = std::string("the check could not be sent: ") + std::strerror(-r);
    return PolkitAnswer::Unavailable;
  }
  BusError error;
  sd_bus_message* answer = nullptr;
  // A timeout of 0 selects sd-bus's default, which a person at a prompt could easily exceed; with
  // interaction the call may block for 300 seconds.
  r = lazy::sd_bus_call(bus.get(), message.get(), allowInteraction ? kInteractiveTimeoutMicroseconds : 0, &error.error,
                        &answer);
  const BusMessagePtr reply(answer);
  if (r < 0) {
    *problem = error.error.name
                   ? std::string(error.error.name) + ": " + (error.error.message ? error.error.message : "")
                   : std::string(std::strerror(-r));
    return PolkitAnswer::Unavailable;
  }
  // sd-bus stores a 'b' value as an int, so a bool here would be overwritten past its end.
  int authorized = 0;
  int challenge = 0;
  r = lazy::sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}");
  if (r >= 0) r = lazy::sd_bus_message_read_basic(reply.get(), 'b', &authorized);
  if (r >= 0) r = lazy::sd_bus_message_read_basic(reply.get(), 'b', &challenge);
  if (r < 0) {
    *problem = "polkitd gave an answer of another shape";
    return PolkitAnswer::Unavailable;
  }
  // The process that was asked about must still be the one the descriptor names.
  if (pidfd >= 0 && !alive(pidfd)) {
    *problem = "the calling process ended during the check";
    return PolkitAnswer::Unavailable;
  }
  // authorized is tested first, so challenge matters only for a refusal: it tells one that
  // authentication could still lift from a plain one.
  if (authorized) return PolkitAnswer::Authorized;
  return challenge ? PolkitAnswer::Challenge : PolkitAnswer::NotAuthorized;
}

}  // namespace ostrel::platform::native
