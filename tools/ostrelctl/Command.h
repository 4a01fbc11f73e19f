// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// ostrelctl's commands. Each lives in its own source file, declares its subcommands, options and
// arguments on the command line, and is listed once in Commands.cpp.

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

// Every command, in the order the help lists them.
void addCommands(CommandLine& line);

}  // namespace ostrelctl
