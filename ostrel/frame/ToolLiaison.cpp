// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/ToolLiaison.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/platform/NotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace ostrel::frame {
namespace {

SharedInstanceSlot<ToolLiaison>& sharedSlot() {
  static SharedInstanceSlot<ToolLiaison> slot;
  return slot;
}

std::atomic<std::int64_t> startupTimeoutForTesting{0};
std::atomic<std::int64_t> retiredToolGraceForTesting{0};

std::chrono::steady_clock::duration retiredToolGrace() {
  const std::int64_t ms = retiredToolGraceForTesting.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return ToolLiaison::kRetiredToolGrace;
}

std::chrono::steady_clock::duration startupTimeout() {
  const std::int64_t ms = startupTimeoutForTesting.load();
  if (ms > 0) return std::chrono::milliseconds(ms);
  return ToolLiaison::kDefaultStartupTimeout;
}

AuthorizationWire wireFor(const platform::Authorization& authorization) {
  platform::AuthorizationWire local = authorization.encode();
  AuthorizationWire wire;
  wire.subjectName = std::move(local.subjectName);
  wire.subjectUid = local.subjectUserID;
  wire.credentialKind = std::move(local.credentialKind);
  // The frame wire form zeroes its copy when it goes; SecretBytes zeroes the local one.
  const std::string_view secret = local.credential.view();
  wire.credential.assign(secret.begin(), secret.end());
  local.credential.wipe();
  wire.rights = std::move(local.rights);
  return wire;
}

// Why a tool that ended before calling back did so, from its exit status.
std::string endedBeforeCallingBack(const platform::ExitStatus& status) {
  std::string text = "writeconfig ended before calling back";
  if (!status.exited) {
    if (status.signal == 0) return text;
    return text + ": it was killed by signal " + std::to_string(status.signal);
  }
  switch (static_cast<HelperStartFailure>(status.code)) {
    case HelperStartFailure::Refused:
      return text + ": it refused to start (its arguments, descriptors or connection name)";
    case HelperStartFailure::NotRegistered:
      return text + ": nothing listened under the connection name it was handed";
    case HelperStartFailure::NotTrusted:
      return text + ": the connection socket was not its user's";
    case HelperStartFailure::CannotConnect:
      return text + ": it could not connect to the connection socket";
  }
  return text + " (exit status " + std::to_string(status.code) + ")";
}

// Why the tool at `path` cannot do its work when launched, or empty: checked before the launch, so
// the reason reaches the caller and not only the log. A process other than root changes the real
// machine ("/") only through a tool that runs as root, so there the tool must be setuid root.
std::string whyTheToolCannotStart(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "there is no such file";
    return std::string("it cannot be examined: ") + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return "it is not a regular file";
  if (::access(path.c_str(), X_OK) != 0) return "it is not executable";
  if (::geteuid() == 0 || platform::systemRoot() != "/") return {};
  if (info.st_uid != 0 || (info.st_mode & S_ISUID) == 0) {
    return "it is not setuid root, which it must be to change this machine for a user other than root";
  }
  struct statvfs volume {};
  if (::statvfs(path.c_str(), &volume) == 0 && (volume.f_flag & ST_NOSUID) != 0) {
    return "it is on a file system mounted nosuid, so it cannot run as root";
  }
  return {};
}

}  // namespace

std::shared_ptr<ToolLiaison> ToolLiaison::sharedToolLiaison() {
  return sharedSlot().getOrMake([] { return std::make_shared<ToolLiaison>(); });
}

void ToolLiaison::resetSharedToolLiaisonForTesting() {
  sharedSlot().resetForTesting();
}

void ToolLiaison::setStartupTimeoutForTesting(std::chrono::milliseconds timeout) {
  startupTimeoutForTesting.store(timeout.count());
}

void ToolLiaison::setRetiredToolGraceForTesting(std::chrono::milliseconds grace) {
  retiredToolGraceForTesting.store(grace.count());
}

ToolLiaison::ToolLiaison() = default;

ToolLiaison::~ToolLiaison() {
  sharedSlot().forget(this);
  // The connection goes before the root object it serves (declaration order does the rest).
  _connectionToWriteConfigTool.reset();
}

void ToolLiaison::connectUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) {
  if (!authorization) {
    log::line("authRef is NULL");
    return;
  }
  // A tool that ended is noticed before this client is counted: noticing it sets the count to 0,
  // and an observer of the quit it posts may connect again.
  _reapRetiredTools();
  _noticeEndedTool();
  ++_clientCount;
  if (_isConnectionUp || _writeconfigTask) return;
  // Checked before anything is registered: a tool that cannot start needs no connection.
  const std::string executable = platform::resourcePath("writeconfig");
  if (const std::string why = whyTheToolCannotStart(executable); !why.empty()) {
    log::line("Could not launch " + executable + ": " + why);
    startFailure_ = "writeconfig could not be launched from " + executable + ": " + why;
    return;
  }
  _authRef = std::move(authorization);
  if (!_connectionToWriteConfigTool && !_registerConnection()) {
    _authRef.reset();
    return;
  }
  if (!_launchTool()) _authRef.reset();
}

bool ToolLiaison::_registerConnection() {
  _connectionName = platform::makeUUID();
  if (_connectionName.empty()) {
    // Only a connection name, not a secret: the socket is private to this user (0600) and the
    // call-back is accepted only from the launched process, so a guessable name gives nothing.
    log::line("VxUUIDCreate failed, using random number for connection...");
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    char text[16];
    std::snprintf(text, sizeof text, "%d", std::rand());
    _connectionName = text;
  }
  platform::ConnectionProblem problem;
  _connectionToWriteConfigTool = platform::services().distributedObjects->registerConnection(
      _connectionName, rootObject_, platform::Access::Private, &problem);
  if (!_connectionToWriteConfigTool) {
    log::line("Could not register the connection under name " + _connectionName);
    startFailure_ = "the connection for writeconfig could not be registered: " + problem.text;
    return false;
  }
  // Only the launched tool is served: any other process is dropped as it connects, so none can
  // hold a descriptor of this process open (root processes pass the socket's mode).
  _connectionToWriteConfigTool->admitOnly(
      [this](const platform::PeerCredentials& peer) { return _isLaunchedTool(peer); });
  return true;
}

bool ToolLiaison::_launchTool() {
  platform::LaunchOptions options;
  options.executable = platform::resourcePath("writeconfig");
  options.standardInputPipe = true;
  std::unique_ptr<platform::ChildProcess> task = platform::services().processLauncher->launch(options);
  if (!task) {
    // The launcher has logged why.
    log::line("Could not launch " + options.executable);
    startFailure_ = "writeconfig could not be launched from " + options.executable;
    return false;
  }
  startFailure_.clear();
  // A tool that ends before reading its input is noticed through its process, not here.
  (void)task->writeInput(_connectionName);
  task->closeInput();
  _writeconfigTask = std::move(task);
  ++launches_;
  return true;
}

bool ToolLiaison::isConnected() {
  _reapRetiredTools();
  _noticeEndedTool();
  return _isConnectionUp || _writeconfigTask != nullptr;
}

void ToolLiaison::_noticeEndedTool() {
  if (!_writeconfigTask || !_writeconfigTask->hasExited()) return;
  if (!_isConnectionUp) {
    _abandonStart(endedBeforeCallingBack(_writeconfigTask->wait()));
    return;
  }
  // A connected tool that died: what disconnectNow does, but for the quit nobody is left to read.
  log::line("writeconfig ended while connected");
  startFailure_ = "writeconfig ended while connected";
  _isConnectionUp = false;
  _clientCount = 0;
  _writeconfigTask.reset();
  _writeconfigProxy = WriteConfigProtocolProxy();
  _authRef.reset();
  platform::services().notificationCenter->post(kWriteconfigQuitNotification, this);
}

bool ToolLiaison::isStartingUp() {
  if (_isConnectionUp) return false;
  _noticeEndedTool();
  return _writeconfigTask != nullptr;
}

WriteConfigProtocolProxy ToolLiaison::tool() {
  _reapRetiredTools();
  _noticeEndedTool();
  if (!_connectionToWriteConfigTool || !_writeconfigTask) return WriteConfigProtocolProxy();
  if (_writeconfigProxy.empty() && isStartingUp()) {
    // Observers run nested in the wait: one that reconnects after a refusal launches a new tool,
    // which ends this wait and is not this wait's to stop.
    const std::uint64_t waitedFor = launches_;
    const auto stillWaitedFor = [this, waitedFor] { return _writeconfigTask && launches_ == waitedFor; };
    platform::NestedWait wait;
    wait.done = [this, stillWaitedFor] { return !_writeconfigProxy.empty() || !stillWaitedFor() || _isConnectionUp; };
    wait.pidfd = _writeconfigTask->pidfd();
    wait.deadline = std::chrono::steady_clock::now() + startupTimeout();
    const platform::WaitResult result = platform::services().runLoop->serveAlone(*_connectionToWriteConfigTool, wait);
    // The call-back may have been handled in the same round in which the process ended.
    if (_writeconfigProxy.empty() && stillWaitedFor() && !_isConnectionUp) {
      switch (result) {
        case platform::WaitResult::TimedOut:
          _abandonStart("writeconfig did not call back in time and was stopped");
          break;
        case platform::WaitResult::ChildExited:
          _abandonStart(endedBeforeCallingBack(_writeconfigTask->wait()));
          break;
        case platform::WaitResult::Failed:
          _abandonStart("could not wait for writeconfig to call back; stopped it");
          break;
        case platform::WaitResult::Done:
          break;
      }
    }
  }
  return _writeconfigProxy;
}

std::shared_ptr<platform::Authorization> ToolLiaison::authorization() const {
  return _authRef;
}

void ToolLiaison::disconnect() {
  if (_clientCount == 0) {
    disconnectNow();
    return;
  }
  --_clientCount;
  if (_clientCount == 0) disconnectNow();
}

void ToolLiaison::disconnectNow() {
  _reapRetiredTools();
  // Dropped before the quit notification: an observer may connect again, and the authorization
  // it hands over must stay.
  _authRef.reset();
  if (_isConnectionUp) {
    _writeconfigProxy.quit();
    _isConnectionUp = false;
    _clientCount = 0;
    if (_writeconfigTask) _retire(std::move(_writeconfigTask), false);
    _writeconfigProxy = WriteConfigProtocolProxy();
    platform::services().notificationCenter->post(kWriteconfigQuitNotification, this);
  } else if (_writeconfigTask) {
    (void)_writeconfigTask->sendSignal(SIGTERM);
    _retire(std::move(_writeconfigTask), true);
  }
}

void ToolLiaison::wakeup(const platform::ObjectReference& tool) {
  if (!_isFromLaunchedTool()) {
    const platform::IncomingMessage* message = platform::currentIncomingMessage();
    const long pid = message && message->peer ? static_cast<long>(message->peer->pid) : 0L;
    log::line("Refused wakeup: from process " + std::to_string(pid) + ", which is not the launched writeconfig");
    return;
  }
  _writeconfigProxy = WriteConfigProtocolProxy(tool.proxy());
  _isConnectionUp = true;
  if (_authRef && _writeconfigProxy.authenticateUsingAuthorization(wireFor(*_authRef))) {
    platform::services().notificationCenter->post(kWriteconfigStartedNotification, this);
    return;
  }
  startFailure_ = _authRef ? "writeconfig refused the authorization" : "no authorization was left to hand writeconfig";
  disconnectNow();
}

bool ToolLiaison::_isFromLaunchedTool() const {
  const platform::IncomingMessage* message = platform::currentIncomingMessage();
  return message && message->peer && _isLaunchedTool(*message->peer);
}

bool ToolLiaison::_isLaunchedTool(const platform::PeerCredentials& peer) const {
  if (!_writeconfigTask) return false;
  // The child is not reaped while its handle is held, so no other process can carry its pid.
  if (peer.pid <= 0 || peer.pid != _writeconfigTask->pid()) return false;
  // The tool runs as this process's user, or as root when it is installed setuid.
  return peer.uid == ::getuid() || peer.uid == ::geteuid() || peer.uid == 0;
}

void ToolLiaison::_abandonStart(std::string_view why) {
  log::line(std::string(why));
  startFailure_ = why;
  if (_writeconfigTask) {
    if (!_writeconfigTask->hasExited()) (void)_writeconfigTask->sendSignal(SIGTERM);
    _retire(std::move(_writeconfigTask), true);
  }
  _writeconfigProxy = WriteConfigProtocolProxy();
  _authRef.reset();
  _reapRetiredTools();
}

void ToolLiaison::_retire(std::unique_ptr<platform::ChildProcess> task, bool terminated) {
  retiredTools_.push_back({std::move(task), std::chrono::steady_clock::now(), terminated});
}

void ToolLiaison::_reapRetiredTools() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(retiredTools_, [now](RetiredTool& retired) {
    if (retired.task->hasExited()) return true;
    // A tool that has not read its quit by now will not: nothing else would end it. Checked only
    // when the liaison is used, which is soon enough for a process that merely lingers.
    if (!retired.terminated && now - retired.retiredAt > retiredToolGrace()) {
      log::line("writeconfig did not quit in time and was stopped");
      (void)retired.task->sendSignal(SIGTERM);
      retired.terminated = true;
    }
    return false;
  });
}

pid_t ToolLiaison::toolProcessID() const {
  return _writeconfigTask ? _writeconfigTask->pid() : 0;
}

}  // namespace ostrel::frame
