// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The in-process authenticator interface that settings panels use. Not a message set: nothing
// of it crosses a connection.

#include <memory>

namespace ostrel::platform {
class Authorization;
}  // namespace ostrel::platform

namespace ostrel::frame {

class QzOstrelPrefAuthenticator {
 public:
  virtual ~QzOstrelPrefAuthenticator() = default;
  // Authenticates with `authorization` (null is refused by the implementation); returns before
  // or after the outcome is known, as the implementation documents.
  virtual void authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) = 0;
  // Drops the authentication.
  virtual void deauthenticate() = 0;
  // Whether an authentication is in force.
  [[nodiscard]] virtual bool isAuthenticated() = 0;
};

}  // namespace ostrel::frame
