// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The library's single link to the privileged helper tool `writeconfig`. The liaison launches the
// tool under a caller's authorization, waits for its `wakeup:` call-back on a connection
// registered under a private name, has the tool check the authorization, and then hands the
// tool's proxy to every privileged operation (through the gate in AuthenticationGate.h). It counts
// its clients and tells the tool to quit when the last one leaves.
//
// States: Idle (no tool), Starting (launched, no call-back yet), Connected (called back and
// accepted the authorization). Belongs to the thread that connects; takes no locks.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::frame {

// Posted on the in-process centre, with the liaison as object, when a tool has accepted the
// authorization.
inline constexpr std::string_view kWriteconfigStartedNotification = "ostrel.writeconfig.started";
// Posted on the in-process centre, with the liaison as object, when a connected tool is told to
// quit (also after it refused the authorization).
inline constexpr std::string_view kWriteconfigQuitNotification = "ostrel.writeconfig.quit";

class OSTREL_EXPORT ToolLiaison final : public HelperCallbackProtocol {
 public:
  // How long `tool` waits for a launched tool to call back before it stops it.
  static constexpr std::chrono::seconds kDefaultStartupTimeout{60};
  // How long a tool told to quit may take to end before the liaison, when next used, stops it.
  static constexpr std::chrono::seconds kRetiredToolGrace{5};

  // The shared liaison, made on first use and never destroyed (see resetSharedToolLiaisonForTesting).
  [[nodiscard]] static std::shared_ptr<ToolLiaison> sharedToolLiaison();

  // An Idle liaison with no connection; normally reached through sharedToolLiaison.
  ToolLiaison();
  // Releases the name, the authorization, the connection, the process handle and the proxy; sends
  // no `quit` and leaves a running tool alone. Clears the shared reference if it is this object.
  ~ToolLiaison() override;
  ToolLiaison(const ToolLiaison&) = delete;
  ToolLiaison& operator=(const ToolLiaison&) = delete;

  // Adds a client and, when no tool is running or starting, registers the connection (once) and
  // launches the tool with the connection name on its standard input. Returns before the tool has
  // called back. A null authorization is logged ("authRef is NULL") and changes nothing; a tool
  // that cannot start (see startFailure) or a failed registration is logged, keeps the added
  // client and launches nothing.
  void connectUsingAuthorization(std::shared_ptr<platform::Authorization> authorization);
  // Whether a tool is connected or starting. A tool that has already ended is noticed here and
  // the liaison returns to Idle, answering NO: a starting one is dropped as `tool` drops it; a
  // connected one as by disconnectNow, but without sending `quit` (count 0, authorization
  // dropped, "ostrel.writeconfig.quit" posted). Also reaps tools that were told to quit (see
  // kRetiredToolGrace).
  [[nodiscard]] bool isConnected();
  // Whether a tool has been launched and has not called back yet (a tool that has ended is
  // noticed as in isConnected).
  [[nodiscard]] bool isStartingUp();
  // The tool's proxy; an empty proxy when Idle, or when the tool has ended (noticed as in
  // isConnected). While Starting it serves only the connection (and watches the tool's process)
  // until the call-back has been handled, the tool has ended, the start-up timeout has passed
  // (the tool is then stopped; in these two cases the liaison is Idle), or a tool other than the
  // one waited for has been launched meanwhile (by an observer running nested; that tool is left
  // starting). It then returns the proxy, empty unless the waited-for tool called back.
  [[nodiscard]] WriteConfigProtocolProxy tool();
  // The authorization kept from the connect that started the tool, or nullptr.
  [[nodiscard]] std::shared_ptr<platform::Authorization> authorization() const;
  // Removes one client; quits (or stops) the tool when none is left, or at once when the count
  // is already 0.
  void disconnect();
  // Quits a connected tool (count becomes 0, "ostrel.writeconfig.quit" is posted) or terminates a
  // starting one (count unchanged, nothing posted); drops the stored authorization in both cases,
  // before the notification, so an observer that connects again keeps the one it hands over.
  void disconnectNow();

  // The tool's call-back over the connection. Accepted only from the process this liaison
  // launched (the peer's pid, and its uid, as the kernel gave them when it connected); any other
  // caller is refused with a log line, is sent nothing and changes nothing. (Other processes are
  // dropped already as they connect; this holds should one get through.)
  void wakeup(const platform::ObjectReference& tool) override;

  // Connects not yet matched by a disconnect.
  [[nodiscard]] std::int16_t clientCount() const noexcept { return _clientCount; }
  // The name the connection is registered under; empty before the first registration.
  [[nodiscard]] const std::string& connectionName() const noexcept { return _connectionName; }
  // The process id of the launched tool, or 0 when none is launched.
  [[nodiscard]] pid_t toolProcessID() const;
  // Why the last start did not end with a connected tool, as a sentence for a person: the
  // connection could not be registered, the tool could not be launched (and why: no such file, not
  // executable, not setuid root where a user other than root changes "/"), it ended before calling
  // back (and why, from its exit status), did not call back in time, refused the authorization,
  // or ended while connected. Empty before the first start and from each launch until it fails.
  [[nodiscard]] const std::string& startFailure() const noexcept { return startFailure_; }

  // Test only: destroys the shared liaison, so the next sharedToolLiaison makes a new one.
  static void resetSharedToolLiaisonForTesting();
  // Test only: replaces the start-up timeout of `tool` (kDefaultStartupTimeout otherwise) for
  // every liaison of the process; a zero duration restores the default.
  static void setStartupTimeoutForTesting(std::chrono::milliseconds timeout);
  // Test only: replaces kRetiredToolGrace for every liaison of the process; a zero duration
  // restores it.
  static void setRetiredToolGraceForTesting(std::chrono::milliseconds grace);

 private:
  // Makes a new connection name and registers the connection; false (logged) on failure.
  bool _registerConnection();
  // Launches the tool and hands it the name; false when it cannot be started.
  bool _launchTool();
  // Back to Idle after a start that ended without a call-back: the tool ended, was never
  // started, or was stopped for taking too long. The client count is left as it is.
  void _abandonStart(std::string_view why);
  // Whether the incoming message comes from the launched tool's process.
  [[nodiscard]] bool _isFromLaunchedTool() const;
  // Whether a peer is the launched tool's process (its pid, and a uid the tool can run as).
  [[nodiscard]] bool _isLaunchedTool(const platform::PeerCredentials& peer) const;
  // Drops a launched tool found ended (see isConnected); does nothing while it runs.
  void _noticeEndedTool();
  // Keeps the handle of a tool that was told to quit (`terminated` NO) or was sent SIGTERM.
  void _retire(std::unique_ptr<platform::ChildProcess> task, bool terminated);
  // Forgets finished processes of earlier tools (reaping them); sends SIGTERM to one told to quit
  // more than the grace period ago that still runs.
  void _reapRetiredTools();

  // Serves the liaison on its connection; held by the connection without ownership, so it is
  // declared before the connection and outlives it.
  HelperCallbackProtocolObject rootObject_{*this};

  bool _isConnectionUp = false;
  std::int16_t _clientCount = 0;
  std::string _connectionName;
  std::unique_ptr<platform::Connection> _connectionToWriteConfigTool;
  std::unique_ptr<platform::ChildProcess> _writeconfigTask;
  WriteConfigProtocolProxy _writeconfigProxy;
  std::shared_ptr<platform::Authorization> _authRef;

  // Tools launched so far: tells one launch from the next (a handle's address may be reused).
  std::uint64_t launches_ = 0;
  // See startFailure.
  std::string startFailure_;

  // A tool that was told to quit or stopped, kept until its process has ended so that none is
  // left as a zombie.
  struct RetiredTool {
    std::unique_ptr<platform::ChildProcess> task;
    std::chrono::steady_clock::time_point retiredAt;
    bool terminated;  // sent SIGTERM already
  };
  std::vector<RetiredTool> retiredTools_;
};

}  // namespace ostrel::frame
