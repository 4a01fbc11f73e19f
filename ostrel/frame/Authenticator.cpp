// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/Authenticator.h"

#include <atomic>
#include <string>

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace ostrel::frame {
namespace {

// Forwards authentication to the shared ToolLiaison, which holds the connection, so separate
// authenticators act on the same state. The synchronous form connects first and, if the tool is
// still starting, runs the event loop until the started notification sets _syncWaitDone or the
// deadline passes. The deadline override is process-wide, while the wait flag belongs to one
// object.
std::atomic<std::int64_t> syncDeadlineForTesting{0};

std::chrono::steady_clock::duration syncDeadline() {
  const std::int64_t ms = syncDeadlineForTesting.load();
  // Zero and negative counts fall through to the default, so storing 0 ends an override.
  if (ms > 0) return std::chrono::milliseconds(ms);
  return Authenticator::kDefaultSyncDeadline;
}

SharedInstanceSlot<Authenticator>& sharedSlot() {
  static SharedInstanceSlot<Authenticator> slot;
  return slot;
}

}  // namespace

std::shared_ptr<Authenticator> Authenticator::sharedAuthenticator() {
  return sharedSlot().getOrMake([] { return std::make_shared<Authenticator>(); });
}

void Authenticator::resetSharedAuthenticatorForTesting() {
  sharedSlot().resetForTesting();
}

Authenticator::~Authenticator() {
  sharedSlot().forget(this);
}

void Authenticator::setSyncDeadlineForTesting(std::chrono::milliseconds deadline) {
  syncDeadlineForTesting.store(deadline.count());
}

void Authenticator::authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) {
  ToolLiaison::sharedToolLiaison()->connectUsingAuthorization(std::move(authorization));
}

bool Authenticator::authenticateUsingAuthorizationSync(std::shared_ptr<platform::Authorization> authorization) {
  const std::shared_ptr<ToolLiaison> liaison = ToolLiaison::sharedToolLiaison();
  liaison->connectUsingAuthorization(std::move(authorization));
  // isConnected is already true while the tool starts, so only this test tells whether there is
  // something to wait for.
  if (liaison->isStartingUp()) {
    const auto deadline = std::chrono::steady_clock::now() + syncDeadline();
    const platform::ScopedObserver observer(std::string(kWriteconfigStartedNotification), liaison.get(),
                                            [this](const platform::Notification& n) { _toolStartedNotification(n); });
    // An earlier wait on this object can leave the flag true, which would end this one at once.
    _syncWaitDone = false;
    // Both conditions are tested again after runUntil, whose result is ignored: an early return
    // only waits out the remaining time, since the deadline is absolute.
    while (!_syncWaitDone &&
           deadline - std::chrono::steady_clock::now() > std::chrono::steady_clock::duration::zero()) {
      (void)platform::services().runLoop->runUntil(deadline, [this] { return _syncWaitDone; });
    }
  }
  return liaison->isConnected();
}

void Authenticator::deauthenticate() {
  ToolLiaison::sharedToolLiaison()->disconnect();
}

bool Authenticator::isAuthenticated() {
  return ToolLiaison::sharedToolLiaison()->isConnected();
}

void Authenticator::_toolStartedNotification(const platform::Notification&) {
  _syncWaitDone = true;
}

}  // namespace ostrel::frame
