// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Running the machine's own programs from tests (the shadow tools, getent, unshare): no shell,
// stdin from /dev/null, what they print collected.

#include <string>
#include <vector>

namespace ostrel::test {

struct ToolRun {
  int exitCode = -1;   // -1: did not exit normally
  std::string output;  // standard output and error
};

// Runs a program (absolute path, no shell) and waits for it.
[[nodiscard]] ToolRun run(std::vector<std::string> words);

// Whether the shadow tools can be run here (as root, installed).
[[nodiscard]] bool haveShadowTools();

// pwck checks each account's home and shell on the root too: a real root has them, an embedded
// one does not. Makes them (an empty folder, an executable stand-in), so that what the checks see
// is the account files alone.
void makeHomesAndShells(const std::string& root);

}  // namespace ostrel::test
