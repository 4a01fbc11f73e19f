// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl on a terminal (a pseudo-terminal here): the password prompt turns echo off, asks once
// and puts the terminal back however it ends, SIGINT and SIGTERM included; colour only where a
// terminal shows it and NO_COLOR does not forbid it.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "tests/support/SeededMachine.h"
#include "tests/tools/OstrelctlRun.h"

namespace ostrel {
namespace {

// ostrelctl with a pseudo-terminal as its controlling terminal and its three standard
// descriptors. The test keeps the terminal's other end, so its settings can be read at any time,
// the tool's end included after the tool has gone.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& arguments,
              const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    const std::string tool = test::ostrelctlPath();
    std::vector<std::string> words{tool};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** at = environ; *at != nullptr; ++at) {
      const std::string variable = *at;
      const std::string name = variable.substr(0, variable.find('='));
      bool replaced = false;
      for (const auto& entry : environment) replaced = replaced || entry.first == name;
      if (!replaced) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, STDIN_FILENO);
      ::dup2(slave_, STDOUT_FILENO);
      ::dup2(slave_, STDERR_FILENO);
      ::close(master_);
      ::close(slave_);
      ::execve(tool.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~TerminalRun() {
    if (status_ < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {master_, slave_, pidfd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // What the tool has written so far.
  [[nodiscard]] const std::string& output() const { return output_; }

  // Reads what the tool writes until `text` has come; false when the tool ends first.
  bool readUntil(const std::string& text) {
    while (output_.find(text) == std::string::npos) {
      pollfd fds[] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents & POLLIN) {
        drain();
      } else if (fds[1].revents != 0) {
        drain();
        return output_.find(text) != std::string::npos;
      }
    }
    return true;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // Whether the terminal echoes what is typed.
  [[nodiscard]] bool echoes() const {
    termios settings{};
    return ::tcgetattr(slave_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
  }
  // Waits for the tool to end and reads the rest of what it wrote: its wait status.
  int finish() {
    ::waitpid(pid_, &status_, 0);
    drain();
    return status_;
  }

 private:
  void drain() {
    char buffer[4096];
    for (;;) {
      pollfd fd{master_, POLLIN, 0};
      if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & POLLIN)) return;
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got <= 0) return;
      output_.append(buffer, static_cast<std::size_t>(got));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  int pidfd_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string output_;
};

// However the prompt ends, echo is back on after it: a typed line, the interrupt key, SIGTERM.
// The password is asked for once and never echoed.
TEST(OstrelctlTerminalTest, ThePasswordPromptRestoresTheTerminal) {
  test::SeededMachine machine;
  const std::string prompt = std::string("Password for ") + test::SeededMachine::kAdminName + ": ";
  const struct {
    const char* name;
    std::function<void(TerminalRun&)> act;
    bool exits;  // else it ends by the signal
    int statusOrSignal;
  } cases[] = {
      {"a wrong password", [](TerminalRun& run) { run.type("not-her-password\n"); }, true, 1},
      {"the right password",
       [](TerminalRun& run) { run.type(std::string(test::SeededMachine::kAdminPassword) + "\n"); }, true, 0},
      {"the interrupt key", [](TerminalRun& run) { run.type("xqz\x03"); }, false, SIGINT},
      {"SIGTERM", [](TerminalRun& run) { ::kill(run.pid(), SIGTERM); }, false, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run({"auth", "--auth-user", test::SeededMachine::kAdminName});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.echoes());
    ASSERT_TRUE(run.readUntil(prompt)) << run.output();
    EXPECT_FALSE(run.echoes()) << "echo is off while the password is typed";
    c.act(run);
    const int status = run.finish();
    if (c.exits) {
      ASSERT_TRUE(WIFEXITED(status)) << run.output();
      EXPECT_EQ(WEXITSTATUS(status), c.statusOrSignal) << run.output();
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << run.output();
      EXPECT_EQ(WTERMSIG(status), c.statusOrSignal);
    }
    EXPECT_TRUE(run.echoes()) << "the terminal is put back";
    const std::string& output = run.output();
    EXPECT_EQ(output.find(prompt), output.rfind(prompt)) << "asked once: " << output;
    for (const char* typed : {"not-her", "sandbox-pass", "xqz"}) {
      EXPECT_EQ(output.find(typed), std::string::npos) << "nothing typed is echoed: " << output;
    }
  }
}

// Bold table headers on a terminal, and nowhere else: not through a pipe, not with NO_COLOR set
// (an empty NO_COLOR does not count), not on a "dumb" terminal.
TEST(OstrelctlTerminalTest, ColourOnlyOnATerminalWithoutNoColor) {
  test::SeededMachine machine;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
    bool colour;
  } cases[] = {
      {"a terminal", {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"a dumb terminal", {{"TERM", "dumb"}, {"NO_COLOR", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run({"group", "list"}, c.environment);
    ASSERT_TRUE(run.started());
    EXPECT_EQ(WEXITSTATUS(run.finish()), 0);
    EXPECT_EQ(run.output().find("\x1b[1mGROUP"), c.colour ? 0u : std::string::npos) << run.output();
    EXPECT_NE(run.output().find("GROUP"), std::string::npos) << run.output();
  }
  const test::OstrelctlResult piped = test::runOstrelctl({"group", "list"}, std::nullopt, {{"TERM", "xterm"}});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace ostrel
