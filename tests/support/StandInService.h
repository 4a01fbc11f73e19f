// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A STAND-IN for a system service a test must not call (PID 1's manager, timedated, hostnamed,
// avahi): it owns the service's name on a private bus, answers the methods of one interface at one
// object path, and records each call as "Member arg..." (strings as they are, booleans as
// true/false, numbers in decimal; with `signatures`, the argument signature after the member). A
// member given a refusal is answered with that error name. Served by a thread of its own, so that
// the code under test may block in its calls.

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/platform/linux/BusHandles.h"

namespace ostrel::test {

// A client connection to the bus at `address`, or null.
[[nodiscard]] platform::native::BusPtr busAt(const std::string& address);

class StandInService {
 public:
  using Calls = std::vector<std::string>;
  // The reply to a call that is not refused (the call already recorded, its arguments read from
  // the start again); nullopt for an empty reply.
  using Answer = std::function<std::optional<int>(sd_bus_message* message, const std::string& member)>;

  struct Service {
    std::string busName;
    std::string path;
    std::string interface;
    bool signatures = false;
  };

  StandInService(const std::string& address, Service service, Answer answer = {});
  ~StandInService();
  StandInService(const StandInService&) = delete;
  StandInService& operator=(const StandInService&) = delete;

  [[nodiscard]] bool serving() const;
  // The calls recorded since the last take, which clears them.
  Calls take();
  void refuse(const std::string& member, const std::string& error);

 private:
  enum class State { Starting, Serving, Failed };
  void serve(const std::string& address);
  static int handle(sd_bus_message* message, void* self, sd_bus_error*);

  const Service service_;
  const Answer answer_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
  bool stop_ = false;
  Calls calls_;
  std::map<std::string, std::string> refusals_;
  std::thread thread_;
};

}  // namespace ostrel::test
