// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/DistributedObjects.h"

#include <unistd.h>

#include "ostrel/platform/Paths.h"

namespace ostrel::platform {
namespace {
// Tracks, per thread and without owning it, the message being handled, and supplies the short
// forms of look-up and socket path.
thread_local const IncomingMessage* currentMessage = nullptr;
}  // namespace

const IncomingMessage* currentIncomingMessage() noexcept {
  return currentMessage;
}

namespace detail {
// Passing the returned pointer back afterwards makes an outer message current again when handlers
// nest.
const IncomingMessage* exchangeCurrentIncomingMessage(const IncomingMessage* message) noexcept {
  const IncomingMessage* previous = currentMessage;
  currentMessage = message;
  return previous;
}
}  // namespace detail

// Uses the real user ID, which a set-user-ID program keeps from its caller.
Proxy DistributedObjects::lookUpRootProxy(const std::string& name) {
  return lookUpRootProxy(name, ::getuid(), nullptr);
}

std::string connectionSocketPath(const std::string& name) {
  return systemPath("/run/ostrel/" + name);
}

}  // namespace ostrel::platform
