// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The message set of the unprivileged read helper `readconfig`: ReadConfigProtocol, which takes
// in NVRAMConfigProtocol. NVRAMConfigProtocol is also implemented in-process by NVRAMConfig.

#include "ostrel/frame/MessageSet.h"

// clang-format off
#define OSTREL_NVRAM_CONFIG_PROTOCOL(M) \
  M(lookForSkarnServersAndReportTo, "lookForSkarnServersAndReportTo:", Open, ::ostrel::frame::kNoDeadline, void, \
    ::ostrel::platform::ObjectReference)

#define OSTREL_READ_CONFIG_PROTOCOL(M) \
  M(quit, "quit", Open, ::ostrel::frame::kNoDeadline, ::ostrel::frame::OneWay)
// clang-format on

// The sets ReadConfigProtocol takes in, and all of its sets, as S(SetClass, TABLE).
#define OSTREL_READ_CONFIG_TAKEN_IN(S) S(NVRAMConfigProtocol, OSTREL_NVRAM_CONFIG_PROTOCOL)
#define OSTREL_READ_CONFIG_SETS(S) \
  OSTREL_READ_CONFIG_TAKEN_IN(S)   \
  S(ReadConfigProtocol, OSTREL_READ_CONFIG_PROTOCOL)

namespace ostrel::frame {

// Looking for network startup servers; the reporter is told what was found.
class NVRAMConfigProtocol {
  OSTREL_MESSAGE_SET_BODY(NVRAMConfigProtocol, OSTREL_NVRAM_CONFIG_PROTOCOL)
  OSTREL_MESSAGE_SET_ALONE(NVRAMConfigProtocol)
};

// The whole set of `readconfig`. Its messages are Open: the read helper needs no authorization.
class ReadConfigProtocol : OSTREL_READ_CONFIG_TAKEN_IN(OSTREL_MS_BASE) public MessageSetGroup {
  OSTREL_MESSAGE_SET_BODY(ReadConfigProtocol, OSTREL_READ_CONFIG_PROTOCOL)
  // Dispatches a message of either interface; false when neither holds it.
  OSTREL_MESSAGE_SET_GROUP(ReadConfigProtocol, OSTREL_READ_CONFIG_SETS)
};

// The typed client proxy of `readconfig`.
class ReadConfigProtocolProxy final : public ReadConfigProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_GROUP_PROXY(ReadConfigProtocolProxy, OSTREL_READ_CONFIG_SETS)
};

// A proxy that answers NVRAMConfigProtocol alone.
class NVRAMConfigProtocolProxy final : public NVRAMConfigProtocol, public ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(NVRAMConfigProtocolProxy, OSTREL_NVRAM_CONFIG_PROTOCOL)
};

using ReadConfigProtocolObject = MessageSetObject<ReadConfigProtocol>;

}  // namespace ostrel::frame
