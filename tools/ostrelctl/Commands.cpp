#include <array>

#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

extern const Command kMachineCommand;
extern const Command kDirCommand;
extern const Command kPlistCommand;
extern const Command kDuCommand;
extern const Command kRomanizeCommand;
extern const Command kUserCommand;
extern const Command kGroupCommand;
extern const Command kAuthCommand;
extern const Command kHostConfigCommand;

std::span<const Command> commands() {
  static const std::array table{kMachineCommand, kDirCommand,        kPlistCommand, kDuCommand,   kRomanizeCommand,
                                kAuthCommand,    kHostConfigCommand, kUserCommand,  kGroupCommand};
  return table;
}

}  // namespace ostrelctl
