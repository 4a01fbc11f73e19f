// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/RunLoop.h"

namespace ostrel::platform::native {

// The thread-default GLib main context; nested waits iterate a private context of their own.
class GLibRunLoop final : public RunLoop {
 public:
  bool runOnce(bool mayBlock) override;
  bool runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override;
  WaitResult serveAlone(NestedWaitSource& source, const NestedWait& wait) override;
};

}  // namespace ostrel::platform::native
