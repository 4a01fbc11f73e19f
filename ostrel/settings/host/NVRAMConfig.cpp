// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/host/NVRAMConfig.h"

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/settings/host/ReadConfigManager.h"

namespace ostrel {

// Passes startup settings to two helpers by different routes. Changes go through the
// authentication gate to the privileged tool, while the search for startup images goes through the
// shared ReadConfigManager, which launches the read helper if it is not up yet. Only the firmware
// command returns an answer; the other operations return nothing, so a link that is not there
// shows only in the log.
std::shared_ptr<NVRAMConfig> NVRAMConfig::sharedNVRAMConfig() {
  static SharedInstanceSlot<NVRAMConfig> slot;
  return slot.getOrMake([] { return std::make_shared<NVRAMConfig>(); });
}

bool NVRAMConfig::write(const Value& command) {
  auto tool = frame::gatedTool();
  return tool && tool->issueNVRAMCommand(command);
}

void NVRAMConfig::adminSetKorrinInfo_andBootBlocks_onVolume(const Value& korrinInfo, const Value& bootBlocks,
                                                            const Value& volume) {
  if (auto tool = frame::gatedTool("[NVRAMConfig adminSetKorrinInfo:andBootBlocks:onVolume:]: not connected")) {
    tool->adminSetKorrinInfo_andBootBlocks_onVolume(korrinInfo, bootBlocks, volume);
  }
}

void NVRAMConfig::setStartupFromSkarnImage_reportSuccessTo(const Value& image,
                                                           const platform::ObjectReference& reporter) {
  if (auto tool = frame::gatedTool("[NVRAMConfig setStartupFromSkarnImage:]: not connected")) {
    tool->setStartupFromSkarnImage_reportSuccessTo(image, reporter);
  }
}

void NVRAMConfig::lookForSkarnServersAndReportTo(const platform::ObjectReference& reporter) {
  const std::shared_ptr<ReadConfigManager> manager = ReadConfigManager::sharedManager();
  // connect returns before a new helper has called back, and isConnected already counts a starting
  // helper as connected. It is false here when registering or launching failed, or when the helper
  // has already ended.
  manager->connect();
  if (!manager->isConnected()) {
    log::line("[NVRAMConfig lookForSkarnServersAndReportTo:]: not connected");
    return;
  }
  // The waiting happens inside tool(), which serves the connection until a starting helper has
  // called back or ended.
  manager->tool().lookForSkarnServersAndReportTo(reporter);
}

}  // namespace ostrel
