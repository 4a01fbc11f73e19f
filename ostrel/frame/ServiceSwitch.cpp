// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/ServiceSwitch.h"

#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/Services.h"

namespace ostrel::frame {

platform::ServiceStatus switchService(const std::string& label, bool enabled,
                                      const platform::Authorization* authorization) {
  // Trying first, rather than asking whether the root is writable, answers for every folder the
  // change touches, and keeps a root-owned process off the helper entirely.
  const platform::ServiceStatus status =
      platform::services().serviceManager->setServiceEnabled(label, enabled, authorization);
  if (status != platform::kServicePermissionDenied) return status;
  std::optional<WriteConfigProtocolProxy> tool = gatedTool();
  if (!tool || tool->empty()) return status;
  return tool->setService_enabled(label, enabled) ? platform::kServiceNoError : platform::kServiceFailed;
}

}  // namespace ostrel::frame
