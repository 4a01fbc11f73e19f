// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/PrinterSharingConfig.h"

#include <cstdio>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/core/Value.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/PrintingSystem.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

// Reads the sharing state straight from the printing system, but sends changes, and the question
// about network printers, through the gated helper tool. A successful change of sharing is also
// announced by a notification; a change of network-printer visibility is not. Nothing is cached,
// so isPrinterSharingOn asks the printing system again on each call.
std::shared_ptr<PrinterSharingConfig> PrinterSharingConfig::sharedPrinterSharing() {
  static SharedInstanceSlot<PrinterSharingConfig> slot;
  return slot.getOrMake([] { return std::make_shared<PrinterSharingConfig>(); });
}

bool PrinterSharingConfig::isPrinterSharingOn() {
  bool on = false;
  const platform::PrintingStatus status = platform::services().printingSystem->printerSharingState(&on);
  if (status != 0) {
    // Sixteen bytes are enough: a 32-bit status prints as at most eight hexadecimal digits plus
    // the terminator. The cast to unsigned makes a negative status print in two's complement, so
    // -1 is logged as ffffffff.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
    log::line(std::string("Printer Sharing 'get' Error: ") + hex);
    return false;
  }
  return on;
}

void PrinterSharingConfig::setPrinterSharingEnabled(bool enabled) {
  auto tool =
      frame::gatedTool("Ostrel.PrinterSharing.setPrinterSharingEnabled: called without first being authenticated.");
  if (!tool) return;
  const std::int32_t status = tool->setPrinterSharingEnabled(enabled);
  if (status != 0) {
    log::line("setPrinterSharingEnabled failed with:" + std::to_string(status));
    // Leaving before the post keeps listeners from being told of a state the tool did not set.
    return;
  }
  const Dictionary payload{{"state", Value(enabled)}};
  platform::services().distributedNotificationCenter->post(kSharingStateDidChangeNotification, &payload,
                                                           platform::NotificationReach::allSessions);
}

bool PrinterSharingConfig::canSeeNetworkPrinters() {
  auto tool =
      frame::gatedTool("Ostrel.PrinterSharing.canSeeNetworkPrinters: called without first being authenticated.");
  if (!tool) return false;
  return tool->canSeeNetworkPrinters();
}

void PrinterSharingConfig::setCanSeeNetworkPrinters(bool enabled) {
  auto tool =
      frame::gatedTool("Ostrel.PrinterSharing.setCanSeeNetworkPrinters: called without first being authenticated.");
  if (!tool) return;
  tool->setCanSeeNetworkPrinters(enabled);
}

}  // namespace ostrel
