// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/InternetServices.h"

#include <algorithm>
#include <array>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/frame/ServiceSwitch.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"

namespace ostrel {
namespace {

// Reports and switches a fixed set of services, each known by its label. The getters and setters
// for single services all lead to one shared reader and one shared switch: reading asks the
// service manager without an authorization, while switching needs the one held by the shared
// ToolLiaison. Internet sharing preferences are saved through the authentication gate, and the fax
// signal takes its tool straight from the liaison. The setters return nothing, so a caller has to
// read the state again to learn whether a switch took effect.
constexpr std::array<std::string_view, 7> kServiceLabels = {
    kFTPServiceLabel,
    kSSHServiceLabel,
    kRemoteEventsServiceLabel,
    kFaxReceiveServiceLabel,
    kHttpdServiceLabel,
    kInternetSharingServiceLabel,
    kOpticalDiscSharingServiceLabel,
};

}  // namespace

std::shared_ptr<InternetServices> InternetServices::sharedInternetServices() {
  static SharedInstanceSlot<InternetServices> slot;
  return slot.getOrMake([] { return std::make_shared<InternetServices>(); });
}

bool InternetServices::ftpServerEnabled() {
  return isInetDServiceEnabled(std::string(kFTPServiceLabel));
}
void InternetServices::setFTPServerEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kFTPServiceLabel), enabled);
}
// A constant answer, like the other availability methods here: nothing on the machine is looked
// at, so true does not show that the service is installed.
bool InternetServices::isFTPServerAvailable() {
  return true;
}

bool InternetServices::sshServerEnabled() {
  return isInetDServiceEnabled(std::string(kSSHServiceLabel));
}
void InternetServices::setSSHServerEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kSSHServiceLabel), enabled);
}
bool InternetServices::isSSHServerAvailable() {
  return true;
}

bool InternetServices::remoteQorServerEnabled() {
  return isInetDServiceEnabled(std::string(kRemoteEventsServiceLabel));
}
void InternetServices::setRemoteQorServerEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kRemoteEventsServiceLabel), enabled);
}
bool InternetServices::isRemoteQorServerAvailable() {
  return true;
}

bool InternetServices::faxReceiveEnabled() {
  return isInetDServiceEnabled(std::string(kFaxReceiveServiceLabel));
}
void InternetServices::setFaxReceiveEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kFaxReceiveServiceLabel), enabled);
}
bool InternetServices::isFaxReceiveAvailable() {
  return true;
}

bool InternetServices::httpdEnabled() {
  return isInetDServiceEnabled(std::string(kHttpdServiceLabel));
}
void InternetServices::setHttpdEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kHttpdServiceLabel), enabled);
}
bool InternetServices::isHttpdAvailable() {
  return true;
}

bool InternetServices::internetSharingEnabled() {
  return isInetDServiceEnabled(std::string(kInternetSharingServiceLabel));
}
// Switches the service only. The preferences it works with are written separately by saveNatPrefs.
void InternetServices::setInternetSharingEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kInternetSharingServiceLabel), enabled);
}

bool InternetServices::isOpticalDiscSharingEnabled() {
  return isInetDServiceEnabled(std::string(kOpticalDiscSharingServiceLabel));
}
void InternetServices::setOpticalDiscSharingEnabled(bool enabled) {
  setInetDServiceEnabled_enabled(std::string(kOpticalDiscSharingServiceLabel), enabled);
}

bool InternetServices::isInetDServiceEnabled(const std::string& label) {
  // The label must equal an entry of kServiceLabels exactly. A new service needs its label in that
  // table, with the array size raised to match, or its getter will return false and log this line
  // each time.
  if (std::find(kServiceLabels.begin(), kServiceLabels.end(), label) == kServiceLabels.end()) {
    log::line("xInetd does not support: " + label);
    // An unsupported label gives the same false as a disabled service; only the log line tells
    // them apart.
    return false;
  }
  // The service manager answers from the unit links themselves, in place of a test command run
  // through a shell with the label appended.
  return platform::services().serviceManager->isServiceEnabled(label);
}

void InternetServices::setInetDServiceEnabled_enabled(const std::string& label, bool enabled) {
  // Held in a local shared_ptr so that the authorization outlives the raw pointer given to
  // switchService, even if the liaison lets go of its own reference meanwhile.
  const std::shared_ptr<platform::Authorization> authorization =
      frame::ToolLiaison::sharedToolLiaison()->authorization();
  // Without an authorization nothing is sent and the service keeps its state; the caller sees this
  // only in the log.
  if (!authorization) {
    log::line("setInetDServiceEnabled failed for " + label + " because authorizationRef is NULL!");
    return;
  }
  (void)frame::switchService(label, enabled, authorization.get());
}

// The label is left unnamed because it plays no part: even one that isInetDServiceEnabled rejects
// gets true here. Each call writes the log line.
bool InternetServices::isInetDServiceAvailable(const std::string&) {
  log::line("isInetDServiceAvailable is obsolette! Returning YES.");
  return true;
}

bool InternetServices::saveNatPrefs(const Value& preferences) {
  auto tool = frame::gatedTool("Cannot save Internet Sharing preferences without first being authenticated");
  // False stands for a closed gate as well as for a tool that failed to save, but only the closed
  // gate uses the text above.
  if (!tool) return false;
  return tool->scSaveNatPrefs(preferences);
}

void InternetServices::sendSIGHUPToEfax() {
  // This tool comes from the liaison and not from the gate, so a missing one shows as an empty
  // proxy, and the refusal line has to be logged here.
  frame::WriteConfigProtocolProxy tool = frame::ToolLiaison::sharedToolLiaison()->tool();
  if (tool.empty()) {
    log::line("Cannot sendSIGHUPToEfax without first being authenticated");
    return;
  }
  // The process is chosen by name, not by id. Nothing is returned, so the caller does not learn
  // whether a process got the signal.
  tool.sendSIGHUPToProcess("efax");
}

}  // namespace ostrel
