// SPDX-License-Identifier: LGPL-2.1-or-later
// Host names that the running hostnamed follows. The machine's hostnamed is never called: a
// stand-in (labelled as such below) owns hostnamed's bus name on a private bus and records every
// call, and nothing here can reach the build machine's host name.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ostrel/platform/linux/Hostnamed.h"
#include "tests/support/PrivateBus.h"

namespace ostrel::platform::native {
namespace {

using Calls = std::vector<std::string>;

BusPtr connectTo(const std::string& address) {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return BusPtr();
  BusPtr bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    return BusPtr();
  }
  return bus;
}

// A STAND-IN for systemd-hostnamed, or avahi-daemon (the real ones must not be called on a build
// machine): it owns the daemon's bus name on a private bus, answers every method of its interface
// at its path and records each call as "member name [interactive]". A member listed in
// `refusals` is answered with that error instead. Served by a thread of its own, so that the code
// under test may block in its calls.
class StandInHostnamed {
 public:
  struct Daemon {
    const char* busName;
    const char* path;
    const char* interface;
  };
  static constexpr Daemon kHostnamed{"org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                     "org.freedesktop.hostname1"};
  static constexpr Daemon kAvahi{"org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server"};

  explicit StandInHostnamed(const std::string& address, Daemon daemon = kHostnamed)
      : daemon_(daemon), thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~StandInHostnamed() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  StandInHostnamed(const StandInHostnamed&) = delete;
  StandInHostnamed& operator=(const StandInHostnamed&) = delete;

  [[nodiscard]] bool serving() const { return state_ == State::Serving; }
  Calls take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  void refuse(const std::string& member, const std::string& error) {
    std::lock_guard lock(mutex_);
    refusals_[member] = error;
  }

 private:
  enum class State { Starting, Serving, Failed };

  void serve(const std::string& address) {
    BusPtr bus = connectTo(address);
    sd_bus_slot* slot = nullptr;
    const bool ok = bus && sd_bus_add_object(bus.get(), &slot, daemon_.path, &StandInHostnamed::handle, this) >= 0 &&
                    sd_bus_request_name(bus.get(), daemon_.busName, 0) >= 0;
    {
      std::lock_guard lock(mutex_);
      state_ = ok ? State::Serving : State::Failed;
    }
    ready_.notify_all();
    while (ok) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) break;
      }
      if (sd_bus_process(bus.get(), nullptr) > 0) continue;
      // Woken at least every 50 ms to see whether the test is done; no result depends on it.
      (void)sd_bus_wait(bus.get(), 50'000);
    }
    sd_bus_slot_unref(slot);
  }

  static int handle(sd_bus_message* message, void* self, sd_bus_error*) {
    auto& daemon = *static_cast<StandInHostnamed*>(self);
    const char* interface = sd_bus_message_get_interface(message);
    if (interface == nullptr || std::string_view(interface) != daemon.daemon_.interface) return 0;
    const std::string member = sd_bus_message_get_member(message);
    const std::string signature = sd_bus_message_get_signature(message, 1);
    const char* name = nullptr;
    int interactive = -1;
    const int r = signature == "sb" ? sd_bus_message_read(message, "sb", &name, &interactive)
                                    : sd_bus_message_read(message, "s", &name);
    if (r < 0 || (signature != "sb" && signature != "s")) {
      return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.InvalidArgs", "bad arguments");
    }
    std::string refusal;
    {
      std::lock_guard lock(daemon.mutex_);
      daemon.calls_.push_back(member + " " + name + (signature == "sb" ? (interactive ? " true" : " false") : ""));
      if (const auto it = daemon.refusals_.find(member); it != daemon.refusals_.end()) refusal = it->second;
    }
    if (!refusal.empty()) return sd_bus_reply_method_errorf(message, refusal.c_str(), "refused by the stand-in");
    return sd_bus_reply_method_return(message, "");
  }

  const Daemon daemon_;
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
  bool stop_ = false;
  Calls calls_;
  std::map<std::string, std::string> refusals_;
  std::thread thread_;
};

TEST(HostnamedTest, OnTheRootTheNamesGoToHostnamedAndOnAnEmbeddedMachineNowhere) {
  test::PrivateBus buses;
  StandInHostnamed daemon(buses.sessionAddress());
  ASSERT_TRUE(daemon.serving());
  int opened = 0;
  const HostnameBusOpener open = [&] {
    ++opened;
    return connectTo(buses.sessionAddress());
  };
  std::string problem;
  EXPECT_EQ(followHostname("/", open, HostnameKind::Static, "ada-mac", &problem), HostnameFollowed::Followed);
  EXPECT_EQ(followHostname("/", open, HostnameKind::Pretty, "Ada's Mac", &problem), HostnameFollowed::Followed);
  EXPECT_EQ(daemon.take(), (Calls{"SetStaticHostname ada-mac false", "SetPrettyHostname Ada's Mac false"}));
  EXPECT_EQ(opened, 2);

  // An embedded machine has no hostnamed of its own: no bus is even opened.
  EXPECT_EQ(followHostname("/tmp/machine", open, HostnameKind::Static, "ada-mac", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(daemon.take(), Calls{});

  daemon.refuse("SetStaticHostname", "org.freedesktop.DBus.Error.AccessDenied");
  EXPECT_EQ(followHostname("/", open, HostnameKind::Static, "ada-mac", &problem), HostnameFollowed::Failed);
  EXPECT_EQ(problem, "SetStaticHostname: org.freedesktop.DBus.Error.AccessDenied: refused by the stand-in");
  EXPECT_EQ(daemon.take(), Calls{"SetStaticHostname ada-mac false"});
}

TEST(HostnamedTest, ABusWithoutHostnamedIsNotFollowed) {
  test::PrivateBus buses;
  const BusPtr bus = connectTo(buses.sessionAddress());
  ASSERT_TRUE(bus);
  EXPECT_FALSE(hostnamedReachable(bus.get()));
  EXPECT_FALSE(hostnamedReachable(nullptr));
  std::string problem;
  EXPECT_EQ(followHostname(
                "/", [&] { return connectTo(buses.sessionAddress()); }, HostnameKind::Static, "ada", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_EQ(followHostname(
                "/", [] { return BusPtr(); }, HostnameKind::Static, "ada", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_FALSE(setHostnamedName(nullptr, HostnameKind::Pretty, "ada", &problem));
  EXPECT_EQ(problem, "no connection to org.freedesktop.hostname1");
}

TEST(HostnamedTest, TheZeroConfigurationNameGoesToAvahiAndTheOthersToHostnamed) {
  test::PrivateBus buses;
  const HostnameBusOpener open = [&] { return connectTo(buses.sessionAddress()); };
  std::string problem;
  StandInHostnamed avahi(buses.sessionAddress(), StandInHostnamed::kAvahi);
  ASSERT_TRUE(avahi.serving());
  EXPECT_EQ(followHostname("/", open, HostnameKind::ZeroConf, "ada-mac", &problem), HostnameFollowed::Followed)
      << problem;
  EXPECT_EQ(avahi.take(), Calls{"SetHostName ada-mac"});
  // No hostnamed runs: its names go nowhere, and not to avahi.
  EXPECT_EQ(followHostname("/", open, HostnameKind::Static, "ada-mac", &problem), HostnameFollowed::NotFollowed);
  EXPECT_EQ(avahi.take(), Calls{});

  StandInHostnamed hostnamed(buses.sessionAddress());
  ASSERT_TRUE(hostnamed.serving());
  EXPECT_EQ(followHostname("/", open, HostnameKind::Static, "ada-mac", &problem), HostnameFollowed::Followed);
  EXPECT_EQ(followHostname("/", open, HostnameKind::ZeroConf, "ada-laptop", &problem), HostnameFollowed::Followed);
  EXPECT_EQ(hostnamed.take(), Calls{"SetStaticHostname ada-mac false"});
  EXPECT_EQ(avahi.take(), Calls{"SetHostName ada-laptop"});
  EXPECT_EQ(followHostname("/tmp/machine", open, HostnameKind::ZeroConf, "ada", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_EQ(avahi.take(), Calls{});
}

}  // namespace
}  // namespace ostrel::platform::native
