// SPDX-License-Identifier: LGPL-2.1-or-later
// Process lookup by kernel command name, against real child processes named with PR_SET_NAME.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"

namespace ostrel {
namespace {

// A child that has renamed itself and waits until it is told to end (its pipe closes).
class NamedChild {
 public:
  explicit NamedChild(const std::string& name) {
    int ready[2], hold[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
      char byte = 1;
      (void)!write(ready[1], &byte, 1);
      close(hold[1]);
      (void)!read(hold[0], &byte, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char byte = 0;
    (void)!read(ready[0], &byte, 1);
    close(ready[0]);
    hold_ = hold[1];
  }
  ~NamedChild() {
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

// A name no other process of the machine has: a fixed stem and random letters, `length` bytes.
std::string uniqueName(std::size_t length) {
  std::string name = "ostrelpid";
  while (name.size() < length) name.push_back(static_cast<char>('a' + platform::randomBelow(26)));
  return name.substr(0, length);
}

TEST(GetPIDForProcessTest, FindsTheSmallestIDOfExactlyThatName) {
  const std::string name = uniqueName(12);
  EXPECT_EQ(getPIDForProcess(name), 0);
  NamedChild first(name);
  NamedChild second(name);
  NamedChild longer(name + "x");
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(getPIDForProcess(name), std::min(first.pid(), second.pid()));
  EXPECT_EQ(getPIDForProcess(name + "x"), longer.pid());
  EXPECT_EQ(getPIDForProcess(name.substr(0, 11)), 0) << "a prefix is not the name";
  EXPECT_EQ(getPIDForProcess(""), 0);
}

TEST(GetPIDForProcessTest, LongNamesAreComparedAsTheKernelKeepsThem) {
  const std::string sixteen = uniqueName(16);
  NamedChild child(sixteen);  // the kernel keeps its first 15 bytes
  LogCapture log;
  EXPECT_EQ(getPIDForProcess(sixteen), child.pid());
  EXPECT_EQ(getPIDForProcess(sixteen.substr(0, 15)), child.pid());
  EXPECT_TRUE(log.lines().empty());

  const std::string seventeen = sixteen + "q";
  EXPECT_EQ(getPIDForProcess(seventeen), 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"getPIDForProcess: process name " + seventeen + " too long"});
}

// The table made unreadable in a child of its own: a private mount namespace with an empty,
// closed tmpfs over /proc, entered as an unprivileged user. The machine's /proc is not touched.
TEST(GetPIDForProcessTest, AnUnreadableTableIsReportedOnStandardError) {
  if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root here";
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(output[1], STDERR_FILENO);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/proc", "tmpfs", 0, "mode=000") != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    _exit(getPIDForProcess("init") == 0 ? 0 : 4);
  }
  close(output[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(output[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  close(output[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text, "Failure calling sysctl: Permission denied\n");
}

}  // namespace
}  // namespace ostrel
