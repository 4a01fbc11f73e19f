// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl: the command-line front-end of Ostrel.

#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "tools/ostrelctl/Command.h"

int main(int argc, char** argv) {
  // CLI11 and the JSON writer report with exceptions; none may end the program unexplained.
  try {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ostrelctl::CommandLine line;
    ostrelctl::addCommands(line, arguments);
    return line.main(std::move(arguments));
  } catch (const std::exception& error) {
    return ostrelctl::fail(std::string("internal error: ") + error.what());
  }
}
