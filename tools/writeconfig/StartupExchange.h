// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// writeconfig's life on its connection: look up the name it was handed, call the liaison back
// with its own object, and serve that object until it is told to quit or the connection drops.

#include <string>

namespace ostrel::writeconfig {

// Runs the tool on the connection registered under `name` (a valid connection name) and returns
// its exit status: 0 after `quit` or once the liaison's connection has closed; otherwise, without
// calling back, a frame::HelperStartFailure: nothing listens under the name, or the name is not a
// socket owned and served by the user who started the tool (a symbolic link is not followed), so
// a setuid tool never reaches what its user could not.
[[nodiscard]] int runStartupExchange(const std::string& name);

}  // namespace ostrel::writeconfig
