// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// ostrelctl's command line, one layer on CLI11 for every command: each command and subcommand is
// declared once with its options and arguments, which give its -h/--help (printed without running
// anything or touching the machine); "--flag value" and "--flag=value" are alike; a mistyped
// command or option is answered with the nearest one; usage errors exit with 2 and failures with
// 1; messages go to standard error and results to standard output.
//
// An argument that starts with a dash but is no option of the command ("-NO-", "-5") is a value,
// so `hostconfig set TIMESYNC -NO-` needs no "--".

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ostrelctl {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// What a chosen command does, once its command line has been read in full; returns the exit
// status.
using Run = std::function<int()>;

class CommandLine {
 public:
  // The program with its own options: --help, --version and --root DIR (the system root of an
  // embedded machine, set as OSTREL_ROOT for the command), which may also follow the command.
  CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The program itself, to add commands to.
  [[nodiscard]] CLI::App& program() { return app_; }

  // A command that groups others ("user" groups "list", "show", ...) and is given with one of them.
  CLI::App* addGroup(CLI::App& parent, const std::string& name, const std::string& summary);
  // A command that runs `run` when it is chosen.
  CLI::App* addCommand(CLI::App& parent, const std::string& name, const std::string& summary, Run run);

  // Reads the arguments (without the program name) and runs the chosen command. Returns its exit
  // status, 0 after help or the version, and 2 (with a message) for a command line that does not
  // fit the commands.
  [[nodiscard]] int main(std::vector<std::string> arguments);

 private:
  int usageError(const CLI::App& where, const std::string& message) const;
  int printHelp(const std::vector<std::string>& path);

  CLI::App app_;
  std::map<const CLI::App*, Run> runs_;
  std::string root_;
};

// "ostrelctl <command path>", such as "ostrelctl user show".
[[nodiscard]] std::string commandPath(const CLI::App& app);

// The nearest of `candidates` to `typed`, when one is near enough to be what was meant: a few
// letters off, or `typed` begins it. Empty otherwise.
[[nodiscard]] std::string nearestName(std::string_view typed, const std::vector<std::string>& candidates);

// `message` kept to one line: line feeds, tabs and other control characters as C escapes.
[[nodiscard]] std::string oneLine(std::string_view message);

// Prints "ostrelctl: <message>" (kept to one line) on standard error and returns 1.
int fail(std::string_view message);

}  // namespace ostrelctl
