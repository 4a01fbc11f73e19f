// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The calling thread's event loop: its thread-default GLib main context. Front-ends run a GLib
// main loop of their own; the library runs the context itself only for its own waits, and serves
// one connection alone in a private context for the nested wait.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "ostrel/core/Export.h"

// GLib's own declaration, repeated so that this header does not pull in GLib.
typedef struct _GMainContext GMainContext;

namespace ostrel::platform {

// The event sources of something that can be served alone during a nested wait (a registered
// connection with its accepted peers).
class OSTREL_EXPORT NestedWaitSource {
 public:
  virtual ~NestedWaitSource() = default;
  // Adds the object's sources, and those of anything it accepts while attached, to `context`
  // in addition to the thread-default context. Destroying the result removes them again.
  // Returns nullptr when the object has nothing left to serve.
  [[nodiscard]] virtual std::shared_ptr<void> attachTo(GMainContext* context) = 0;
};

// What ends a nested wait, besides `done`.
struct NestedWait {
  // Checked before the wait starts and after every event; the wait ends once it returns true.
  // Empty: only the child or the deadline ends the wait.
  std::function<bool()> done;
  // A process descriptor (pidfd) whose process ending ends the wait; -1 for none. Not owned.
  int pidfd = -1;
  // The one timer of the wait; none waits without a deadline.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class WaitResult {
  Done,         // `done` returned true
  ChildExited,  // the watched process ended
  TimedOut,     // the deadline passed
  Failed,       // nothing could be attached or the context could not be run
};

class OSTREL_EXPORT RunLoop {
 public:
  virtual ~RunLoop() = default;
  // Runs one iteration of the thread-default main context, blocking for an event when
  // `mayBlock`. Returns whether any source was dispatched.
  virtual bool runOnce(bool mayBlock) = 0;
  // Runs the thread-default main context until `done` returns true (checked before and after
  // every iteration) or the deadline passes. Returns true when `done` ended the run.
  virtual bool runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) = 0;
  // The nested wait: serves `source` alone in a private context, with the wait's pidfd and its
  // timer, until one of them ends the wait. No other source of the thread runs meanwhile.
  virtual WaitResult serveAlone(NestedWaitSource& source, const NestedWait& wait) = 0;
};

// Forwards every call to another implementation, for wrappers in tests.
class OSTREL_EXPORT RunLoopWrapper : public RunLoop {
 public:
  explicit RunLoopWrapper(RunLoop& target) : target_(target) {}
  bool runOnce(bool mayBlock) override { return target_.runOnce(mayBlock); }
  bool runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override {
    return target_.runUntil(deadline, done);
  }
  WaitResult serveAlone(NestedWaitSource& source, const NestedWait& wait) override {
    return target_.serveAlone(source, wait);
  }

 private:
  RunLoop& target_;
};

}  // namespace ostrel::platform
