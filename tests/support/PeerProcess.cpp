// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/PeerProcess.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <cerrno>
#include <fstream>

namespace ostrel::test {

namespace {
// Forks a child that runs the body and exits with its result, while the parent keeps its pid, a
// pidfd and the read end of a pipe. The child writes one byte through descriptor 3 when ready;
// waitReady() reads that byte or end of file, and wait() reaps the child and keeps the status.
constexpr int kReadyDescriptor = 3;
}  // namespace

PeerProcess::PeerProcess(const std::function<int()>& body) {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  FileDescriptor readEnd(fds[0]), writeEnd(fds[1]);
  pid_ = fork();
  if (pid_ == 0) {
    // Inherited copies of the parent's sockets would keep its connections open after it closes
    // them, and the parent's default context is not ours to iterate.
    dup2(writeEnd.get(), kReadyDescriptor);
    close_range(kReadyDescriptor + 1, ~0U, 0);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    _exit(code);
  }
  if (pid_ > 0) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  // The parent's write end closes when the constructor returns. If it stayed open, waitReady()
  // would block forever on a child that died without signalling.
  ready_ = std::move(readEnd);
}

void PeerProcess::signalReady() {
  const char byte = 1;
  if (::write(kReadyDescriptor, &byte, 1) != 1) _exit(102);
}

bool PeerProcess::waitReady() {
  char byte = 0;
  ssize_t n;
  do {
    n = ::read(ready_.get(), &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

PeerProcess::~PeerProcess() {
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

int PeerProcess::wait() {
  if (status_ >= 0 || pid_ <= 0) return status_;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return status_ = 127;
  }
  // Exit code 3 gives 3, and SIGKILL (9) gives 137. A stored status stops later calls from waiting
  // on a reaped pid.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

pid_t pidOfPidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string key;
  while (info >> key) {
    if (key == "Pid:") {
      pid_t pid = -1;
      info >> pid;
      return pid;
    }
  }
  return -1;
}

}  // namespace ostrel::test
