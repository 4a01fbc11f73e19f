// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/BareBus.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "ostrel/platform/DistributedObjects.h"

namespace ostrel::test {

// Connects a stream socket to the path derived from the name and gives that one descriptor to
// sd-bus for reading and writing. A failed step leaves bus_ null, and the destructor flushes
// queued messages before closing.
BareBus::BareBus(const std::string& name) {
  const std::string path = platform::connectionSocketPath(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path of exactly its size is refused.
  if (path.size() >= sizeof address.sun_path) return;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || sd_bus_new(&bus_) < 0 ||
      sd_bus_set_fd(bus_, fd, fd) < 0 || sd_bus_start(bus_) < 0) {
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    ::close(fd);
  }
}

BareBus::~BareBus() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

}  // namespace ostrel::test
