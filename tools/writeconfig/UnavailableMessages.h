#pragma once

// Every message of WriteConfigProtocol that writeconfig does not carry out yet, answered from the
// tables in one place: once the gate admits it, it logs "writeconfig: <selector> is not available
// yet" and answers the message's zero value. The tool overrides the messages it implements.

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

// One table row as an override that answers through notAvailable.
// clang-format off
#define OSTREL_WRITECONFIG_UNAVAILABLE(name, selector, timeout, R, ...)   \
  ::ostrel::frame::Out<R> name(OSTREL_MS_PARAMS(__VA_ARGS__)) override {  \
    ignoreArguments(0 OSTREL_MS_ARGS(__VA_ARGS__));                      \
    return notAvailable<R>(selector);                                     \
  }
// clang-format on

// WriteConfigProtocol with every message answered as not available yet, behind the gate that a
// subclass defines.
class UnavailableMessages : public frame::WriteConfigProtocol {
 public:
  OSTREL_SHARING_WRITE_CONFIG(OSTREL_WRITECONFIG_UNAVAILABLE)
  OSTREL_STARTUP_DISK_WRITE_CONFIG(OSTREL_WRITECONFIG_UNAVAILABLE)
  OSTREL_FILES_KORRIN_WRITE_CONFIG(OSTREL_WRITECONFIG_UNAVAILABLE)
  OSTREL_USERS_WRITE_CONFIG(OSTREL_WRITECONFIG_UNAVAILABLE)
  OSTREL_KEY_CHAIN_WRITE_CONFIG(OSTREL_WRITECONFIG_UNAVAILABLE)
  OSTREL_WRITE_CONFIG_PROTOCOL(OSTREL_WRITECONFIG_UNAVAILABLE)

 protected:
  // The gate every message passes before anything is carried out: true when the message may
  // proceed; otherwise it has logged the refusal.
  [[nodiscard]] virtual bool admitted(const char* selector) = 0;

 private:
  template <class R>
  frame::Out<R> notAvailable(const char* selector) {
    if (admitted(selector)) log::line(std::string("writeconfig: ") + selector + " is not available yet");
    return zeroResult<R>();
  }
};

}  // namespace ostrel::writeconfig
