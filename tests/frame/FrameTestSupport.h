// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Helpers of the frame tests: authorizations for the seeded machine, stand-in resource folders
// (a missing tool, a tool that exits, a tool that never calls back), a recorder of the liaison's
// notifications, the liaison fixture, and counting wrappers of the launcher and the run loop. The real `writeconfig`
// of the build tree is used wherever the tool itself matters.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/NotificationCenter.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "tests/support/ScriptedObject.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {

// An authorization of the seeded administrator, made from her password; nullptr on failure.
inline std::shared_ptr<platform::Authorization> adminAuthorization() {
  const platform::SecretBytes password(SeededMachine::kAdminPassword);
  std::shared_ptr<platform::Authorization> authorization;
  const auto status = platform::services().authorization->createAuthorization(
      SeededMachine::kAdminName, &password, {"system.preferences"}, platform::kAuthorizationFlagDefaults,
      &authorization);
  EXPECT_EQ(status, platform::errAuthorizationSuccess);
  return authorization;
}

// An authorization the tool refuses: made with the administrator's password, which is changed
// afterwards, so the tool's own check of it fails.
inline std::shared_ptr<platform::Authorization> staleAuthorization() {
  auto authorization = adminAuthorization();
  EXPECT_TRUE(DSNode::openDefaultLocalNode()->setPasswordAsRoot_forUser("changed-since", SeededMachine::kAdminName));
  return authorization;
}

// Points OSTREL_RESOURCE_DIR at a folder of the test's own for its lifetime. The folder's
// "writeconfig" is a shell script with the given body, or absent when the body is nullopt.
class StandInTool {
 public:
  explicit StandInTool(const std::optional<std::string>& scriptBody) {
    if (const char* previous = std::getenv("OSTREL_RESOURCE_DIR")) previous_ = previous;
    if (scriptBody) {
      const std::string path = dir_.write("writeconfig", "#!/bin/sh\n" + *scriptBody + "\n");
      EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    ::setenv("OSTREL_RESOURCE_DIR", dir_.path().c_str(), 1);
  }
  ~StandInTool() {
    if (previous_) {
      ::setenv("OSTREL_RESOURCE_DIR", previous_->c_str(), 1);
    } else {
      ::unsetenv("OSTREL_RESOURCE_DIR");
    }
  }
  StandInTool(const StandInTool&) = delete;
  StandInTool& operator=(const StandInTool&) = delete;
  [[nodiscard]] std::string executable() const { return dir_.file("writeconfig"); }

 private:
  TempDir dir_;
  std::optional<std::string> previous_;
};

// Counts the liaison's started and quit notifications.
class ToolNotifications {
 public:
  explicit ToolNotifications(const frame::ToolLiaison& liaison)
      : started_(std::string(frame::kWriteconfigStartedNotification), &liaison,
                 [this](const platform::Notification&) { ++started; }),
        quit_(std::string(frame::kWriteconfigQuitNotification), &liaison,
              [this](const platform::Notification&) { ++quit; }) {}
  int started = 0;
  int quit = 0;

 private:
  platform::ScopedObserver started_;
  platform::ScopedObserver quit_;
};

// A seeded machine and the shared liaison, with the real writeconfig of the build tree and its
// started and quit notifications counted: the state the liaison's tests and those of what drives
// it start from.
class LiaisonFixture : public ::testing::Test {
 protected:
  SeededMachine machine_;
  std::shared_ptr<frame::ToolLiaison> liaison_ = frame::ToolLiaison::sharedToolLiaison();
  ToolNotifications notes_{*liaison_};
};

// Counts the processes launched through the registry.
class CountingLauncher : public platform::ProcessLauncherWrapper {
 public:
  CountingLauncher()
      : ProcessLauncherWrapper(*platform::services().processLauncher),
        scope_(&platform::Services::processLauncher, this) {}
  std::unique_ptr<platform::ChildProcess> launch(const platform::LaunchOptions& options) override {
    ++launches;
    return ProcessLauncherWrapper::launch(options);
  }
  int launches = 0;

 private:
  platform::ScopedService<platform::ProcessLauncher> scope_;
};

// Counts the waits run through the registry's run loop and how each ended.
class CountingRunLoop : public platform::RunLoopWrapper {
 public:
  CountingRunLoop() : RunLoopWrapper(*platform::services().runLoop), scope_(&platform::Services::runLoop, this) {}
  bool runUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& done) override {
    ++runUntilCalls;
    lastRunUntilEndedByDone = RunLoopWrapper::runUntil(deadline, [&] {
      const bool finished = done();
      if (afterEvent && *afterEvent) ++checksAfterEvent;
      return finished;
    });
    return lastRunUntilEndedByDone;
  }
  platform::WaitResult serveAlone(platform::NestedWaitSource& source, const platform::NestedWait& wait) override {
    ++serveAloneCalls;
    return RunLoopWrapper::serveAlone(source, wait);
  }
  int runUntilCalls = 0;
  int serveAloneCalls = 0;
  bool lastRunUntilEndedByDone = false;
  // When set: the checks of `done` made once *afterEvent has become true.
  const bool* afterEvent = nullptr;
  int checksAfterEvent = 0;

 private:
  platform::ScopedService<platform::RunLoop> scope_;
};

// A process descriptor for a pid (for watching a launched tool end); invalid when it is gone.
inline FileDescriptor pidfdOf(pid_t pid) {
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Serves the thread's loop until the process behind the descriptor has ended (a test that meets
// the 60 s safety net has already failed).
inline bool endsSoon(const FileDescriptor& pidfd) {
  return pidfd && runUntilEnded(pidfd.get(), std::chrono::steady_clock::now() + std::chrono::seconds(60));
}

}  // namespace ostrel::test
