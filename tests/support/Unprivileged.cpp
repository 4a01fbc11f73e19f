// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ostrel/core/FileDescriptor.h"

namespace ostrel::test {

// Gives a file tree to "nobody" and runs a function as an unprivileged user in a forked child. The
// function's text returns through a pipe, while the exit status tells a failed drop from a failed
// run; the parent reads the pipe to its end before it reaps the child.
bool giveToNobody(const std::string& root) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) return false;
  }
  return !error && ::chown(root.c_str(), kNobody, kNobody) == 0;
}

bool dropToNobody() {
  // The user ID goes last: after setuid() the process would lack the right to change its groups.
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0 && ::geteuid() == kNobody;
}

std::string UnprivilegedRun::problems() const {
  if (!dropped) return report + "could not drop privileges\n";
  return exited ? report : report + "child did not exit cleanly\n";
}

namespace {

// The child's exit statuses; a report is sent only after the drop succeeded.
constexpr int kRan = 0;
constexpr int kNotDropped = 77;
constexpr int kFailed = 1;

bool writeAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  // A pipe may accept only part of the text, so each pass continues from the first unsent byte.
  while (sent < text.size()) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

UnprivilegedRun runUnprivileged(const std::function<std::string()>& body) {
  UnprivilegedRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  const pid_t child = ::fork();
  if (child < 0) return run;
  if (child == 0) {
    readEnd.reset();
    if (::geteuid() == 0 && !dropToNobody()) ::_exit(kNotDropped);
    int status = kFailed;
    try {
      status = writeAll(writeEnd.get(), body()) ? kRan : kFailed;
    } catch (...) {
      // The exception must stop here, or it would unwind into the caller's code inside the forked
      // copy.
      status = kFailed;
    }
    ::_exit(status);
  }
  // While the parent held its own write end, the read loop would never see the end of the pipe.
  writeEnd.reset();
  char chunk[512];
  for (;;) {
    const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.report.append(chunk, static_cast<std::size_t>(got));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  const bool exitedNormally = WIFEXITED(status);
  // Only status 77 means the drop failed. A child killed by a signal counts as dropped but not
  // exited, so problems() reports an unclean exit.
  run.dropped = !exitedNormally || WEXITSTATUS(status) != kNotDropped;
  run.exited = exitedNormally && WEXITSTATUS(status) == kRan;
  return run;
}

}  // namespace ostrel::test
