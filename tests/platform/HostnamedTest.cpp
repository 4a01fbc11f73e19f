// SPDX-License-Identifier: LGPL-2.1-or-later
// Host names that the running hostnamed follows. The machine's hostnamed is never called: a
// stand-in (labelled as such below) owns hostnamed's bus name on a private bus and records every
// call, and nothing here can reach the build machine's host name.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "ostrel/platform/linux/Hostnamed.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/StandInService.h"

namespace ostrel::platform::native {
namespace {

using Calls = std::vector<std::string>;

// A STAND-IN for systemd-hostnamed, or avahi-daemon (the real ones must not be called on a build
// machine): it owns the daemon's bus name on a private bus, answers every method of its interface
// at its path and records each call as "member name [interactive]"; arguments of another shape
// are answered with InvalidArgs.
class StandInHostnamed : public test::StandInService {
 public:
  static inline const Service kHostnamed{"org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                         "org.freedesktop.hostname1"};
  static inline const Service kAvahi{"org.freedesktop.Avahi", "/", "org.freedesktop.Avahi.Server"};

  explicit StandInHostnamed(const std::string& address, const Service& daemon = kHostnamed)
      : StandInService(address, daemon, [](sd_bus_message* message, const std::string&) -> std::optional<int> {
          const std::string signature = sd_bus_message_get_signature(message, 1);
          if (signature == "s" || signature == "sb") return std::nullopt;
          return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.InvalidArgs", "bad arguments");
        }) {}
};

TEST(HostnamedTest, OnTheRootTheNamesGoToHostnamedAndOnAnEmbeddedMachineNowhere) {
  test::PrivateBus buses;
  StandInHostnamed daemon(buses.sessionAddress());
  ASSERT_TRUE(daemon.serving());
  int opened = 0;
  const HostnameBusOpener open = [&] {
    ++opened;
    return test::busAt(buses.sessionAddress());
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
  const BusPtr bus = test::busAt(buses.sessionAddress());
  ASSERT_TRUE(bus);
  EXPECT_FALSE(hostnamedReachable(bus.get()));
  EXPECT_FALSE(hostnamedReachable(nullptr));
  std::string problem;
  EXPECT_EQ(followHostname(
                "/", [&] { return test::busAt(buses.sessionAddress()); }, HostnameKind::Static, "ada", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_EQ(followHostname(
                "/", [] { return BusPtr(); }, HostnameKind::Static, "ada", &problem),
            HostnameFollowed::NotFollowed);
  EXPECT_FALSE(setHostnamedName(nullptr, HostnameKind::Pretty, "ada", &problem));
  EXPECT_EQ(problem, "no connection to org.freedesktop.hostname1");
}

TEST(HostnamedTest, TheZeroConfigurationNameGoesToAvahiAndTheOthersToHostnamed) {
  test::PrivateBus buses;
  const HostnameBusOpener open = [&] { return test::busAt(buses.sessionAddress()); };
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
