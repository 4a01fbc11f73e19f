// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The older interface to the SSH switch, kept callable: every operation logs its deprecation line
// and forwards to the shared InternetServices.

#include <cstdint>
#include <memory>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT SSHServerConfig {
 public:
  // The shared instance; logs "SSHServerConfig is now deprecated. Please use InternetServices to
  // control SSH." on every call.
  [[nodiscard]] static std::shared_ptr<SSHServerConfig> sharedSSHServerConfig();
  // Logs "... to enable SSH." and turns SSH on (setSSHServerEnabled true).
  void startSSHServer();
  // Logs "... to disable SSH." and turns SSH off (setSSHServerEnabled false).
  void stopSSHServerUsingPID();
  // stopSSHServerUsingPID, with no line of its own.
  void stopSSHServer();
  // Logs "... to control SSH." and answers sshServerEnabled.
  [[nodiscard]] bool isSSHServerRunning();
  // Logs "... to control SSH." and answers getPIDForProcess("sshd").
  [[nodiscard]] std::int32_t sshServerProcessID();
};

}  // namespace ostrel
