// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/AuthenticationGate.h"

#include "ostrel/frame/ToolLiaison.h"

namespace ostrel::frame {

// Turns a closed gate into at most one log line and nullopt, and an open one into the liaison's
// proxy.
void GateRefusal::log() const {
  // Tested first: a refusal built by notConnected leaves line_ null.
  if (notConnected_) {
    log::notConnected(unit_, lineNumber_);
  } else if (line_) {
    log::line(line_);
  }
}

std::optional<WriteConfigProtocolProxy> gatedTool(const GateRefusal& refusal) {
  const std::shared_ptr<ToolLiaison> liaison = ToolLiaison::sharedToolLiaison();
  if (!liaison->isConnected()) {
    refusal.log();
    return std::nullopt;
  }
  return liaison->tool();
}

}  // namespace ostrel::frame
