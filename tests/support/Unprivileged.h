// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Running test code as an unprivileged user. The suite runs as root, which the directory rules
// and file permissions let through, so a test of what an ordinary process meets gives its files
// to "nobody" and drops to it in a child process.

#include <sys/types.h>

#include <functional>
#include <string>

namespace ostrel::test {

// The user and group ID of "nobody".
inline constexpr uid_t kNobody = 65534;

// Gives `root` and everything below it (links themselves, not their targets) to "nobody".
// Returns false at the first file that cannot be given.
[[nodiscard]] bool giveToNobody(const std::string& root);

// Drops the calling process to "nobody": no supplementary groups, then its group, then its user.
// Returns whether the process now runs as "nobody". For a child process: there is no way back.
[[nodiscard]] bool dropToNobody();

// What runUnprivileged saw of its child.
struct UnprivilegedRun {
  // The child ran the body without root's rights; false when it could not give them up (the body
  // did not run then).
  bool dropped = false;
  // The child sent its whole report and exited normally.
  bool exited = false;
  // What the body returned.
  std::string report;

  // The report, followed by a line for a child that could not drop privileges or did not exit
  // cleanly: empty exactly when the body ran and reported nothing.
  [[nodiscard]] std::string problems() const;
};

// Runs `body` in a forked child without root's rights: a root caller's child drops to "nobody"
// first, another caller's child keeps its (already unprivileged) user. The child shares the
// caller's descriptors and memory as fork leaves them and ends with _exit, running no destructor;
// an exception from `body` counts as an unclean exit. Returns once the child has ended.
UnprivilegedRun runUnprivileged(const std::function<std::string()>& body);

}  // namespace ostrel::test
