// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The grid-computing agent: starting and stopping it and its controller password, all through the
// helper tool, which keeps the password in a file only root can read.

#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT PlexonAgentConfig {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<PlexonAgentConfig> sharedPlexonAgentConfig();

  // The helper tool's answer to startPlexonAgent; with the gate closed logs
  // "Ostrel.startPlexonAgent: called without first being authenticated." and gives false.
  [[nodiscard]] bool startPlexonAgent();
  // The same for stopPlexonAgent ("Ostrel.stopPlexonAgent: called without first being
  // authenticated.").
  [[nodiscard]] bool stopPlexonAgent();
  // The agent's controller password as the helper tool answers it (none when it has none); with
  // the gate closed logs "Ostrel.plexonAgentControllerPassword: called without first being
  // authenticated." and gives none. The caller should zero the text when done with it.
  [[nodiscard]] std::optional<std::string> plexonAgentControllerPassword();
  // Sends `password` unchanged with setPlexonAgentControllerPassword: and gives the answer; with
  // the gate closed logs "Ostrel.setPlexonAgentControllerPassword: called without first being
  // authenticated." and gives false.
  [[nodiscard]] bool setPlexonAgentControllerPassword(const std::string& password);
};

}  // namespace ostrel
