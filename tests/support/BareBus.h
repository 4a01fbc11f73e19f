// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A bare sd-bus peer-to-peer client connected to a registered name, for sending messages no
// typed proxy would send.

#include <systemd/sd-bus.h>

#include <string>

namespace ostrel::test {

class BareBus {
 public:
  explicit BareBus(const std::string& name);
  ~BareBus();
  BareBus(const BareBus&) = delete;
  BareBus& operator=(const BareBus&) = delete;
  // nullptr when the connection failed.
  [[nodiscard]] sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace ostrel::test
