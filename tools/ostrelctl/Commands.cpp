// SPDX-License-Identifier: LGPL-2.1-or-later
#include <iterator>
#include <string_view>

#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

namespace {

struct CommandEntry {
  std::string_view name;
  void (*add)(CommandLine&);
};

// Every command by the name its function gives it, in the order the help lists them.
constexpr CommandEntry kCommands[] = {
    {"machine", addMachineCommand},
    {"dir", addDirCommand},
    {"plist", addPlistCommand},
    {"du", addDuCommand},
    {"romanize", addRomanizeCommand},
    {"auth", addAuthCommand},
    {"hostconfig", addHostConfigCommand},
    {"user", addUserCommand},
    {"group", addGroupCommand},
    {"sharing", addSharingCommand},
    {"time", addTimeCommand},
    {"energy", addEnergyCommand},
    {"host", addHostCommand},
    {"startup", addStartupDiskCommand},
};

// The command a command line names: its first word that is neither an option nor the value of
// --root; empty when there is none.
std::string_view namedCommand(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "--") return {};
    if (word == "--root") {
      ++i;
      continue;
    }
    if (!word.starts_with("-")) return word;
  }
  return {};
}

}  // namespace

void addCommands(CommandLine& line, const std::vector<std::string>& arguments) {
  // Defining a command costs start-up time, so a command line that names one defines that one
  // alone; anything else (the help, a typo to correct, the reference pages) needs them all.
  const bool reference = !arguments.empty() && arguments.front() == "--generate-reference";
  const std::string_view named = reference ? std::string_view() : namedCommand(arguments);
  for (const CommandEntry& command : kCommands) {
    if (command.name == named) {
      command.add(line);
      return;
    }
  }
  for (const CommandEntry& command : kCommands) command.add(line);
}

}  // namespace ostrelctl
