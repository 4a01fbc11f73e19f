// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig: the privileged helper tool. Installed setuid root in the library's resource
// folder and started by the library's tool liaison, which hands it the name of its connection on
// standard input; see StartupExchange.h for the rest of its life.

#include <syslog.h>
#include <unistd.h>

#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "tools/writeconfig/SetuidHygiene.h"
#include "tools/writeconfig/StartupExchange.h"

extern char** environ;

int main(int argc, char** argv) {
  using namespace ostrel::writeconfig;
  constexpr int kRefused = static_cast<int>(ostrel::frame::HelperStartFailure::Refused);
  // Before anything else: nothing inherited is trusted until this has run.
  if (!prepareProcess(argc, argv, environ)) return kRefused;
  // The program names itself in the system log (the library leaves that to its host): a setuid
  // program's argv[0] is the caller's to choose, so the name is fixed here, with the pid.
  openlog("writeconfig", LOG_PID, LOG_USER);
  std::string problem;
  const auto name = readConnectionName(STDIN_FILENO, &problem);
  if (!name) {
    ostrel::log::line("writeconfig: " + problem);
    return kRefused;
  }
  return runStartupExchange(*name);
}
