#include <array>

#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

extern const Command kMachineCommand;

std::span<const Command> commands() {
  static const std::array table{kMachineCommand};
  return table;
}

}  // namespace ostrelctl
