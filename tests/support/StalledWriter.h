// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A writer stopped in the middle of writing a file, in a process of its own: `write` runs in a
// forked child whose file-size limit is a few bytes, and the first write past it stops the child
// (SIGXFSZ, handled by stopping) with every descriptor it had still open. The parent finds it
// stopped, as a writer that is still at work; kill() then ends it as a crash would.

#include <functional>

#include "tests/support/PeerProcess.h"

namespace ostrel::test {

class StalledWriter {
 public:
  // `prepare` runs in the child before the limit is set; `write` after it.
  explicit StalledWriter(const std::function<void()>& write, const std::function<void()>& prepare = {});

  // Whether the child stopped inside `write` (false: it ended without writing past the limit).
  [[nodiscard]] bool stopped() const { return stopped_; }
  // Kills the child and reaps it: once this returns, its descriptors and their locks are gone.
  void kill();

 private:
  PeerProcess process_;
  bool stopped_ = false;
};

}  // namespace ostrel::test
