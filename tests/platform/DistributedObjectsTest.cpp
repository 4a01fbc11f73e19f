// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/DistributedObjects.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/GLibHandles.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/ScriptedObject.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::platform {
namespace {

using native::MainContextPtr;
using test::PeerProcess;
using test::ScriptedObject;

// A safety net only: a test that reaches it has already failed.
std::chrono::steady_clock::time_point safetyDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// Serves the thread's default context until the peer has ended, then returns its exit status.
int serveUntilExit(PeerProcess& peer) {
  EXPECT_TRUE(test::runUntilEnded(peer.pidfd(), safetyDeadline()));
  return peer.wait();
}

TEST(DistributedObjectsTest, TwoWayAndOneWayMessagesCarryThePeersCredentials) {
  test::SandboxRoot sandbox;
  ScriptedObject root;
  test::answerIncrement(root, 1);
  std::vector<std::string> notes;
  root.handlers["note"] = [&](const auto&, MessageReader& in, MessageWriter* out) {
    std::string text;
    EXPECT_TRUE(in.readString(&text));
    EXPECT_EQ(out, nullptr) << "a one-way message gets no answer";
    notes.push_back(text);
  };
  PeerCredentials seen;
  root.handlers["whoAmI"] = [&](const IncomingMessage& message, MessageReader&, MessageWriter*) {
    ASSERT_NE(message.peer, nullptr);
    EXPECT_EQ(currentIncomingMessage(), &message);
    seen = *message.peer;
    seen.pidfd = test::pidOfPidfd(message.peer->pidfd);  // the pid it refers to
  };
  const auto connection = services().distributedObjects->registerConnection("two-way", root, Access::Private);
  ASSERT_TRUE(connection);

  PeerProcess peer([] {
    const Proxy proxy = services().distributedObjects->lookUpRootProxy("two-way");
    if (proxy.empty()) return 1;
    if (test::increment(proxy, 41) != 42) return 2;
    if (!test::note(proxy, "first") || !test::note(proxy, "second")) return 3;
    const MessageSpec whoAmI{test::kScriptedInterface, "whoAmI", "", "", false, 0};
    if (!proxy.send(
            whoAmI, [](MessageWriter&) { return true; }, [](MessageReader&) { return true; }))
      return 4;
    // An unknown message is answered with an error: nothing comes back.
    if (proxy.send(
            test::kUnknown, [](MessageWriter&) { return true; }, [](MessageReader&) { return true; })) {
      return 5;
    }
    return 0;
  });
  EXPECT_EQ(serveUntilExit(peer), 0);
  EXPECT_EQ(notes, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen.pid, peer.pid());
  EXPECT_EQ(seen.uid, getuid());
  EXPECT_EQ(seen.gid, getgid());
  EXPECT_EQ(seen.pidfd, peer.pid()) << "the pidfd names the peer";
  EXPECT_EQ(currentIncomingMessage(), nullptr);
}

TEST(DistributedObjectsTest, AHandlerCallsBackIntoAPeerThatIsWaitingForItsAnswer) {
  test::SandboxRoot sandbox;
  ScriptedObject root;
  root.handlers["callBack"] = [](const auto&, MessageReader& in, MessageWriter* out) {
    ObjectReference reference;
    ASSERT_TRUE(in.readReference(&reference));
    // A blocking call from inside the handler; the peer serves it while it waits for us.
    const int answer = test::increment(reference.proxy(), 1);
    out->writeInt32(test::increment(reference.proxy(), answer));
  };
  const auto connection = services().distributedObjects->registerConnection("call-back", root, Access::Private);
  ASSERT_TRUE(connection);

  PeerProcess peer([] {
    const Proxy proxy = services().distributedObjects->lookUpRootProxy("call-back");
    auto callee = std::make_shared<ScriptedObject>();
    test::answerIncrement(*callee, 100);
    std::int32_t result = -1;
    const bool sent = proxy.send(
        test::kCallBack, [&](MessageWriter& out) { return out.writeReference(ObjectReference(callee)); },
        [&](MessageReader& in) { return in.readInt32(&result); });
    return sent && result == 201 ? 0 : 1;
  });
  EXPECT_EQ(serveUntilExit(peer), 0);
}

// A connection with nothing to do must let the loop sleep: were its source to wake the context at
// every prepare, an idle helper would spin. Counted, not timed: the loop waits for a timer and
// must get there in a few iterations, where a spinning one takes thousands.
TEST(DistributedObjectsTest, AnIdleConnectionLetsTheLoopSleep) {
  test::SandboxRoot sandbox;
  ScriptedObject root;
  bool noted = false;
  root.handlers["note"] = [&](const auto&, MessageReader&, MessageWriter*) { noted = true; };
  const auto connection = services().distributedObjects->registerConnection("idle", root, Access::Private);
  ASSERT_TRUE(connection);
  PeerProcess peer([] {
    const Proxy proxy = services().distributedObjects->lookUpRootProxy("idle");
    if (proxy.empty() || !test::note(proxy, "here")) return 1;
    ::pause();  // connected and silent until killed
    return 0;
  });
  ASSERT_TRUE(services().runLoop->runUntil(safetyDeadline(), [&] { return noted; }));
  // Whatever the note left to do is done now.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  bool fired = false;
  const guint timer = g_timeout_add(
      200,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &fired);
  int iterations = 0;
  while (!fired && iterations < 100000) {
    g_main_context_iteration(nullptr, TRUE);
    ++iterations;
  }
  if (!fired) g_source_remove(timer);
  EXPECT_TRUE(fired);
  EXPECT_LT(iterations, 10) << "the loop woke " << iterations << " times with nothing to do";
}

TEST(DistributedObjectsTest, EmptyProxiesAndPeersThatAreGoneSendNothing) {
  test::SandboxRoot sandbox;
  const Proxy empty;
  EXPECT_FALSE(empty.isConnected());
  EXPECT_EQ(empty.peer(), nullptr);
  EXPECT_EQ(test::increment(empty, 1), -1);
  EXPECT_TRUE(services().distributedObjects->lookUpRootProxy("nobody-registered").empty());
  EXPECT_TRUE(services().distributedObjects->lookUpRootProxy("../escape").empty());

  ScriptedObject root;
  Proxy kept;
  root.handlers["callBack"] = [&](const auto&, MessageReader& in, MessageWriter* out) {
    ObjectReference reference;
    ASSERT_TRUE(in.readReference(&reference));
    kept = reference.proxy();
    out->writeInt32(test::increment(kept, 0));
  };
  const auto connection = services().distributedObjects->registerConnection("gone", root, Access::Private);
  ASSERT_TRUE(connection);
  PeerProcess peer([] {
    const Proxy proxy = services().distributedObjects->lookUpRootProxy("gone");
    auto callee = std::make_shared<ScriptedObject>();
    test::answerIncrement(*callee, 5);
    std::int32_t result = -1;
    proxy.send(
        test::kCallBack, [&](MessageWriter& out) { return out.writeReference(ObjectReference(callee)); },
        [&](MessageReader& in) { return in.readInt32(&result); });
    return result == 5 ? 0 : 1;
  });
  EXPECT_EQ(serveUntilExit(peer), 0);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.peer()->pid, peer.pid());
  EXPECT_EQ(test::increment(kept, 1), -1) << "the peer has exited";
  EXPECT_FALSE(kept.isConnected());
}

// What happened in a watched folder, one line per event ("created NAME", "changed NAME").
std::string folderEvents(int watch) {
  std::string events;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t got; (got = read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      events += std::string((event->mask & IN_CREATE) ? "created " : "changed ") + event->name + "\n";
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return events;
}

TEST(DistributedObjectsTest, SocketsHaveTheModeOfTheirAccessAndNamesAreChecked) {
  test::SandboxRoot sandbox;
  ScriptedObject root;
  struct Case {
    Access access;
    mode_t mode;
  };
  for (const Case& c : {Case{Access::Private, 0600}, Case{Access::MachineService, 0666}}) {
    SCOPED_TRACE(static_cast<int>(c.access));
    const FileDescriptor watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(watch.get(), sandbox.path("/run/ostrel").c_str(), IN_CREATE | IN_ATTRIB), 0);
    auto connection = services().distributedObjects->registerConnection("moded", root, c.access);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->socketPath(), sandbox.path("/run/ostrel/moded"));
    struct stat st {};
    ASSERT_EQ(lstat(connection->socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // Made with that mode: no change of its attributes (a chmod by path) followed its creation.
    EXPECT_EQ(folderEvents(watch.get()), "created moded\n");
    EXPECT_FALSE(services().distributedObjects->registerConnection("moded", root, c.access)) << "the name is taken";
    connection.reset();
    EXPECT_NE(lstat(sandbox.path("/run/ostrel/moded").c_str(), &st), 0) << "the socket goes with the connection";
  }
  for (const char* bad : {"", ".hidden", "a/b", "../up", "white space"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(services().distributedObjects->registerConnection(bad, root, Access::Private));
  }
  // A socket left by a process that died is replaced; a plain file is left alone.
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string stale = sandbox.path("/run/ostrel/stale");
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
  }
  EXPECT_TRUE(services().distributedObjects->registerConnection("stale", root, Access::Private));
  sandbox.write("/run/ostrel/plain", "not a socket");
  EXPECT_FALSE(services().distributedObjects->registerConnection("plain", root, Access::Private));
}

TEST(DistributedObjectsTest, APrivateNameIsClosedToOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  test::SandboxRoot sandbox;
  ASSERT_EQ(chmod(sandbox.root().c_str(), 0755), 0);  // a temporary folder starts closed to others
  ScriptedObject root;
  test::answerIncrement(root, 1);
  const auto privateName = services().distributedObjects->registerConnection("mine", root, Access::Private);
  const auto serviceName = services().distributedObjects->registerConnection("shared", root, Access::MachineService);
  ASSERT_TRUE(privateName && serviceName);
  PeerProcess peer([] {
    if (!test::dropToNobody()) return 9;
    // Both are root's, as asked: only the socket's mode tells them apart.
    if (test::increment(services().distributedObjects->lookUpRootProxy("mine", 0, nullptr), 1) != -1) return 1;
    if (test::increment(services().distributedObjects->lookUpRootProxy("shared", 0, nullptr), 1) != 2) return 2;
    return 0;
  });
  EXPECT_EQ(serveUntilExit(peer), 0);
}

// How many of the sockets the context watches are ready now: what would wake its loop at once.
// (Its own wake-up descriptor and timers are left out.) The context is prepared and polled, but
// nothing is dispatched.
int readySockets(GMainContext* context) {
  if (!g_main_context_acquire(context)) return -1;
  gint priority = 0;
  g_main_context_prepare(context, &priority);
  GPollFD fds[64];
  gint timeout = 0;
  const gint count = std::min(g_main_context_query(context, priority, &timeout, fds, 64), 64);
  g_poll(fds, static_cast<guint>(count), 0);
  g_main_context_release(context);
  int ready = 0;
  for (gint i = 0; i < count; ++i) {
    struct stat st {};
    if (fds[i].revents != 0 && fstat(fds[i].fd, &st) == 0 && S_ISSOCK(st.st_mode)) ++ready;
  }
  return ready;
}

// Out of descriptors, accept fails while the peer stays queued and the socket readable: the
// listener stops watching it for a while instead of waking the loop again at once.
TEST(DistributedObjectsTest, AListenerOutOfDescriptorsBacksOffInsteadOfSpinning) {
  test::SandboxRoot sandbox;
  ScriptedObject root;
  const auto connection = services().distributedObjects->registerConnection("crowded", root, Access::Private);
  ASSERT_TRUE(connection);
  const FileDescriptor peer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, connection->socketPath().c_str());
  ASSERT_EQ(connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const MainContextPtr context(g_main_context_ref_thread_default());
  ASSERT_EQ(readySockets(context.get()), 1) << "the queued peer makes the listener's socket readable";

  // Every descriptor number below the limit is taken: nothing more can be opened.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const bool dispatched = g_main_context_iteration(context.get(), FALSE);
  const int readyAfter = readySockets(context.get());
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(dispatched) << "the listener had its turn";
  EXPECT_EQ(connection->peerCount(), 0u);
  EXPECT_EQ(readyAfter, 0) << "the loop would be woken again at once";

  // Once the back-off is over, the peer that waited is accepted.
  EXPECT_TRUE(services().runLoop->runUntil(safetyDeadline(), [&] { return connection->peerCount() == 1; }));
}

}  // namespace
}  // namespace ostrel::platform
