// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

void addCommands(CommandLine& line) {
  addMachineCommand(line);
  addDirCommand(line);
  addPlistCommand(line);
  addDuCommand(line);
  addRomanizeCommand(line);
  addAuthCommand(line);
  addHostConfigCommand(line);
  addUserCommand(line);
  addGroupCommand(line);
  addSharingCommand(line);
  addHostCommand(line);
  addStartupDiskCommand(line);
}

}  // namespace ostrelctl
