// SPDX-License-Identifier: LGPL-2.1-or-later
// readconfig: the unprivileged read helper. Installed in the library's resource folder beside
// writeconfig and started by the library's read-helper manager, which hands it the name of its
// connection on standard input (no terminator, no line end); it calls back with wakeup: and
// serves the manager's searches until quit or until the connection drops.

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "tools/readconfig/ReadConfigTool.h"

namespace {

// The most bytes of standard input read for a connection name; more is refused. The name itself
// is checked where it is looked up.
constexpr std::size_t kMaxConnectionNameInput = 255;

bool readConnectionName(std::string* name) {
  char buffer[kMaxConnectionNameInput + 1];
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t got = ::read(STDIN_FILENO, buffer + size, sizeof buffer - size);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size += static_cast<std::size_t>(got);
  }
  if (size == 0 || size > kMaxConnectionNameInput) return false;
  name->assign(buffer, size);
  return true;
}

}  // namespace

int main() {
  openlog("readconfig", LOG_PID, LOG_USER);
  std::string name;
  if (!readConnectionName(&name)) {
    ostrel::log::line("readconfig: standard input held no connection name of at most 255 bytes");
    return static_cast<int>(ostrel::frame::HelperStartFailure::Refused);
  }
  return ostrel::readconfig::runReadConfig(name);
}
