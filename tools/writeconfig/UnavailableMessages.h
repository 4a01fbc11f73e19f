// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Every message of WriteConfigProtocol that writeconfig does not carry out yet, answered from the
// tables in one place: once the gate in the dispatch has admitted it, it logs "writeconfig:
// <selector> is not available yet" and answers the message's zero value. The tool overrides the
// messages it implements.

#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/frame/WriteConfigProtocol.h"

namespace ostrel::writeconfig {

// The answer of a message that is not carried out: false, 0, empty or null; none for messages
// without a result.
template <class R>
frame::Out<R> zeroResult() {
  if constexpr (!std::is_void_v<frame::Out<R>>) return frame::Wire<R>::zero();
}

// Takes a message's arguments and does nothing with them.
template <class... A>
void ignoreArguments(const A&...) noexcept {}

// One table row as an override that answers through notAvailable, and a whole set of them.
// clang-format off
#define OSTREL_WRITECONFIG_UNAVAILABLE(name, selector, admission, timeout, R, ...) \
  ::ostrel::frame::Out<R> name(OSTREL_MS_PARAMS(__VA_ARGS__)) override {          \
    ignoreArguments(0 OSTREL_MS_ARGS(__VA_ARGS__));                              \
    return notAvailable<R>(selector);                                             \
  }
#define OSTREL_WRITECONFIG_UNAVAILABLE_SET(Set, TABLE) TABLE(OSTREL_WRITECONFIG_UNAVAILABLE)
// clang-format on

// WriteConfigProtocol with every message answered as not available yet. A subclass must be the
// gate of its messages (MessageGate::admits), which the dispatch asks before any of them runs.
class UnavailableMessages : public frame::WriteConfigProtocol, public frame::MessageGate {
 public:
  OSTREL_WRITE_CONFIG_SETS(OSTREL_WRITECONFIG_UNAVAILABLE_SET)

 private:
  template <class R>
  frame::Out<R> notAvailable(const char* selector) {
    log::line(std::string("writeconfig: ") + selector + " is not available yet");
    return zeroResult<R>();
  }
};

}  // namespace ostrel::writeconfig
