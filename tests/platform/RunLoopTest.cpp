// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/RunLoop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/Services.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/ScriptedObject.h"

namespace ostrel::platform {
namespace {

using std::chrono::steady_clock;

std::chrono::steady_clock::time_point safetyDeadline() {
  return steady_clock::now() + std::chrono::seconds(60);
}

// Counts how often the thread-default context ran it; removed with the object.
class IdleCounter {
 public:
  IdleCounter() {
    id_ = g_idle_add(
        [](gpointer count) -> gboolean {
          ++*static_cast<int*>(count);
          return G_SOURCE_CONTINUE;
        },
        &count_);
  }
  ~IdleCounter() { g_source_remove(id_); }
  IdleCounter(const IdleCounter&) = delete;
  IdleCounter& operator=(const IdleCounter&) = delete;
  [[nodiscard]] int count() const { return count_; }

 private:
  guint id_ = 0;
  int count_ = 0;
};

TEST(RunLoopTest, RunOnceAndRunUntilServeTheThreadDefaultContext) {
  RunLoop& loop = *services().runLoop;
  {
    IdleCounter idle;
    EXPECT_TRUE(loop.runOnce(false));
    EXPECT_EQ(idle.count(), 1);
    EXPECT_TRUE(loop.runUntil(safetyDeadline(), [&] { return idle.count() >= 3; }));
    EXPECT_EQ(idle.count(), 3);
  }
  // With nothing that ends it, the run ends at its deadline.
  EXPECT_FALSE(loop.runUntil(steady_clock::now() + std::chrono::milliseconds(5), [] { return false; }));
}

class NestedWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::answerIncrement(root_, 1);
    root_.handlers["note"] = [this](const auto&, MessageReader&, MessageWriter*) { ++notes_; };
    other_.handlers["note"] = [this](const auto&, MessageReader&, MessageWriter*) { ++otherNotes_; };
    connection_ = services().distributedObjects->registerConnection("waited", root_, Access::Private);
    otherConnection_ = services().distributedObjects->registerConnection("other", other_, Access::Private);
    ASSERT_TRUE(connection_ && otherConnection_);
  }

  test::SandboxRoot sandbox_;
  test::ScriptedObject root_;
  test::ScriptedObject other_;
  int notes_ = 0;
  int otherNotes_ = 0;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Connection> otherConnection_;
};

TEST_F(NestedWaitTest, ServesOnlyItsConnectionWhileTheThreadsOtherSourcesWait) {
  int otherCalls = 0;
  other_.handlers["increment"] = [&](const auto&, MessageReader& in, MessageWriter* out) {
    std::int32_t x = 0;
    if (in.readInt32(&x) && out) out->writeInt32(x + 10);
    ++otherCalls;
  };
  test::PeerProcess peer([] {
    const Proxy other = services().distributedObjects->lookUpRootProxy("other");
    if (test::increment(other, 0) != 10) return 1;
    const Proxy waited = services().distributedObjects->lookUpRootProxy("waited");
    if (test::increment(waited, 1) != 2) return 2;
    // The parent is in its nested wait now: this note reaches the other connection before the
    // one that ends the wait reaches the waited connection.
    if (!test::note(other, "early") || !test::note(waited, "hello")) return 3;
    return test::increment(other, 1) == 11 ? 0 : 4;
  });
  // Let the peer reach the other connection first, through the thread's own loop.
  ASSERT_TRUE(services().runLoop->runUntil(safetyDeadline(), [&] { return otherCalls == 1; }));
  IdleCounter idle;
  const WaitResult result =
      services().runLoop->serveAlone(*connection_, {.done = [&] { return notes_ == 1; }, .deadline = safetyDeadline()});
  EXPECT_EQ(result, WaitResult::Done);
  EXPECT_EQ(idle.count(), 0) << "another source of the thread ran during the wait";
  EXPECT_EQ(otherNotes_, 0) << "another connection was served during the wait";
  // After the wait, the thread's loop serves everything again.
  EXPECT_TRUE(test::runUntilEnded(peer.pidfd(), safetyDeadline()));
  EXPECT_EQ(peer.wait(), 0);
  EXPECT_EQ(otherNotes_, 1);
  // Idle sources run only when nothing else is pending, so the peer may have ended before one ran.
  EXPECT_TRUE(services().runLoop->runUntil(safetyDeadline(), [&] { return idle.count() > 0; }));
  EXPECT_GT(idle.count(), 0);
}

TEST_F(NestedWaitTest, EndsWhenTheWatchedChildExits) {
  const auto child = services().processLauncher->launch({.executable = "/bin/true"});
  ASSERT_TRUE(child);
  IdleCounter idle;
  EXPECT_EQ(services().runLoop->serveAlone(*connection_, {.pidfd = child->pidfd(), .deadline = safetyDeadline()}),
            WaitResult::ChildExited);
  EXPECT_EQ(idle.count(), 0);
  EXPECT_TRUE(child->wait().success());
}

TEST_F(NestedWaitTest, EndsAtItsTimerOrAtOnceWhenAlreadyDone) {
  EXPECT_EQ(services().runLoop->serveAlone(*connection_, {.deadline = steady_clock::now()}), WaitResult::TimedOut);
  EXPECT_EQ(services().runLoop->serveAlone(*connection_, {.done = [] { return true; }}), WaitResult::Done);
}

}  // namespace
}  // namespace ostrel::platform
