// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "ostrel/platform/ChildProcess.h"

namespace ostrel::platform::native {

// posix_spawn with close-on-exec pipes, and a pidfd opened for every child.
class SpawnProcessLauncher final : public ProcessLauncher {
 public:
  std::unique_ptr<ChildProcess> launch(const LaunchOptions& options) override;
};

}  // namespace ostrel::platform::native
