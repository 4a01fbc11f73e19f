#pragma once

// writeconfig's life on its connection: look up the name it was handed, call the liaison back
// with its own object, and serve that object until it is told to quit or the connection drops.

#include <string>

namespace ostrel::writeconfig {

// Runs the tool on the connection registered under `name` (a valid connection name) and returns
// its exit status: 0 after `quit` or once the liaison's connection has closed; non-zero when
// nothing is registered under the name or its peer is neither root nor the user who started the
// tool (so a setuid tool never reaches a socket its user could not reach).
[[nodiscard]] int runStartupExchange(const std::string& name);

}  // namespace ostrel::writeconfig
