// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The library's link to the unprivileged read helper `readconfig`, reached the way ToolLiaison
// reaches writeconfig but without an authorization, without counting clients and without
// notifications: `connect` registers a connection under a name of the form
// "<this process's unique text>-<number>" (once, kept for the manager's life) and launches
// readconfig from the resource folder with that name on its standard input; the tool calls
// `wakeup:` back and `tool` hands out its proxy.
//
// States: Idle, Starting (`_isStartinUp`), Connected (`_isConnectionUp`). Belongs to the thread
// that connects; takes no locks.

#include <memory>
#include <string>
#include <vector>

#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/ReadConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel {

class ReadConfigManager final : public frame::HelperCallbackProtocol {
 public:
  // The shared manager, made on first use and never destroyed (see resetSharedManagerForTesting).
  [[nodiscard]] static std::shared_ptr<ReadConfigManager> sharedManager();

  ReadConfigManager();
  // Disconnects first when isConnected (quitting a connected tool), then releases the name, the
  // connection, the process handle and the proxy. Clears the shared reference if it is this one.
  ~ReadConfigManager() override;
  ReadConfigManager(const ReadConfigManager&) = delete;
  ReadConfigManager& operator=(const ReadConfigManager&) = delete;

  // Does nothing while starting or connected. Otherwise registers the connection when none is yet
  // (a failure logs "Could not register the connection under name <name>" and leaves the manager
  // Idle), then launches readconfig with the connection name on its standard input and returns
  // before it has called back. A tool that cannot be launched (logged "Could not launch <path>")
  // leaves the manager Idle.
  void connect();
  // Whether the tool is starting or connected. A starting tool that has ended is noticed here and
  // the manager is Idle again.
  [[nodiscard]] bool isConnected();
  // The tool's proxy, or an empty one when no connection is registered or the tool was never
  // started. While starting it serves only the connection until the tool has called back or has
  // ended (then "readconfig ended before calling back" is logged and the manager is Idle). There is
  // no deadline: a tool that neither calls back nor ends is waited for.
  [[nodiscard]] frame::ReadConfigProtocolProxy tool();
  // Quits a connected tool (one-way `quit`) and returns to Idle; the connection and its name stay.
  // Does nothing while the tool is starting or when Idle.
  void disconnect();

  // The tool's call-back. Accepted only from the launched process (peer credentials); any other
  // caller is refused with a log line and changes nothing.
  void wakeup(const platform::ObjectReference& tool) override;

  // The name the connection is registered under; empty before the first registration.
  [[nodiscard]] const std::string& connectionName() const noexcept { return _connectionName; }
  // The process id of the launched tool, or 0.
  [[nodiscard]] pid_t toolProcessID() const;

  // Test only: destroys the shared manager, so the next sharedManager makes a new one.
  static void resetSharedManagerForTesting();

 private:
  bool _registerConnection();
  void _reapRetiredTools();
  [[nodiscard]] bool _isLaunchedTool(const platform::PeerCredentials& peer) const;

  // Served on the connection, which holds it without ownership: declared before the connection.
  frame::HelperCallbackProtocolObject rootObject_{*this};

  bool _isStartinUp = false;
  bool _isConnectionUp = false;
  std::string _connectionName;
  std::unique_ptr<platform::Connection> _connection;
  std::unique_ptr<platform::ChildProcess> _readconfigTask;
  frame::ReadConfigProtocolProxy _readconfigProxy;

  // Tools told to quit, kept until they have ended so that none is left as a zombie.
  std::vector<std::unique_ptr<platform::ChildProcess>> retiredTools_;
};

}  // namespace ostrel
