// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/SpawnProcessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"

extern char** environ;

namespace ostrel::platform::native {
namespace {

// Direct system calls: this C library's <sys/pidfd.h> lacks C linkage for C++.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}
int signalPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A pipe whose ends are close-on-exec and above the standard descriptors, so that the dup2 of
// the spawn never meets a descriptor that already has the target number (a caller that runs with
// standard input closed would otherwise hand the child a pipe end marked close-on-exec).
bool makePipe(FileDescriptor* readEnd, FileDescriptor* writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  FileDescriptor r(fds[0]), w(fds[1]);
  for (FileDescriptor* end : {&r, &w}) {
    if (end->get() <= STDERR_FILENO) {
      FileDescriptor moved(fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!moved) return false;
      *end = std::move(moved);
    }
  }
  *readEnd = std::move(r);
  *writeEnd = std::move(w);
  return true;
}

class SpawnedProcess final : public ChildProcess {
 public:
  SpawnedProcess(pid_t pid, FileDescriptor pidfd, FileDescriptor input, FileDescriptor output)
      : pid_(pid), pidfd_(std::move(pidfd)), input_(std::move(input)), output_(std::move(output)) {}
  ~SpawnedProcess() override {
    // Reap a child that has already ended; one still running is left alone.
    if (!status_) hasExited();
  }

  [[nodiscard]] pid_t pid() const override { return pid_; }
  [[nodiscard]] int pidfd() const override { return pidfd_.get(); }

  bool writeInput(std::string_view bytes) override {
    if (!input_) return false;
    while (!bytes.empty()) {
      // MSG_NOSIGNAL does not apply to pipes; a child that stopped reading must not kill us with
      // SIGPIPE, so the signal is blocked and drained around the write.
      sigset_t pipeSignal, previous;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
      const ssize_t n = ::write(input_.get(), bytes.data(), bytes.size());
      const int error = errno;
      if (n < 0 && error == EPIPE) {
        const timespec zero{};
        sigtimedwait(&pipeSignal, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (n < 0) {
        if (error == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void closeInput() override { input_.reset(); }

  bool hasExited() override {
    if (status_) return true;
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) record(raw);
    return status_.has_value();
  }

  ExitStatus wait() override {
    if (status_) return *status_;
    drainOutput();
    int raw = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &raw, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      record(raw);
    } else {
      status_ = ExitStatus{};  // reaped elsewhere (SIGCHLD ignored): nothing more can be known
    }
    return *status_;
  }

  [[nodiscard]] const std::string& output() const override { return captured_; }

  bool sendSignal(int signal) override {
    if (status_) return false;
    // The pidfd names this child even if its pid were reused.
    return pidfd_ ? signalPidfd(pidfd_.get(), signal) == 0 : ::kill(pid_, signal) == 0;
  }

 private:
  void record(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
      status.exited = true;
      status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status.signal = WTERMSIG(raw);
    }
    status_ = status;
  }

  void drainOutput() {
    if (!output_) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
      if (n > 0) {
        captured_.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // end of output: the child (and anything it left running) closed the pipe
      }
    }
    output_.reset();
  }

  pid_t pid_;
  FileDescriptor pidfd_;
  FileDescriptor input_;
  FileDescriptor output_;
  std::string captured_;
  std::optional<ExitStatus> status_;
};

}  // namespace

std::unique_ptr<ChildProcess> SpawnProcessLauncher::launch(const LaunchOptions& options) {
  if (options.executable.empty() || options.executable.front() != '/') {
    OSTREL_LOG_MESSAGE("not an absolute executable path: " + options.executable);
    return nullptr;
  }
  FileDescriptor inputRead, inputWrite, outputRead, outputWrite;
  if (options.standardInputPipe && !makePipe(&inputRead, &inputWrite)) return nullptr;
  if (options.captureOutput && !makePipe(&outputRead, &outputWrite)) return nullptr;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Destroy {
    posix_spawn_file_actions_t* actions;
    ~Destroy() { posix_spawn_file_actions_destroy(actions); }
  } destroy{&actions};
  if (inputRead) {
    posix_spawn_file_actions_adddup2(&actions, inputRead.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (outputWrite) {
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outputWrite.get(), STDERR_FILENO);
  }
  // The child starts with default signal dispositions and an empty mask, whatever ours are.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  struct DestroyAttributes {
    posix_spawnattr_t* attributes;
    ~DestroyAttributes() { posix_spawnattr_destroy(attributes); }
  } destroyAttributes{&attributes};
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.executable.c_str()));
  for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.environment) {
    for (const auto& entry : *options.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  const int error = posix_spawn(&pid, options.executable.c_str(), &actions, &attributes, argv.data(),
                                options.environment ? envp.data() : environ);
  if (error != 0) {
    OSTREL_LOG_MESSAGE("cannot launch " + options.executable + ": " + std::strerror(error));
    return nullptr;
  }
  // Opening the pidfd from the pid is safe here: the child stays a zombie until we reap it, so
  // the pid cannot be reused in between.
  FileDescriptor pidfd(openPidfd(pid));
  return std::make_unique<SpawnedProcess>(pid, std::move(pidfd), std::move(inputWrite), std::move(outputRead));
}

}  // namespace ostrel::platform::native
