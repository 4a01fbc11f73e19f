// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/TelvarConfig.h"

#include <sys/stat.h>

#include <string>

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/Paths.h"

namespace ostrel {
namespace {

// Reads both switches from the presence of marker files and sends changes through the gated helper
// tool. The setters store nothing here, so the getters report what is on disk and not what was
// last requested.
bool markerExists(std::string_view marker) {
  struct stat st {};
  // stat follows symbolic links, so a dangling link counts as absent, as does a marker in a folder
  // this process may not search.
  return ::stat(platform::systemPath(marker).c_str(), &st) == 0;
}

}  // namespace

std::shared_ptr<TelvarConfig> TelvarConfig::sharedTelvarConfig() {
  static SharedInstanceSlot<TelvarConfig> slot;
  return slot.getOrMake([] { return std::make_shared<TelvarConfig>(); });
}

bool TelvarConfig::isTelvarOn() {
  return markerExists(kRemoteManagementMarker);
}

void TelvarConfig::setTelvarEnabled(bool enabled) {
  auto tool = frame::gatedTool("Ostrel.TelvarSharing.setTelvarEnabled: called without first being authenticated.");
  if (!tool) return;
  tool->setTelvarEnabled(enabled);
}

bool TelvarConfig::isScreenSharingOn() {
  return markerExists(kScreenSharingMarker);
}

void TelvarConfig::setScreenSharingEnabled(bool enabled) {
  auto tool =
      frame::gatedTool("Ostrel.ScreenSharing.setScreenSharingEnabled: called without first being authenticated.");
  if (!tool) return;
  tool->setScreenSharingEnabled(enabled);
}

}  // namespace ostrel
