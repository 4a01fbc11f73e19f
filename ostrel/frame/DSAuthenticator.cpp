#include "ostrel/frame/DSAuthenticator.h"

#include "ostrel/directory/DSNode.h"

namespace ostrel::frame {

namespace {

// Never destroyed: no destructor may run at exit after the platform registry is gone.
std::shared_ptr<DSAuthenticator>& sharedSlot() {
  static auto* slot = new std::shared_ptr<DSAuthenticator>();
  return *slot;
}

}  // namespace

std::shared_ptr<DSAuthenticator> DSAuthenticator::sharedDSAuthenticator() {
  if (!sharedSlot()) sharedSlot() = std::make_shared<DSAuthenticator>();
  return sharedSlot();
}

void DSAuthenticator::resetSharedDSAuthenticatorForTesting() {
  const std::shared_ptr<DSAuthenticator> old = std::move(sharedSlot());
  sharedSlot().reset();
}

DSAuthenticator::~DSAuthenticator() {
  if (sharedSlot().get() == this) sharedSlot().reset();
}

void DSAuthenticator::authenticateUsingAuthorization(std::shared_ptr<platform::Authorization> authorization) {
  Authenticator::authenticateUsingAuthorization(authorization);
  // Without a default local node there is nothing to authenticate.
  if (const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode()) {
    (void)node->authenticateNodeWithAuthorization(authorization);
  }
}

bool DSAuthenticator::authenticateUsingAuthorizationSync(std::shared_ptr<platform::Authorization> authorization) {
  if (!Authenticator::authenticateUsingAuthorizationSync(authorization)) return false;
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  return node && node->authenticateNodeWithAuthorization(authorization);
}

void DSAuthenticator::deauthenticate() {
  if (const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode()) node->deauthenticate();
  Authenticator::deauthenticate();
}

}  // namespace ostrel::frame
