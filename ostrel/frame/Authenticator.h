// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The object settings panels hand an authorization to: it starts the helper tool through the
// shared ToolLiaison, asynchronously or with a bounded wait, and answers whether the library is
// authenticated. Every authenticate call with a non-null authorization is one client of the
// liaison and must be matched by one deauthenticate.

#include <chrono>
#include <memory>
#include <string_view>

#include "ostrel/core/Export.h"
#include "ostrel/frame/QzOstrelPrefAuthenticator.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/NotificationCenter.h"

namespace ostrel::frame {

// Names for settings panels to post; the library itself posts neither.
inline constexpr std::string_view QzOstrelDidAuthenticateNotification = "QzOstrelDidAuthenticateNotification";
inline constexpr std::string_view QzOstrelDidNotAuthenticateNotification = "QzOstrelDidNotAuthenticateNotification";

class OSTREL_EXPORT Authenticator : public QzOstrelPrefAuthenticator {
 public:
  // How long authenticateUsingAuthorizationSync waits for the tool.
  static constexpr std::chrono::seconds kDefaultSyncDeadline{30};

  // The shared Authenticator, made on first use and never destroyed.
  [[nodiscard]] static std::shared_ptr<Authenticator> sharedAuthenticator();

  // An authenticator of its own; it acts on the shared liaison like the shared one.
  Authenticator() = default;
  // Clears the shared reference when it is this object; does not deauthenticate.
  ~Authenticator() override;
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Connects the shared liaison with `authorization` and returns at once, before the tool has
  // started. A null authorization is logged by the liaison and counts no client.
  void authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) override;
  // Connects as above, then, while the tool is starting, runs the calling thread's event loop in
  // its default mode until the tool has accepted the authorization or the deadline (30 seconds)
  // has passed. Returns the liaison's isConnected at the end: YES at once when the tool was
  // already connected, NO at once when no tool could be started, NO at the deadline when the
  // tool refused. Observers and event sources of the caller may run inside the call.
  virtual bool authenticateUsingAuthorizationSync(std::shared_ptr<platform::Authorization> authorization);
  // Removes one client of the shared liaison (quitting the tool when it was the last).
  void deauthenticate() override;
  // The shared liaison's isConnected (already YES while the tool starts).
  [[nodiscard]] bool isAuthenticated() override;

  // The observer of "ostrel.writeconfig.started" during a synchronous wait: ends the wait.
  void _toolStartedNotification(const platform::Notification& notification);

  // Test only: destroys the shared Authenticator (which does not deauthenticate), so the next
  // sharedAuthenticator makes a new one.
  static void resetSharedAuthenticatorForTesting();

  // Test only: replaces the deadline of the synchronous wait for every authenticator of the
  // process; a zero duration restores kDefaultSyncDeadline.
  static void setSyncDeadlineForTesting(std::chrono::milliseconds deadline);

 private:
  bool _syncWaitDone = false;
};

}  // namespace ostrel::frame
