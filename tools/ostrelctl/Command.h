#pragma once

// ostrelctl's subcommands. Each lives in its own source file and is listed once in Commands.cpp.

#include <span>
#include <string>
#include <string_view>

namespace ostrelctl {

struct Command {
  std::string_view name;
  std::string_view usage;    // the arguments, for the help text
  std::string_view summary;  // one line
  // Runs with the arguments after the command's name; returns the exit status.
  int (*run)(std::span<const std::string> args);
};

// All commands, in the order the help text lists them.
std::span<const Command> commands();

// Prints "ostrelctl: <message>" on standard error and returns 1, for one-line failures.
int fail(std::string_view message);
// Prints the usage line of a command and returns 2.
int usage(const Command& command);

}  // namespace ostrelctl
