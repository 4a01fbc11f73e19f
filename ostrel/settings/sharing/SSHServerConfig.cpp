// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/sharing/SSHServerConfig.h"

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/settings/sharing/InternetServices.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"

namespace ostrel {
namespace {

// Keeps an older set of SSH calls working by logging a deprecation line and passing the work on:
// switching and the state question go to the shared InternetServices, while the process number is
// looked up by name.
constexpr std::string_view kControlLine =
    "SSHServerConfig is now deprecated. Please use InternetServices to control SSH.";

}  // namespace

std::shared_ptr<SSHServerConfig> SSHServerConfig::sharedSSHServerConfig() {
  log::line(kControlLine);
  static SharedInstanceSlot<SSHServerConfig> slot;
  return slot.getOrMake([] { return std::make_shared<SSHServerConfig>(); });
}

void SSHServerConfig::startSSHServer() {
  log::line("SSHServerConfig is now deprecated. Please use InternetServices to enable SSH.");
  InternetServices::sharedInternetServices()->setSSHServerEnabled(true);
}

void SSHServerConfig::stopSSHServerUsingPID() {
  log::line("SSHServerConfig is now deprecated. Please use InternetServices to disable SSH.");
  InternetServices::sharedInternetServices()->setSSHServerEnabled(false);
}

void SSHServerConfig::stopSSHServer() {
  // The called method logs the deprecation line, so logging here as well would print it twice for
  // one stop.
  stopSSHServerUsingPID();
}

bool SSHServerConfig::isSSHServerRunning() {
  log::line(kControlLine);
  // This tells whether the service is configured to start, which can differ from whether an sshd
  // process exists at the moment.
  return InternetServices::sharedInternetServices()->sshServerEnabled();
}

std::int32_t SSHServerConfig::sshServerProcessID() {
  log::line(kControlLine);
  return getPIDForProcess("sshd");
}

}  // namespace ostrel
