// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Printer sharing: whether the machine shares its printers (read from the printing system,
// platform/PrintingSystem.h) and whether it sees the printers others share; every change goes
// through the helper tool, which edits the printing system's configuration.

#include <memory>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

// Posted to every login session after the helper tool has changed printer sharing; payload
// {"state": the new state (boolean)}.
inline constexpr std::string_view kSharingStateDidChangeNotification = "com.corvel.SharingStateDidChangeNotification";

class OSTREL_EXPORT PrinterSharingConfig {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<PrinterSharingConfig> sharedPrinterSharing();

  // Whether the printing system shares the machine's printers. A failure to ask it logs
  // "Printer Sharing 'get' Error: <status in hexadecimal>" and gives false. No gate.
  [[nodiscard]] bool isPrinterSharingOn();
  // Sends setPrinterSharingEnabled:; a non-zero answer logs "setPrinterSharingEnabled failed
  // with:<status>" and posts nothing, zero posts kSharingStateDidChangeNotification with the
  // state. With the gate closed logs "Ostrel.PrinterSharing.setPrinterSharingEnabled: called
  // without first being authenticated." and sends nothing.
  void setPrinterSharingEnabled(bool enabled);
  // The helper tool's answer to canSeeNetworkPrinters; with the gate closed logs
  // "Ostrel.PrinterSharing.canSeeNetworkPrinters: called without first being authenticated." and
  // gives false.
  [[nodiscard]] bool canSeeNetworkPrinters();
  // Sends setCanSeeNetworkPrinters:; with the gate closed logs
  // "Ostrel.PrinterSharing.setCanSeeNetworkPrinters: called without first being authenticated."
  void setCanSeeNetworkPrinters(bool enabled);
};

}  // namespace ostrel
