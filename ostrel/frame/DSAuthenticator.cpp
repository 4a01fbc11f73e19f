// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/DSAuthenticator.h"

#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/directory/DSNode.h"

namespace ostrel::frame {

namespace {

// Pairs the tool connection with the default local directory node under one authorization.
// Authenticating runs the base class first and the node second, while deauthenticating runs in
// reverse. The node is fetched from DSNode on every call, so nothing about it is stored here.
SharedInstanceSlot<DSAuthenticator>& sharedSlot() {
  static SharedInstanceSlot<DSAuthenticator> slot;
  return slot;
}

}  // namespace

std::shared_ptr<DSAuthenticator> DSAuthenticator::sharedDSAuthenticator() {
  return sharedSlot().getOrMake([] { return std::make_shared<DSAuthenticator>(); });
}

void DSAuthenticator::resetSharedDSAuthenticatorForTesting() {
  sharedSlot().resetForTesting();
}

DSAuthenticator::~DSAuthenticator() {
  sharedSlot().forget(this);
}

void DSAuthenticator::authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) {
  // Passed as a copy, not moved, because the node needs the same authorization below.
  Authenticator::authenticateUsingAuthorization(authorization);
  // Without a default local node there is nothing to authenticate.
  if (const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode()) {
    (void)node->authenticateNodeWithAuthorization(authorization);
  }
}

bool DSAuthenticator::authenticateUsingAuthorizationSync(std::shared_ptr<platform::Authorization> authorization) {
  if (!Authenticator::authenticateUsingAuthorizationSync(authorization)) return false;
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  // A missing node also gives false, although the tool is connected by then.
  return node && node->authenticateNodeWithAuthorization(authorization);
}

void DSAuthenticator::deauthenticate() {
  // Without a node this step is skipped, but the liaison's client is still released.
  if (const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode()) node->deauthenticate();
  Authenticator::deauthenticate();
}

}  // namespace ostrel::frame
