// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/StartupExchange.h"

#include <unistd.h>

#include <memory>

#include "ostrel/core/Log.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

int runStartupExchange(const std::string& name) {
  platform::Services& services = platform::services();
  // Installed setuid, the tool passes any socket's mode: it reaches only a socket of the user who
  // started it, served by that user, whatever the name is made to point at.
  platform::ConnectionProblem problem;
  const platform::Proxy root = services.distributedObjects->lookUpRootProxy(name, ::getuid(), &problem);
  const platform::PeerCredentials* liaison = root.peer();
  if (root.empty() || !liaison) {
    log::line("writeconfig: cannot call back on the connection " + name + ": " + problem.text);
    switch (problem.kind) {
      case platform::ConnectionProblem::Kind::NotRegistered:
        return static_cast<int>(frame::HelperStartFailure::NotRegistered);
      case platform::ConnectionProblem::Kind::NotTrusted:
        return static_cast<int>(frame::HelperStartFailure::NotTrusted);
      default:
        return static_cast<int>(frame::HelperStartFailure::CannotConnect);
    }
  }

  const auto tool = std::make_shared<WriteConfigTool>(liaison);
  const auto object =
      std::make_shared<frame::WriteConfigProtocolObject>(std::static_pointer_cast<frame::WriteConfigProtocol>(tool));
  // The liaison asks for authenticateUsingAuthorization: before it answers; the call keeps
  // serving the connection while it waits.
  frame::HelperCallbackProtocolProxy(root).wakeup(platform::ObjectReference(object));
  while (!tool->quitRequested() && root.isConnected()) services.runLoop->runOnce(true);
  if (!tool->quitRequested()) log::line("writeconfig: the connection " + name + " closed");
  return 0;
}

}  // namespace ostrel::writeconfig
