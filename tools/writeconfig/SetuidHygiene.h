// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The first steps of writeconfig, taken before it trusts anything it inherited from whoever
// started it: the argument vector, the standard descriptors, the environment, the file mode
// mask and the other open descriptors. Installed setuid root, the tool is started by any user
// with any of these, so each is checked or replaced.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::writeconfig {

// The search path the tool runs with, whatever it inherited.
inline constexpr const char* kSafePath = "/usr/sbin:/usr/bin:/sbin:/bin";

// The most bytes of standard input the tool reads for a connection name; more is refused.
inline constexpr std::size_t kMaxConnectionNameInput = 255;

// Whether the argument vector holds at least a non-empty program name. Started with an empty
// vector (argc 0, or argv[0] "" as newer kernels make it), code that walks argv would read the
// environment as arguments.
[[nodiscard]] bool hasProgramName(int argc, const char* const* argv) noexcept;

// What ensureStandardDescriptors found.
enum class StandardDescriptors {
  Open,               // 0, 1 and 2 are open (closed ones now read and write /dev/null)
  InputWasClosed,     // standard input was closed: there is no connection name to read
  NullDeviceMissing,  // /dev/null could not be opened for a closed descriptor
};

// Opens /dev/null on every closed descriptor among 0, 1 and 2, so that no file the tool opens
// later takes the place of its standard output or error.
[[nodiscard]] StandardDescriptors ensureStandardDescriptors() noexcept;

// The environment the tool keeps of `inherited` (a null-terminated "NAME=value" list, or null):
// PATH set to kSafePath; LANG and LC_ALL when their value is a plain locale name (letters,
// digits, '_', '-', '.', '@', at most 64 bytes); and only when not `elevated`, OSTREL_ROOT,
// OSTREL_RESOURCE_DIR, OSTREL_LOG_STDERR, OSTREL_AUTHORITY and DBUS_SYSTEM_BUS_ADDRESS. An
// elevated tool works on the root "/", with the machine's system bus, and logs to the system log
// only. Returns "NAME=value" entries, PATH first, then in the order inherited.
[[nodiscard]] std::vector<std::string> allowedEnvironment(const char* const* inherited, bool elevated);

// Replaces the process's environment with `entries` ("NAME=value"). false when one cannot be
// set; the environment is then empty or partial, never the inherited one.
[[nodiscard]] bool replaceEnvironment(const std::vector<std::string>& entries);

// Closes every descriptor above standard error.
void closeInheritedDescriptors() noexcept;

// Runs the steps above in their fixed order (program name, standard descriptors, environment,
// umask 022, other descriptors), then logs and returns false when the tool must not go on: no
// program name, standard input closed, or a step that failed. Nothing is logged before the
// environment and the descriptors are in order.
[[nodiscard]] bool prepareProcess(int argc, const char* const* argv, const char* const* environment);

// Whether `name` can name a registered connection: 1 to 64 letters, digits, '-', '_' and '.',
// not starting with '.'. Such a name never reaches outside the folder of connection sockets.
[[nodiscard]] bool isValidConnectionName(std::string_view name) noexcept;

// Reads a connection name from `fd` up to the end of input (no terminator, no line end).
// Returns nullopt, with `*problem` saying why, when the input is longer than
// kMaxConnectionNameInput bytes (refused without waiting for its end), cannot be read, or is
// not a valid name. The refused input itself is never repeated in `*problem`.
[[nodiscard]] std::optional<std::string> readConnectionName(int fd, std::string* problem);

}  // namespace ostrel::writeconfig
