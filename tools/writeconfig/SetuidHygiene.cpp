// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/SetuidHygiene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ostrel/core/Log.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::writeconfig {

namespace {

// The longest name a connection can be registered under.
constexpr std::size_t kMaxConnectionName = 64;
constexpr std::size_t kMaxLocaleName = 64;

// The empty test comes first because all_of returns true for an empty range. "en_US.UTF-8" and
// "sr_RS@latin" pass; "../x" fails at its '/', so a kept value cannot be a file path.
bool isPlainLocaleName(std::string_view value) {
  if (value.empty() || value.size() > kMaxLocaleName) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '@';
  });
}

}  // namespace

// The tests run from left to right, so argv[0] is read only once argc and argv show that it
// exists.
bool hasProgramName(int argc, const char* const* argv) noexcept {
  // Linux 5.18 and later start a program given an empty vector with argv[0] "": as empty.
  return argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0';
}

StandardDescriptors ensureStandardDescriptors() noexcept {
  bool inputWasClosed = false;
  // The loop must run upwards, since open takes the lowest free number. With 0 and 2 closed, the
  // first open gives 0, 1 is found open, and the next open gives 2.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD only reads the descriptor's flags. EBADF is the one error that means the number is
    // closed; any other outcome counts as open.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == STDIN_FILENO) inputWasClosed = true;
    // The lowest free descriptor is taken, and every lower one is open by now: this is `fd`.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // This catches both a failed open (-1) and an unexpected number; only a real descriptor is
    // closed again.
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return StandardDescriptors::NullDeviceMissing;
    }
  }
  // Descriptor 0 reads /dev/null by now, so a later read would just see the end of input. The flag
  // keeps the real reason for the log.
  return inputWasClosed ? StandardDescriptors::InputWasClosed : StandardDescriptors::Open;
}

std::vector<std::string> allowedEnvironment(const char* const* inherited, bool elevated) {
  std::vector<std::string> kept{std::string("PATH=") + kSafePath};
  static constexpr std::string_view kLocale[] = {"LANG", "LC_ALL"};
  // Unelevated, the tool has its caller's rights anyway: it may work on the caller's root, with the
  // caller's buses and authorization service.
  static constexpr std::string_view kUnelevated[] = {"OSTREL_ROOT", "OSTREL_RESOURCE_DIR", "OSTREL_LOG_STDERR",
                                                     "OSTREL_AUTHORITY", "DBUS_SYSTEM_BUS_ADDRESS"};
  // These views point into the inherited strings, which must stay in place until the loop ends.
  std::vector<std::string_view> seen;
  for (const char* const* entry = inherited; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    // Text without '=' is no variable. An entry such as "=x" gets past this test, but its empty
    // name is in neither list, so it is dropped below.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = text.substr(equals + 1);
    // A name given twice keeps its first value, the one getenv would have returned.
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    const bool locale = std::find(std::begin(kLocale), std::end(kLocale), name) != std::end(kLocale);
    const bool unelevated = std::find(std::begin(kUnelevated), std::end(kUnelevated), name) != std::end(kUnelevated);
    // The locale names are filtered by value even for an unelevated tool, while the other group
    // passes with any value. Every other name is dropped, an inherited PATH included.
    if ((locale && isPlainLocaleName(value)) || (unelevated && !elevated)) {
      kept.emplace_back(text);
      seen.push_back(name);
    }
  }
  return kept;
}

bool replaceEnvironment(const std::vector<std::string>& entries) {
  // Clearing comes first, so a failure further down cannot leave an inherited variable behind. The
  // entries must therefore be copies, as those of allowedEnvironment are.
  if (::clearenv() != 0) return false;
  for (const std::string& entry : entries) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    // For "LANG=C" the '=' is at 4: the name is the first 4 bytes and the value starts at byte 5.
    // setenv copies both, so the temporary name may go.
    if (::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1) != 0) return false;
  }
  return true;
}

void closeInheritedDescriptors() noexcept {
  if (::close_range(STDERR_FILENO + 1, ~0U, 0) == 0) return;
  // Kernels before 5.9 have no close_range.
  const long limit = ::sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when there is no fixed limit, and 1024 is used then. Closing a number that is
  // not open merely fails, and that is ignored.
  for (long fd = STDERR_FILENO + 1; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

// Each step's result is kept and judged only after all of them have run, because a refusal has to
// be logged and logging needs the finished setup.
bool prepareProcess(int argc, const char* const* argv, const char* const* environment) {
  const bool named = hasProgramName(argc, argv);
  const StandardDescriptors standard = ensureStandardDescriptors();
  const bool environmentReplaced = replaceEnvironment(allowedEnvironment(environment, platform::isElevated()));
  ::umask(022);
  closeInheritedDescriptors();
  // Only now may the log open its socket and look at OSTREL_LOG_STDERR.
  if (!named) {
    log::line("writeconfig: refused to run without a program name");
    return false;
  }
  if (!environmentReplaced) {
    log::line("writeconfig: cannot rebuild the environment");
    return false;
  }
  switch (standard) {
    case StandardDescriptors::Open:
      return true;
    case StandardDescriptors::InputWasClosed:
      log::line("writeconfig: standard input is closed, so there is no connection name");
      return false;
    case StandardDescriptors::NullDeviceMissing:
      log::line("writeconfig: cannot open /dev/null for a closed standard descriptor");
      return false;
  }
  // Reached only by a value outside the enumerators, which is refused like a failure.
  return false;
}

// The empty test must precede front(). With '/' not allowed and a leading '.' refused, a name is
// one plain path component: "a.b" passes, ".." and "a/b" do not.
bool isValidConnectionName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxConnectionName || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// `problem` must not be null: each failure writes to it, and success leaves it alone.
std::optional<std::string> readConnectionName(int fd, std::string* problem) {
  std::string name;
  // The extra byte lets one read show that the input is over the limit.
  char buffer[kMaxConnectionNameInput + 1];
  // A pipe may deliver the name in pieces, "ab" and then "c" for "abc", so only the end of input
  // completes it.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *problem = std::string("cannot read the connection name: ") + std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    name.append(buffer, static_cast<std::size_t>(n));
    // Tested after every read, so `name` never grows past 255 + 256 = 511 bytes, however much is
    // sent.
    if (name.size() > kMaxConnectionNameInput) {
      *problem = "refused a connection name longer than " + std::to_string(kMaxConnectionNameInput) + " bytes";
      return std::nullopt;
    }
  }
  // Names of 65 to 255 bytes pass the reading limit and are refused here, as is a name followed by
  // a line end.
  if (!isValidConnectionName(name)) {
    *problem = name.empty() ? "no connection name on standard input"
                            : "refused a connection name that is not letters, digits, '-', '_' and '.' "
                              "(at most 64, not starting with '.')";
    return std::nullopt;
  }
  return name;
}

}  // namespace ostrel::writeconfig
