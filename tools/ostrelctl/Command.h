// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// ostrelctl's commands. Each lives in its own source file, declares its subcommands, options and
// arguments on the command line, and is listed once in Commands.cpp.

#include <string>
#include <vector>

#include "tools/ostrelctl/CommandLine.h"

namespace ostrelctl {

void addMachineCommand(CommandLine& line);
void addDirCommand(CommandLine& line);
void addPlistCommand(CommandLine& line);
void addDuCommand(CommandLine& line);
void addRomanizeCommand(CommandLine& line);
void addAuthCommand(CommandLine& line);
void addHostConfigCommand(CommandLine& line);
void addUserCommand(CommandLine& line);
// user add, delete, rename, set, passwd and admin, under the user command `user`.
void addUserAccountCommands(CommandLine& line, CLI::App& user);
void addGroupCommand(CommandLine& line);
void addSharingCommand(CommandLine& line);
void addTimeCommand(CommandLine& line);
void addEnergyCommand(CommandLine& line);
void addHostCommand(CommandLine& line);
void addStartupDiskCommand(CommandLine& line);

// The commands for `arguments` (the command line without the program's name): the one command it
// names, or every command in the order the help lists them.
void addCommands(CommandLine& line, const std::vector<std::string>& arguments);

}  // namespace ostrelctl
