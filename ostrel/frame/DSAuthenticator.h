// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// An Authenticator that also authenticates the shared default local directory node with the same
// authorization, so that directory writes of the process are allowed too.

#include <memory>

#include "ostrel/core/Export.h"
#include "ostrel/frame/Authenticator.h"

namespace ostrel::frame {

class OSTREL_EXPORT DSAuthenticator final : public Authenticator {
 public:
  // The shared DSAuthenticator, made on first use and never destroyed; a different object from
  // sharedAuthenticator, acting on the same liaison.
  [[nodiscard]] static std::shared_ptr<DSAuthenticator> sharedDSAuthenticator();

  // A DSAuthenticator of its own, acting on the shared liaison and the shared default local node.
  DSAuthenticator() = default;
  // Clears the shared reference when it is this object; does not deauthenticate.
  ~DSAuthenticator() override;

  // Test only: destroys the shared DSAuthenticator, so the next sharedDSAuthenticator makes a new
  // one.
  static void resetSharedDSAuthenticatorForTesting();

  // Authenticator's asynchronous form, then the default local node is authenticated with the
  // same authorization (its answer is not used).
  void authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) override;
  // Authenticator's synchronous form; NO when that gives NO (the node is left alone), otherwise
  // the default local node's answer to the authorization (NO leaves the tool connected and its
  // client counted).
  bool authenticateUsingAuthorizationSync(std::shared_ptr<platform::Authorization> authorization) override;
  // Drops the default local node's authentication (it is closed and reopened), then removes one
  // client of the liaison.
  void deauthenticate() override;
};

}  // namespace ostrel::frame
