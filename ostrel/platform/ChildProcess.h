// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Child processes: launch an executable with arguments and pipes, wait for it, read its status
// and output. Every descriptor the library opens is close-on-exec, so a child inherits only the
// pipes it is given.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel::platform {

// How a process ended.
struct ExitStatus {
  bool exited = false;  // ended by exit(); `code` holds its status
  int code = -1;
  int signal = 0;  // the terminating signal when it did not exit
  [[nodiscard]] bool success() const noexcept { return exited && code == 0; }
};

struct LaunchOptions {
  std::string executable;              // an absolute path; no search of PATH
  std::vector<std::string> arguments;  // after argv[0], which is the executable's path
  bool standardInputPipe = false;      // otherwise the child reads /dev/null
  bool captureOutput = false;          // standard output (and error) into a pipe; else inherited
  // The child's environment; none inherits the caller's.
  std::optional<std::vector<std::string>> environment;
};

// A launched process. Destroying the handle neither waits for nor stops the process; it reaps
// it only when it has already ended.
class OSTREL_EXPORT ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  [[nodiscard]] virtual pid_t pid() const = 0;
  // A process descriptor (pidfd) for the child, readable once it has ended; owned by the handle.
  [[nodiscard]] virtual int pidfd() const = 0;
  // Writes to the standard-input pipe; false when there is none, it is closed, or the child
  // stopped reading.
  virtual bool writeInput(std::string_view bytes) = 0;
  // Closes the standard-input pipe, so the child sees the end of its input.
  virtual void closeInput() = 0;
  // Whether the process has ended (without blocking); a process that has ended is reaped.
  [[nodiscard]] virtual bool hasExited() = 0;
  // Waits for the end of the process, reading the captured output meanwhile so that a chatty
  // child cannot block on a full pipe. Later calls return the same status.
  virtual ExitStatus wait() = 0;
  // The captured output read so far (complete after `wait`); empty when not captured.
  [[nodiscard]] virtual const std::string& output() const = 0;
  // Sends `signal` to the process unless it has already been reaped; false when it could not.
  virtual bool sendSignal(int signal) = 0;
};

class OSTREL_EXPORT ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts the executable. Returns nullptr, with a log line, when it cannot be started (missing,
  // not executable, no resources).
  [[nodiscard]] virtual std::unique_ptr<ChildProcess> launch(const LaunchOptions& options) = 0;
};

class OSTREL_EXPORT ProcessLauncherWrapper : public ProcessLauncher {
 public:
  explicit ProcessLauncherWrapper(ProcessLauncher& target) : target_(target) {}
  std::unique_ptr<ChildProcess> launch(const LaunchOptions& options) override { return target_.launch(options); }

 private:
  ProcessLauncher& target_;
};

}  // namespace ostrel::platform
