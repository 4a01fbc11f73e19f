// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/GLibRunLoop.h"

#include <algorithm>

#include "ostrel/platform/linux/GLibHandles.h"
#include "ostrel/platform/linux/lazy/LazyGLib.h"

namespace ostrel::platform::native {
namespace {

// Fires once: G_SOURCE_REMOVE takes the source off its context, and the flag stays set for the
// waiting loop to read after the iteration.
gboolean setFlag(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Descriptor sources call back with the descriptor and its condition first, hence this second
// signature for the same work.
gboolean setFlagOnFd(gint, GIOCondition, gpointer flag) {
  return setFlag(flag);
}

// A timer source for an absolute deadline. GLib timers count whole milliseconds from now, so the
// remainder is rounded up: the flag is never set before the deadline.
SourcePtr deadlineSource(std::chrono::steady_clock::time_point deadline, bool* fired) {
  // With 1.2 ms left the timer gets 2 ms. A deadline already past gives a negative count, which
  // the clamp turns into 0, so the timer fires on the next iteration; the upper bound keeps the
  // count within guint.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, G_MAXUINT);
  SourcePtr source(lazy::g_timeout_source_new(static_cast<guint>(ms)));
  lazy::g_source_set_callback(source.get(), setFlag, fired, nullptr);
  return source;
}

}  // namespace

// True when some source was dispatched; with `mayBlock` false and nothing ready it returns false
// at once.
bool GLibRunLoop::runOnce(bool mayBlock) {
  const MainContextPtr context = threadDefaultContext();
  return lazy::g_main_context_iteration(context.get(), mayBlock) != FALSE;
}

// `done` is asked before the deadline is looked at, so it is asked at least once, and a condition
// met in the same iteration as the expiry counts as success. `expired` is declared before the
// timer that points to it and so outlives it.
bool GLibRunLoop::runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) {
  const MainContextPtr context = threadDefaultContext();
  bool expired = false;
  SourcePtr timer = deadlineSource(deadline, &expired);
  lazy::g_source_attach(timer.get(), context.get());
  for (;;) {
    if (done && done()) return true;
    if (expired) return false;
    lazy::g_main_context_iteration(context.get(), TRUE);
  }
}

// Several events may arrive in one iteration; the order of the tests in the loop then decides:
// Done before ChildExited before TimedOut.
WaitResult GLibRunLoop::serveAlone(NestedWaitSource& source, const NestedWait& wait) {
  const MainContextPtr context(lazy::g_main_context_new());
  // The private context is iterated only here, so nothing else of the thread runs meanwhile.
  if (!lazy::g_main_context_acquire(context.get())) return WaitResult::Failed;
  // Declared after the context and before the sources, so that on every return the sources are
  // destroyed first, then the context is released, and last its reference dropped.
  struct Release {
    GMainContext* context;
    ~Release() { lazy::g_main_context_release(context); }
  } release{context.get()};

  const std::shared_ptr<void> attachment = source.attachTo(context.get());
  if (!attachment) return WaitResult::Failed;

  bool childExited = false;
  SourcePtr child;
  // A negative pidfd means there is no child to watch. A pidfd becomes readable when its process
  // ends.
  if (wait.pidfd >= 0) {
    child.reset(lazy::g_unix_fd_source_new(wait.pidfd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)));
    // GLib declares one callback type for all sources, but a descriptor source calls it with three
    // arguments. The step through void (*)() makes the cast between unlike function types
    // explicit.
    lazy::g_source_set_callback(child.get(), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(setFlagOnFd)),
                                &childExited, nullptr);
    lazy::g_source_attach(child.get(), context.get());
  }
  bool expired = false;
  SourcePtr timer;
  if (wait.deadline) {
    timer = deadlineSource(*wait.deadline, &expired);
    lazy::g_source_attach(timer.get(), context.get());
  }
  for (;;) {
    if (wait.done && wait.done()) return WaitResult::Done;
    if (childExited) return WaitResult::ChildExited;
    if (expired) return WaitResult::TimedOut;
    lazy::g_main_context_iteration(context.get(), TRUE);
  }
}

}  // namespace ostrel::platform::native
