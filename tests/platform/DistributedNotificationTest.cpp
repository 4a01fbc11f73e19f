// SPDX-License-Identifier: LGPL-2.1-or-later
// Distributed notifications on a private pair of bus daemons: what a post puts on each bus, that
// it survives the poster's immediate exit, that a missing bus costs the caller nothing, and what
// the shipped system bus policy grants an unprivileged process (and what it does not).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/BusHandles.h"
#include "ostrel/platform/linux/BusNotificationCenter.h"
#include "ostrel/platform/linux/NotificationListener.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

using platform::NotificationReach;
using platform::services;
using platform::native::BusMessagePtr;
using platform::native::BusPtr;
using platform::native::BusSlotPtr;
using platform::native::NotificationListener;

Dictionary everyKind() {
  return Dictionary{
      {"string", Value("grüße")},
      {"integer", Value(std::int64_t{-42})},
      {"unsigned", Value(std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 7)},
      {"real", Value(2.5)},
      {"boolean", Value(true)},
      {"date", Value(Date(std::chrono::seconds(1700000000)))},
      {"data", Value(Data{0x00, 0xff, 0x10})},
      {"no data", Value(Data{})},
      {"array", Value(Array{Value("a"), Value(std::int64_t{1}), Value(Array{})})},
      {"dictionary",
       Value(Dictionary{{"inner", Value(Dictionary{{"deep", Value(false)}})}, {"empty", Value(Dictionary{})}})},
  };
}

void expectPost(const PostedNotification& post, const std::string& name, const Dictionary& payload) {
  EXPECT_EQ(post.name, name);
  EXPECT_EQ(post.payload, payload) << Value(post.payload).description();
  EXPECT_EQ(post.interface, "com.corvel.DistributedNotificationCenter");
  EXPECT_EQ(post.path, "/com/corvel/DistributedNotificationCenter");
  EXPECT_EQ(post.signature, "sa{sv}");
}

TEST(DistributedNotificationTest, EachReachPostsOnItsOwnBusWithTheNameAndPayload) {
  PrivateBus bus;
  auto system = bus.systemListener();
  auto session = bus.sessionListener();
  auto& center = *services().distributedNotificationCenter;
  const Dictionary payload = everyKind();
  // Alternating buses: a post sent on the wrong bus would arrive there before the next right one
  // (one sender, one receiver: order is kept), so the exact sequences below rule it out.
  center.post("system.full", &payload, NotificationReach::allSessions);
  center.post("session.full", &payload, NotificationReach::currentSession);
  center.post("system.none", nullptr, NotificationReach::allSessions);
  center.post("session.none", nullptr, NotificationReach::currentSession);

  const auto onSystem = system.waitFor(2);
  const auto onSession = session.waitFor(2);
  ASSERT_EQ(onSystem.size(), 2u);
  ASSERT_EQ(onSession.size(), 2u);
  expectPost(onSystem[0], "system.full", payload);
  expectPost(onSystem[1], "system.none", Dictionary{});
  expectPost(onSession[0], "session.full", payload);
  expectPost(onSession[1], "session.none", Dictionary{});
}

TEST(DistributedNotificationTest, APostOfAProcessThatExitsAtOnceStillArrives) {
  PrivateBus bus;
  for (const auto reach : {NotificationReach::allSessions, NotificationReach::currentSession}) {
    SCOPED_TRACE(reach == NotificationReach::allSessions ? "system" : "session");
    auto seen = reach == NotificationReach::allSessions ? bus.systemListener() : bus.sessionListener();
    const Dictionary payload{{"pid", Value(std::int64_t{1})}};
    PeerProcess child([&] {
      services().distributedNotificationCenter->post("child.posted", &payload, reach);
      ::_exit(0);  // no destructor, no atexit: only what post itself sent
      return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    const auto posts = seen.waitFor(1);
    ASSERT_EQ(posts.size(), 1u);
    expectPost(posts[0], "child.posted", payload);
  }
}

TEST(DistributedNotificationTest, AConnectionLostSinceTheLastPostIsReplacedWithoutLosingThePost) {
  auto& center = *services().distributedNotificationCenter;
  auto first = std::make_unique<PrivateBus>();
  {
    auto seen = first->systemListener();
    center.post("before", nullptr, NotificationReach::allSessions);
    EXPECT_EQ(seen.waitFor(1).size(), 1u);
  }
  first.reset();  // the daemon is gone, the centre still holds its connection
  PrivateBus second;
  auto seen = second.systemListener();
  LogCapture log;
  center.post("after", nullptr, NotificationReach::allSessions);
  const auto posts = seen.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "after");
  EXPECT_TRUE(log.lines().empty());
}

TEST(DistributedNotificationTest, WithoutABusPostsAreDroppedAndLoggedOnce) {
  TempDir folder;
  const std::string missing = "unix:path=" + folder.file("no-such-socket");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", missing.c_str(), 1);
  LogCapture log;
  auto& center = *services().distributedNotificationCenter;
  const Dictionary payload{{"gid", Value(std::int64_t{20})}};
  center.post("first", &payload, NotificationReach::allSessions);
  center.post("second", nullptr, NotificationReach::allSessions);
  center.post("third", &payload, NotificationReach::currentSession);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(
      log.lines()[0].rfind("### Error:distributed notifications are dropped: the system bus cannot be reached (", 0),
      0u)
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find(" File:BusNotificationCenter Line:"), std::string::npos) << log.lines()[0];
}

TEST(DistributedNotificationTest, ABusThatNeverAnswersDoesNotHoldThePosterForever) {
  // A socket that listens but is never served: the connection is made, the daemon's greeting
  // never comes. The post must give up on its own (ctest's timeout would catch a hang).
  TempDir folder;
  const std::string socketPath = folder.file("silent");
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  const std::string silent = "unix:path=" + socketPath;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", silent.c_str(), 1);
  LogCapture log;
  services().distributedNotificationCenter->post("unheard", nullptr, NotificationReach::allSessions);
  services().distributedNotificationCenter->post("unheard", nullptr, NotificationReach::allSessions);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("the system bus cannot be reached (Connection timed out)"), std::string::npos)
      << log.lines()[0];

  // After a time-out the bus is skipped for a while, even once a working one is there: only the
  // post of a fresh centre, made after the skipped one, arrives.
  PrivateBus bus;
  auto seen = bus.systemListener();
  services().distributedNotificationCenter->post("skipped", nullptr, NotificationReach::allSessions);
  platform::native::BusNotificationCenter fresh;
  fresh.post("from a fresh centre", nullptr, NotificationReach::allSessions);
  const auto posts = seen.waitFor(1);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].name, "from a fresh centre");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(DistributedNotificationTest, ABusThatWasMissingIsTriedAgainAtTheNextPost) {
  TempDir folder;
  const std::string missing = "unix:path=" + folder.file("no-such-socket");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", missing.c_str(), 1);
  LogCapture log;
  auto& center = *services().distributedNotificationCenter;
  center.post("dropped", nullptr, NotificationReach::allSessions);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(
      log.lines()[0].rfind("### Error:distributed notifications are dropped: the system bus cannot be reached (", 0),
      0u)
      << log.lines()[0];

  // The bus comes up (a daemon restart, say): the next post goes out, and nothing more is logged.
  PrivateBus bus;
  auto seen = bus.systemListener();
  center.post("delivered", nullptr, NotificationReach::allSessions);
  const auto posts = seen.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].name, "delivered");
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(DistributedNotificationTest, APayloadTheWireCannotCarryIsRefusedAndLogged) {
  PrivateBus bus;
  auto seen = bus.systemListener();
  LogCapture log;
  auto& center = *services().distributedNotificationCenter;
  const Dictionary notText{{"name", Value(std::string("caf\xe9"))}};  // Latin-1, not UTF-8
  const Dictionary fine{{"ok", Value(true)}};
  center.post("refused", &notText, NotificationReach::allSessions);
  center.post("accepted", &fine, NotificationReach::allSessions);
  // Order is kept: had the refused one gone out, it would be the first to arrive.
  const auto posts = seen.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  expectPost(posts[0], "accepted", fine);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("### Error:a distributed notification was not posted", 0), 0u) << log.lines()[0];
}

// Records the interface of every signal named Posted, whatever its interface.
struct AnyPosted {
  BusPtr bus;
  BusSlotPtr slot;
  std::vector<std::string> interfaces;
};

int recordAny(sd_bus_message* message, void* userdata, sd_bus_error*) {
  static_cast<AnyPosted*>(userdata)->interfaces.emplace_back(sd_bus_message_get_interface(message));
  return 0;
}

// The steps of an unprivileged client, as a bit mask of failures (0: all as expected).
int unprivilegedClient(const std::string& rootListener) {
  if (!dropToNobody()) return 1;
  int failures = 0;
  auto own = NotificationListener::forReach(NotificationReach::allSessions);
  if (!own.isListening()) failures |= 2;
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return failures | 4;
  BusPtr bus(raw);
  // Another interface's signal first: the default policy must keep it from everyone.
  if (sd_bus_emit_signal(raw, "/com/corvel/DistributedNotificationCenter", "com.example.Other", "Posted", "sa{sv}",
                         "other", 0) < 0 ||
      sd_bus_flush(raw) < 0) {
    failures |= 8;
  }
  const Dictionary payload{{"uid", Value(std::int64_t{kNobody})}};
  platform::native::BusNotificationCenter center;
  center.post("nobody.posted", &payload, NotificationReach::allSessions);
  // Its own broadcast comes back to it: receiving is granted too.
  if (!own.waitFor(1, std::chrono::seconds(5)) || own.posts()[0].name != "nobody.posted") failures |= 16;
  // A method call, even on the notification interface, is still refused by the daemon.
  platform::native::BusError error;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(raw, rootListener.c_str(), "/com/corvel/DistributedNotificationCenter",
                                   "com.corvel.DistributedNotificationCenter", "Posted", &error.error, &reply, "sa{sv}",
                                   "call", 0);
  BusMessagePtr keep(reply);
  if (r >= 0 || !sd_bus_error_has_name(&error.error, SD_BUS_ERROR_ACCESS_DENIED)) failures |= 32;
  return failures;
}

TEST(DistributedNotificationTest, ThePolicyLetsAnUnprivilegedClientSendAndReceiveAndNothingElse) {
  PrivateBus bus;
  auto seen = bus.systemListener();
  AnyPosted any;
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_open_system(&raw), 0);
  any.bus.reset(raw);
  sd_bus_slot* slot = nullptr;
  ASSERT_GE(sd_bus_add_match(raw, &slot, "type='signal',member='Posted'", recordAny, &any), 0);
  any.slot.reset(slot);

  const std::string listenerName = seen.uniqueName();
  PeerProcess child([&] { return unprivilegedClient(listenerName); });
  EXPECT_EQ(child.wait(), 0) << "failure mask; 1: could not drop privileges";

  const auto posts = seen.waitFor(1);
  ASSERT_EQ(posts.size(), 1u);
  expectPost(posts[0], "nobody.posted", Dictionary{{"uid", Value(std::int64_t{kNobody})}});
  // The signal of the other interface was sent first; it would have arrived first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (any.interfaces.empty() && std::chrono::steady_clock::now() < deadline) {
    if (sd_bus_process(raw, nullptr) < 0 || sd_bus_wait(raw, 100000) < 0) break;
  }
  EXPECT_EQ(any.interfaces, std::vector<std::string>{"com.corvel.DistributedNotificationCenter"});
}

}  // namespace
}  // namespace ostrel::test
