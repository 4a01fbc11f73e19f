// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/settings/host/ReadConfigManager.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace ostrel {
namespace {

// Launches the readconfig helper, hands it a connection name on standard input and gives out the
// proxy that it sends back. connect only starts the process; the handshake is completed by wakeup,
// which arrives over the connection and can be served while tool() waits. The two flags, the
// process handle and the proxy together form the state, so they have to change together. Handles
// of tools that were told to quit or ended early move to a retired list, which connect and
// disconnect clear of ended processes.
SharedInstanceSlot<ReadConfigManager>& sharedSlot() {
  static SharedInstanceSlot<ReadConfigManager> slot;
  return slot;
}

// Unique to this process on this machine and over time: a random UUID made once per process.
const std::string& processUniqueText() {
  static const NeverDestroyed<std::string> text(platform::makeUUID());
  return *text;
}

}  // namespace

std::shared_ptr<ReadConfigManager> ReadConfigManager::sharedManager() {
  return sharedSlot().getOrMake([] { return std::make_shared<ReadConfigManager>(); });
}

void ReadConfigManager::resetSharedManagerForTesting() {
  sharedSlot().resetForTesting();
}

ReadConfigManager::ReadConfigManager() = default;

ReadConfigManager::~ReadConfigManager() {
  sharedSlot().forget(this);
  // isConnected may also be true for a tool that is still starting; disconnect then returns
  // without sending anything, so only a connected tool is told to quit.
  if (isConnected()) disconnect();
  // Dropped here, while the other members still exist, because the connection serves rootObject_
  // without owning it and its admission check uses this object.
  _connection.reset();
}

bool ReadConfigManager::_registerConnection() {
  // Only a name, not a secret: the socket is private to this user and the call-back is accepted
  // only from the launched process.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Set before registering because the failure line needs it. After a failure the tried name stays
  // here until the next attempt overwrites it.
  _connectionName = processUniqueText() + "-" + std::to_string(std::rand());
  platform::ConnectionProblem problem;
  _connection = platform::services().distributedObjects->registerConnection(_connectionName, rootObject_,
                                                                            platform::Access::Private, &problem);
  if (!_connection) {
    log::line("Could not register the connection under name " + _connectionName);
    return false;
  }
  // The check looks at _readconfigTask each time it runs, so the one connection also serves later
  // launches and admits only the current child.
  _connection->admitOnly([this](const platform::PeerCredentials& peer) { return _isLaunchedTool(peer); });
  return true;
}

void ReadConfigManager::connect() {
  _reapRetiredTools();
  if (_isStartinUp || _isConnectionUp) return;
  // Set before the steps that can fail, so each failure path below has to clear it. Left set
  // without a process handle, it could not be cleared by isConnected, and later calls of connect
  // would return at once.
  _isStartinUp = true;
  // Registration is tried only while there is no connection; a relaunch after disconnect reuses
  // the old connection and name.
  if (!_connection && !_registerConnection()) {
    _isStartinUp = false;
    return;
  }
  platform::LaunchOptions options;
  options.executable = platform::resourcePath("readconfig");
  options.standardInputPipe = true;
  _readconfigTask = platform::services().processLauncher->launch(options);
  if (!_readconfigTask) {
    log::line("Could not launch " + options.executable);
    _isStartinUp = false;
    return;
  }
  (void)_readconfigTask->writeInput(_connectionName);
  // Closing the pipe gives the child end-of-file after the name, so it can tell that the name is
  // complete.
  _readconfigTask->closeInput();
}

bool ReadConfigManager::isConnected() {
  if (_isStartinUp && _readconfigProxy.empty() && _readconfigTask && _readconfigTask->hasExited()) {
    log::line("readconfig ended before calling back");
    _isStartinUp = false;
    // Moving the handle out leaves _readconfigTask null, so _isLaunchedTool refuses every peer and
    // toolProcessID returns 0 until the next launch.
    retiredTools_.push_back(std::move(_readconfigTask));
  }
  return _isStartinUp || _isConnectionUp;
}

frame::ReadConfigProtocolProxy ReadConfigManager::tool() {
  if (!_connection) return frame::ReadConfigProtocolProxy();
  if (_isStartinUp && _readconfigProxy.empty() && _readconfigTask) {
    platform::NestedWait wait;
    // The wait ends when wakeup has stored a proxy or, through the pidfd, when the child ends.
    // Without the pidfd, a helper that died early would keep the caller here for good.
    wait.done = [this] { return !_readconfigProxy.empty(); };
    wait.pidfd = _readconfigTask->pidfd();
    (void)platform::services().runLoop->serveAlone(*_connection, wait);
    (void)isConnected();
  }
  // Empty when the manager is idle, which includes a child that ended during the wait: the
  // isConnected call above is made for its side effect of retiring that child and clearing the
  // starting flag.
  return _readconfigProxy;
}

void ReadConfigManager::disconnect() {
  _reapRetiredTools();
  if (!_isConnectionUp) return;
  _readconfigProxy.quit();
  _isConnectionUp = false;
  // quit is one-way, so the process may still be running. Its handle is kept, and a later connect
  // or disconnect drops it once it has ended.
  if (_readconfigTask) retiredTools_.push_back(std::move(_readconfigTask));
  _readconfigProxy = frame::ReadConfigProtocolProxy();
}

void ReadConfigManager::wakeup(const platform::ObjectReference& tool) {
  const platform::IncomingMessage* message = platform::currentIncomingMessage();
  // A direct call from within the process has no incoming message and is refused as well; the log
  // line then shows process 0.
  if (!message || !message->peer || !_isLaunchedTool(*message->peer)) {
    const long pid = message && message->peer ? static_cast<long>(message->peer->pid) : 0L;
    log::line("Refused wakeup: from process " + std::to_string(pid) + ", which is not the launched readconfig");
    return;
  }
  _readconfigProxy = frame::ReadConfigProtocolProxy(tool.proxy());
  _isConnectionUp = true;
  _isStartinUp = false;
}

bool ReadConfigManager::_isLaunchedTool(const platform::PeerCredentials& peer) const {
  // The child is not reaped while its handle is held, so no other process can carry its pid.
  return _readconfigTask && peer.pid > 0 && peer.pid == _readconfigTask->pid() && peer.uid == ::getuid();
}

void ReadConfigManager::_reapRetiredTools() {
  // Tools that are still running stay in the list for the next pass.
  std::erase_if(retiredTools_, [](const auto& task) { return task->hasExited(); });
}

pid_t ReadConfigManager::toolProcessID() const {
  return _readconfigTask ? _readconfigTask->pid() : 0;
}

}  // namespace ostrel
