// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/getPIDForProcess.h"

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "ostrel/core/Log.h"
#include "ostrel/platform/ProcessTable.h"

namespace ostrel {

// Scans the whole process table and keeps the lowest matching ID in a captured local, so the
// answer does not depend on the order of the visit.
std::int32_t getPIDForProcess(const std::string& name) {
  // The name's buffer holds 16 bytes and the terminating zero.
  constexpr std::size_t kNameBufferLength = 17;
  if (name.size() + 1 > kNameBufferLength) {
    log::line("getPIDForProcess: process name " + name + " too long");
    return 0;
  }
  const std::string_view wanted = std::string_view(name).substr(0, platform::kCommandNameMaxLength);
  pid_t lowest = 0;
  const int error = platform::visitProcessTable([&](pid_t pid, std::string_view command) {
    if (pid > 0 && command == wanted && (lowest == 0 || pid < lowest)) lowest = pid;
  });
  // An error also discards a match found before it; perror takes its text from errno, hence the
  // copy.
  if (error != 0) {
    errno = error;
    std::perror("Failure calling sysctl");
    return 0;
  }
  return lowest;
}

}  // namespace ostrel
