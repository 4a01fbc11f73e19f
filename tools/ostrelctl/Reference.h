// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// ostrelctl's reference pages and shell completion, made from the command definitions themselves
// (the same CLI11 tree that gives --help), so that neither can drift from the program. The build
// runs `ostrelctl --generate-reference DIR` and installs what it writes.

#include <CLI/CLI.hpp>
#include <string>

namespace ostrelctl {

// The manual page (roff, section 1) of the program, with the commands listed and the options,
// exit statuses and environment it shares with them.
[[nodiscard]] std::string programManPage(const CLI::App& program, const std::string& version);

// The manual page of one top-level command ("ostrelctl-user"), every subcommand with its
// arguments and options.
[[nodiscard]] std::string commandManPage(const CLI::App& command, const std::string& version);

// A bash completion script for the program: commands, subcommands and options at every level,
// option values where they are a fixed set or a path, and paths for arguments that name files.
[[nodiscard]] std::string bashCompletion(const CLI::App& program);

// Writes DIR/man1/ostrelctl.1, DIR/man1/ostrelctl-<command>.1 for every command but "help", and
// DIR/bash-completion/ostrelctl. Returns 0, or 1 with a message when a file cannot be written.
[[nodiscard]] int writeReference(const CLI::App& program, const std::string& version, const std::string& dir);

}  // namespace ostrelctl
