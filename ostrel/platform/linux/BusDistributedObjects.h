#pragma once

#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::platform::native {

// sd-bus peer-to-peer connections over Unix sockets in <root>/run/ostrel/, served by GLib
// sources whose prepare step also reports the messages sd-bus already holds.
class BusDistributedObjects final : public DistributedObjects {
 public:
  std::unique_ptr<Connection> registerConnection(const std::string& name, ExportedObject& root, Access access) override;
  Proxy lookUpRootProxy(const std::string& name) override;
};

}  // namespace ostrel::platform::native
