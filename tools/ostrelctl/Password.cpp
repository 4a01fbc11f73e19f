// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Password.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace ostrelctl {

using ostrel::platform::SecretBytes;

namespace {

// Reads up to a line feed straight from the descriptor, so no stdio buffer keeps a copy. A line
// longer than the buffer keeps its first 1024 bytes.
std::optional<SecretBytes> readLine(int fd) {
  char line[1024];
  std::size_t length = 0;
  bool any = false;
  for (;;) {
    char c;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (length < sizeof line) line[length++] = c;
  }
  if (length > 0 && line[length - 1] == '\r') --length;
  SecretBytes secret(std::string_view(line, length));
  explicit_bzero(line, sizeof line);
  return secret;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// The terminal while echo is off, for the signal handler: what to put back, and where.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
volatile sig_atomic_t gTerminal = -1;
termios gSavedTerminal{};

extern "C" void restoreTerminalAndDie(int signal) {
  const int fd = gTerminal;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &gSavedTerminal);
    // The line the prompt was on is ended, as after a typed line.
    [[maybe_unused]] const ssize_t written = ::write(fd, "\n", 1);
  }
  // SA_RESETHAND has put back the default action: the signal ends the process as it would have,
  // once this handler returns (the signal is blocked until then).
  ::raise(signal);
}

// Echo off on the terminal `fd` while the object lives, and back on at every way out.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    gSavedTerminal = saved_;
    gTerminal = fd_;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndDie;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &action, &previous_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
  }
  ~HiddenInput() {
    if (gTerminal < 0) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    gTerminal = -1;
    for (std::size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
    }
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;
  // Whether echo is off (else the password would show: nothing is read).
  [[nodiscard]] bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  struct sigaction previous_[std::size(kRestoringSignals)]{};
  bool active_ = false;
};

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<SecretBytes> askOnTerminal(int terminal, const std::string& prompt, std::string* error) {
  // Echo goes off before the prompt shows, so nothing typed after the prompt is ever echoed (or
  // dropped by the flush that turning echo off makes).
  const HiddenInput hidden(terminal);
  if (!hidden.active()) {
    *error = "the terminal's echo cannot be turned off, so the password is not asked for";
    return std::nullopt;
  }
  writeAll(terminal, prompt);
  auto secret = readLine(terminal);
  if (!secret) *error = "no password given";
  return secret;
}

}  // namespace

std::optional<SecretBytes> readPassword(const PasswordRequest& request, std::string* error) {
  if (request.fromStdin) {
    auto secret = readLine(STDIN_FILENO);
    if (!secret) *error = "no password given: standard input ended";
    return secret;
  }
  if (!request.mayAsk) {
    *error = "a password is needed, and --no-ask-password forbids asking for it (give it with --password-stdin)";
    return std::nullopt;
  }
  const Descriptor terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal.get() < 0) {
    *error = "a password is needed and there is no terminal to ask on (give it with --password-stdin)";
    return std::nullopt;
  }
  auto first = askOnTerminal(terminal.get(), request.prompt, error);
  if (!first || !request.confirm) return first;
  auto second = askOnTerminal(terminal.get(), "Again: ", error);
  if (!second) return std::nullopt;
  if (second->view() != first->view()) {
    *error = "the passwords differ";
    return std::nullopt;
  }
  return first;
}

}  // namespace ostrelctl
