// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The call-back a helper tool makes once it has started: it looks up the connection registered
// under the name it was handed and sends `wakeup:` to that connection's root object, passing its
// own object. `ToolLiaison` (for `writeconfig`) and the read-helper manager (for `readconfig`)
// answer it.

#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_HELPER_CALLBACK_PROTOCOL(M) \
  M(wakeup, "wakeup:", Open, ::ostrel::frame::kNoDeadline, void, ::ostrel::platform::ObjectReference)
// clang-format on

namespace ostrel::frame {

// How a helper tool that ends before calling back tells its launcher why: its exit status.
enum class HelperStartFailure : int {
  Refused = 1,        // its own start-up checks refused the run (arguments, descriptors, input)
  NotRegistered = 2,  // nothing listened under the connection name it was handed
  NotTrusted = 3,     // the name was no socket of the tool's user, or another user served it
  CannotConnect = 4,  // the connection could not be made
};

// The root object of a connection that launches a helper tool.
class HelperCallbackProtocol {
  OSTREL_MESSAGE_SET_BODY(HelperCallbackProtocol, OSTREL_HELPER_CALLBACK_PROTOCOL)
  OSTREL_MESSAGE_SET_ALONE(HelperCallbackProtocol)
};

// The proxy a started tool uses to call back.
class HelperCallbackProtocolProxy final : public HelperCallbackProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(HelperCallbackProtocolProxy, OSTREL_HELPER_CALLBACK_PROTOCOL)
};

using HelperCallbackProtocolObject = MessageSetObject<HelperCallbackProtocol>;

}  // namespace ostrel::frame
