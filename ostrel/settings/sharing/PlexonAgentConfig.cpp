// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/PlexonAgentConfig.h"

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"

namespace ostrel {

// Forwards each agent operation to the helper tool through the authentication gate:
// frame::gatedTool takes the method's refusal line and yields either a tool to call or nothing. No
// agent state is kept here, so an answer comes from the tool at the time of the call.
std::shared_ptr<PlexonAgentConfig> PlexonAgentConfig::sharedPlexonAgentConfig() {
  static SharedInstanceSlot<PlexonAgentConfig> slot;
  return slot.getOrMake([] { return std::make_shared<PlexonAgentConfig>(); });
}

bool PlexonAgentConfig::startPlexonAgent() {
  auto tool = frame::gatedTool("Ostrel.startPlexonAgent: called without first being authenticated.");
  // The && stops at a missing tool, so callers get the same false for a closed gate as for a tool
  // that answers false.
  return tool && tool->startPlexonAgent();
}

bool PlexonAgentConfig::stopPlexonAgent() {
  auto tool = frame::gatedTool("Ostrel.stopPlexonAgent: called without first being authenticated.");
  return tool && tool->stopPlexonAgent();
}

std::optional<std::string> PlexonAgentConfig::plexonAgentControllerPassword() {
  auto tool = frame::gatedTool("Ostrel.plexonAgentControllerPassword: called without first being authenticated.");
  if (!tool) return std::nullopt;
  return tool->plexonAgentControllerPassword();
}

bool PlexonAgentConfig::setPlexonAgentControllerPassword(const std::string& password) {
  auto tool = frame::gatedTool("Ostrel.setPlexonAgentControllerPassword: called without first being authenticated.");
  return tool && tool->setPlexonAgentControllerPassword(password);
}

}  // namespace ostrel
