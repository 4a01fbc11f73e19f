// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::platform::native {

// sd-bus peer-to-peer connections over Unix sockets in <root>/run/ostrel/, served by GLib
// sources whose prepare step also reports the messages sd-bus already holds. Sockets are bound
// and connected through "/proc/self/fd/...", relative to a descriptor of the folder.
class BusDistributedObjects final : public DistributedObjects {
 public:
  using DistributedObjects::lookUpRootProxy;
  using DistributedObjects::registerConnection;
  std::unique_ptr<Connection> registerConnection(const std::string& name, ExportedObject& root, Access access,
                                                 ConnectionProblem* problem) override;
  Proxy lookUpRootProxy(const std::string& name, uid_t owner, ConnectionProblem* problem) override;
};

}  // namespace ostrel::platform::native
