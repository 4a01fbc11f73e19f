// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl: the command-line front-end of Ostrel.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ostrelctl/Command.h"

int main(int argc, char** argv) {
  // CLI11 and the JSON writer report with exceptions; none may end the program unexplained.
  try {
    ostrelctl::CommandLine line;
    ostrelctl::addCommands(line);
    return line.main(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    return ostrelctl::fail(std::string("internal error: ") + error.what());
  }
}
