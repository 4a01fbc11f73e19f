// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/StalledWriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>

namespace ostrel::test {

namespace {

// Forks a child that limits its own file size and then runs the writer; crossing the limit raises
// SIGXFSZ, whose handler stops the child, while the constructor waits until it has stopped or
// ended.
constexpr rlim_t kFileSizeLimit = 16;

void stopHere(int) {
  ::raise(SIGSTOP);
}

}  // namespace

StalledWriter::StalledWriter(const std::function<void()>& write, const std::function<void()>& prepare)
    : process_([&] {
        if (prepare) prepare();
        struct sigaction action {};
        action.sa_handler = stopHere;
        ::sigaction(SIGXFSZ, &action, nullptr);
        // With 10 bytes written, a 20-byte write stores only 6; the next write raises the signal.
        const struct rlimit limit { kFileSizeLimit, kFileSizeLimit };
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        write();
        return 0;
      }) {
  if (process_.pid() <= 0) return;
  // WNOWAIT: a child that ended instead is left for PeerProcess to reap, so its pid stays ours.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(process_.pid()), &info, WSTOPPED | WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
  stopped_ = info.si_code == CLD_STOPPED;
}

void StalledWriter::kill() {
  // SIGKILL ends even a stopped process, so the wait cannot hang on it.
  if (process_.pid() > 0) ::kill(process_.pid(), SIGKILL);
  (void)process_.wait();
}

}  // namespace ostrel::test
