// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The switches of the machine's network services, each known by its service label: whether a
// service is configured to start, and turning it on or off through the service manager
// (platform/ServiceManager.h), or the helper tool where this process cannot make the change, with
// the authorization the shared ToolLiaison holds. Also saves the
// internet-sharing preferences and signals the fax receiver through the helper tool.
//
// Which unit of the machine carries each label is the service label table's (the data folder's
// "service-labels"); labels this kind of system has no service for read as off and cannot be
// switched on.

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// The service labels of the switches, compared as exact, case-sensitive strings.
inline constexpr std::string_view kFTPServiceLabel = "ftp";
inline constexpr std::string_view kSSHServiceLabel = "ssh";
inline constexpr std::string_view kRemoteEventsServiceLabel = "eppc";
inline constexpr std::string_view kFaxReceiveServiceLabel = "com.corvel.efax";
inline constexpr std::string_view kHttpdServiceLabel = "org.apache.httpd";
inline constexpr std::string_view kInternetSharingServiceLabel = "com.corvel.InternetSharing";
inline constexpr std::string_view kOpticalDiscSharingServiceLabel = "com.corvel.ODSAgent";

class OSTREL_EXPORT InternetServices {
 public:
  // The shared instance, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<InternetServices> sharedInternetServices();

  // Each getter is isInetDServiceEnabled with its service's label; each setter is
  // setInetDServiceEnabled_enabled with it; each availability query answers true, always.
  [[nodiscard]] bool ftpServerEnabled();
  void setFTPServerEnabled(bool enabled);
  [[nodiscard]] bool isFTPServerAvailable();
  [[nodiscard]] bool sshServerEnabled();
  void setSSHServerEnabled(bool enabled);
  [[nodiscard]] bool isSSHServerAvailable();
  [[nodiscard]] bool remoteQorServerEnabled();
  void setRemoteQorServerEnabled(bool enabled);
  [[nodiscard]] bool isRemoteQorServerAvailable();
  [[nodiscard]] bool faxReceiveEnabled();
  void setFaxReceiveEnabled(bool enabled);
  [[nodiscard]] bool isFaxReceiveAvailable();
  [[nodiscard]] bool httpdEnabled();
  void setHttpdEnabled(bool enabled);
  [[nodiscard]] bool isHttpdAvailable();
  [[nodiscard]] bool internetSharingEnabled();
  void setInternetSharingEnabled(bool enabled);
  [[nodiscard]] bool isOpticalDiscSharingEnabled();
  void setOpticalDiscSharingEnabled(bool enabled);

  // Whether the service of `label` is configured to start. A label outside the seven above logs
  // "xInetd does not support: <label>" and gives false. Asks the service manager, which reads the
  // unit configuration itself: no command and no shell is run, so no label can inject one.
  [[nodiscard]] bool isInetDServiceEnabled(const std::string& label);
  // Turns the service of `label` on or off with the shared liaison's authorization, in process or,
  // when this process cannot change the unit configuration, through the liaison's helper tool
  // (frame/ServiceSwitch.h); any label is passed on. Without an authorization logs
  // "setInetDServiceEnabled failed for <label> because authorizationRef is NULL!" and changes
  // nothing. The service manager's result is not reported.
  void setInetDServiceEnabled_enabled(const std::string& label, bool enabled);
  // Logs "isInetDServiceAvailable is obsolette! Returning YES." and answers true, for any label.
  [[nodiscard]] bool isInetDServiceAvailable(const std::string& label);

  // Sends the caller's internet-sharing preferences to the helper tool (scSaveNatPrefs:) and
  // returns its answer. With the gate closed logs "Cannot save Internet Sharing preferences
  // without first being authenticated" and returns false.
  [[nodiscard]] bool saveNatPrefs(const Value& preferences);
  // Has the helper tool send the hang-up signal to the process named "efax"
  // (sendSIGHUPToProcess:). Waits for a starting tool; with no tool proxy logs "Cannot
  // sendSIGHUPToEfax without first being authenticated" and sends nothing.
  void sendSIGHUPToEfax();
};

}  // namespace ostrel
