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
  const platform::Proxy root = services.distributedObjects->lookUpRootProxy(name);
  if (root.empty()) {
    log::line("writeconfig: nothing is registered under the connection name " + name);
    return 1;
  }
  // Connecting ran with the tool's effective rights, which pass any socket's mode: the peer must
  // be someone the user who started the tool could have reached anyway.
  const platform::PeerCredentials* liaison = root.peer();
  if (!liaison || (liaison->uid != ::getuid() && liaison->uid != 0)) {
    log::line("writeconfig: refused the connection " + name + ": its peer is user " +
              std::to_string(liaison ? liaison->uid : static_cast<uid_t>(-1)));
    return 1;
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
