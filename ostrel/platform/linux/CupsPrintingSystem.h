// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The printing system on CUPS: the sharing state is read from <root>/etc/cups/cupsd.conf the way
// `cupsctl` reads it (cupsAdminGetServerSettings): printers are shared when the scheduler listens
// on an address other than the loopback ones and its own socket, and Browsing is on (its
// default when no line sets it).

#include <string_view>

#include "ostrel/platform/PrintingSystem.h"

namespace ostrel::platform::native {

// Whether the text of a cupsd.conf shares printers, by the rule above.
[[nodiscard]] bool cupsdConfSharesPrinters(std::string_view conf);

class CupsPrintingSystem final : public PrintingSystem {
 public:
  PrintingStatus printerSharingState(bool* on) override;
};

}  // namespace ostrel::platform::native
