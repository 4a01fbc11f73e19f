// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A peer in a process of its own: `body` runs in a forked child with a fresh thread-default main
// context and no descriptors of the parent beyond the standard three; its result is the child's
// exit status. A real process, so peer credentials, pidfds and dropped connections are real.

#include <sys/types.h>

#include <functional>
#include <string>

#include "ostrel/core/FileDescriptor.h"

namespace ostrel::test {

class PeerProcess {
 public:
  explicit PeerProcess(const std::function<int()>& body);
  ~PeerProcess();  // kills and reaps a child still running
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int pidfd() const { return pidfd_.get(); }
  // Waits for the child: its exit code, or 128 + the signal that ended it.
  int wait();
  // In the child: tells the parent it is ready (for instance, that it has registered a name).
  static void signalReady();
  // In the parent: waits until the child has signalled or ended; returns whether it signalled.
  bool waitReady();

 private:
  pid_t pid_ = -1;
  FileDescriptor pidfd_;
  FileDescriptor ready_;
  int status_ = -1;
};

// The pid a pidfd refers to (from /proc/self/fdinfo), or -1.
[[nodiscard]] pid_t pidOfPidfd(int pidfd);

}  // namespace ostrel::test
