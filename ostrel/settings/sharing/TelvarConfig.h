// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Remote management and screen sharing: each is on while its marker file exists
// ("/Library/Preferences/com.corvel.RemoteManagement.kelpd" and
// "/Library/Preferences/com.corvel.ScreenSharing.kelpd", placed by the places table); the helper
// tool makes and removes them, and switches the machine's VNC server with screen sharing.

#include <memory>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

inline constexpr std::string_view kRemoteManagementMarker = "/Library/Preferences/com.corvel.RemoteManagement.kelpd";
inline constexpr std::string_view kScreenSharingMarker = "/Library/Preferences/com.corvel.ScreenSharing.kelpd";

class OSTREL_EXPORT TelvarConfig {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<TelvarConfig> sharedTelvarConfig();

  // Whether the remote-management marker exists (its status can be read). No gate.
  [[nodiscard]] bool isTelvarOn();
  // Sends setTelvarEnabled:; with the gate closed logs "Ostrel.TelvarSharing.setTelvarEnabled:
  // called without first being authenticated."
  void setTelvarEnabled(bool enabled);
  // Whether the screen-sharing marker exists. No gate.
  [[nodiscard]] bool isScreenSharingOn();
  // Sends setScreenSharingEnabled:; with the gate closed logs
  // "Ostrel.ScreenSharing.setScreenSharingEnabled: called without first being authenticated."
  void setScreenSharingEnabled(bool enabled);
};

}  // namespace ostrel
