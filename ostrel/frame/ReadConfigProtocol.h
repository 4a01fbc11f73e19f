#pragma once

// The message set of the unprivileged read helper `readconfig`: ReadConfigProtocol, which takes
// in NVRAMConfigProtocol. NVRAMConfigProtocol is also implemented in-process by NVRAMConfig.

#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_NVRAM_CONFIG_PROTOCOL(M) \
  M(lookForSkarnServersAndReportTo, "lookForSkarnServersAndReportTo:", ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::platform::ObjectReference)

#define OSTREL_READ_CONFIG_PROTOCOL(M) \
  M(quit, "quit", ::ostrel::frame::kNoDeadline, ::ostrel::frame::OneWay)
// clang-format on

namespace ostrel::frame {

// Looking for network startup servers; the reporter is told what was found.
class NVRAMConfigProtocol {
  OSTREL_MESSAGE_SET_BODY(NVRAMConfigProtocol, OSTREL_NVRAM_CONFIG_PROTOCOL)
  OSTREL_MESSAGE_SET_ALONE(NVRAMConfigProtocol)
};

// The whole set of `readconfig`.
class ReadConfigProtocol : public NVRAMConfigProtocol {
  OSTREL_MESSAGE_SET_BODY(ReadConfigProtocol, OSTREL_READ_CONFIG_PROTOCOL)

  // Dispatches a message of either interface; false when neither holds it.
  static bool dispatch(ReadConfigProtocol& self, const platform::IncomingMessage& message, platform::MessageReader& in,
                       platform::MessageWriter* out) {
    return dispatchOwn(self, message, in, out) || NVRAMConfigProtocol::dispatchOwn(self, message, in, out);
  }
  static void introspect(std::string& xml) {
    introspectOwn(xml);
    NVRAMConfigProtocol::introspectOwn(xml);
  }
};

// The typed client proxy of `readconfig`.
class ReadConfigProtocolProxy final : public ReadConfigProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(ReadConfigProtocolProxy, OSTREL_READ_CONFIG_PROTOCOL)
  OSTREL_NVRAM_CONFIG_PROTOCOL(OSTREL_MS_PROXY)
};

// A proxy that answers NVRAMConfigProtocol alone.
class NVRAMConfigProtocolProxy final : public NVRAMConfigProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(NVRAMConfigProtocolProxy, OSTREL_NVRAM_CONFIG_PROTOCOL)
};

using ReadConfigProtocolObject = MessageSetObject<ReadConfigProtocol>;

}  // namespace ostrel::frame
