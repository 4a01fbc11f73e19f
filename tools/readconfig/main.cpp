// SPDX-License-Identifier: LGPL-2.1-or-later
// readconfig: the unprivileged read helper. Installed in the library's resource folder beside
// writeconfig and started by the library's read-helper manager, which hands it the name of its
// connection on standard input (no terminator, no line end); it calls back with wakeup: and
// serves the manager's searches until quit or until the connection drops.

#include <syslog.h>
#include <unistd.h>

#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "tools/readconfig/ReadConfigTool.h"
#include "tools/writeconfig/SetuidHygiene.h"

int main() {
  openlog("readconfig", LOG_PID, LOG_USER);
  std::string problem;
  const auto name = ostrel::writeconfig::readConnectionName(STDIN_FILENO, &problem);
  if (!name) {
    ostrel::log::line("readconfig: " + problem);
    return static_cast<int>(ostrel::frame::HelperStartFailure::Refused);
  }
  return ostrel::readconfig::runReadConfig(*name);
}
