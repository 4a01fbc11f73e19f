// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/ChildProcess.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <filesystem>
#include <set>

#include "ostrel/core/LogCapture.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/Services.h"
#include "tests/support/SandboxRoot.h"
#include "tests/support/ScriptedObject.h"

namespace ostrel::platform {
namespace {

// Runs real children from /bin through the process launcher and checks how they ended, what they
// wrote, how pipes and signals act on them, which launches are refused and which descriptors they
// see. This helper runs a script under /bin/sh with its output captured and opens an input pipe on
// request. The tests check the returned pointer before using a child, and compare output() only
// after wait(). A child that reads its pipe needs closeInput() or a signal before wait(), which
// would otherwise block.
std::unique_ptr<ChildProcess> shell(const std::string& script, bool input = false) {
  return services().processLauncher->launch(
      {.executable = "/bin/sh", .arguments = {"-c", script}, .standardInputPipe = input, .captureOutput = true});
}

TEST(ChildProcessTest, ReportsHowTheProcessEndedAndWhatItWrote) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
    const char* output;
  };
  // A child ended by a signal has exited false and code -1; a normal exit has signal 0. In the
  // last script "$@" expands to nothing, so printf writes one field, the shell's own path, and a
  // stray extra argument would show as a second field.
  const Case cases[] = {
      {"echo out; echo err >&2", true, 0, 0, "out\nerr\n"},
      {"exit 3", true, 3, 0, ""},
      {"kill -TERM $$", false, -1, SIGTERM, ""},
      {"printf '%s|' \"$0\" \"$@\"", true, 0, 0, "/bin/sh|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto child = shell(c.script);
    ASSERT_TRUE(child);
    const ExitStatus status = child->wait();
    EXPECT_EQ(status.exited, c.exited);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.signal, c.signal);
    EXPECT_EQ(child->output(), c.output);
    EXPECT_EQ(child->wait().code, c.code) << "a second wait gives the same status";
  }
  const auto withArguments = services().processLauncher->launch(
      {.executable = "/bin/echo", .arguments = {"one two", "three"}, .captureOutput = true});
  ASSERT_TRUE(withArguments);
  withArguments->wait();
  EXPECT_EQ(withArguments->output(), "one two three\n");
}

TEST(ChildProcessTest, FeedsStandardInputThroughAPipeAndOffersAPidfd) {
  const auto child = shell("read -r name; echo \"got $name\"; cat", true);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->writeInput("B6F0-name"));
  // The newline arrives with the second write, so read gets "B6F0-name" joined from two writes and
  // cat copies the remaining "rest".
  EXPECT_TRUE(child->writeInput("\nrest"));
  // cat runs until end of input, so without this the wait below would not return.
  child->closeInput();
  EXPECT_FALSE(child->writeInput("late")) << "the pipe is closed";
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "got B6F0-name\nrest");
  pollfd p{child->pidfd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 1) << "the pidfd is readable once the child has ended";
}

TEST(ChildProcessTest, ASignalEndsAChildBlockedOnItsInput) {
  const auto child = services().processLauncher->launch({.executable = "/bin/cat", .standardInputPipe = true});
  ASSERT_TRUE(child);
  // The parent still holds the write end of the pipe, so cat cannot have ended yet.
  EXPECT_FALSE(child->hasExited());
  EXPECT_TRUE(child->sendSignal(SIGTERM));
  EXPECT_EQ(child->wait().signal, SIGTERM);
  EXPECT_FALSE(child->sendSignal(SIGTERM)) << "a reaped child is not signalled";
}

TEST(ChildProcessTest, ExecutablesThatCannotStartAreRefused) {
  LogCapture log;
  EXPECT_FALSE(services().processLauncher->launch({.executable = "/nonexistent/writeconfig"}));
  EXPECT_FALSE(services().processLauncher->launch({.executable = "sh"})) << "no search of PATH";
  EXPECT_EQ(log.lines().size(), 2u);
}

// The set includes the descriptor of the directory iterator itself, which is closed again on
// return.
std::set<int> openDescriptors() {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Every descriptor the library opens is close-on-exec: none of them reaches a child.
TEST(ChildProcessTest, ChildrenInheritNoDescriptorOfTheLibrary) {
  test::SandboxRoot sandbox;
  // Taken before the connection is made, so descriptors the test program already had are left out.
  const std::set<int> before = openDescriptors();
  test::ScriptedObject root;
  const auto connection = services().distributedObjects->registerConnection("fds", root, Access::Private);
  ASSERT_TRUE(connection);
  const Proxy proxy = services().distributedObjects->lookUpRootProxy("fds");
  ASSERT_FALSE(proxy.empty());
  // Kept running so that its pipe and pidfd are open in the parent while the second child starts.
  const auto sleeper = services().processLauncher->launch({.executable = "/bin/cat", .standardInputPipe = true});
  ASSERT_TRUE(sleeper);
  std::string numbers;
  for (int fd : openDescriptors()) {
    if (!before.contains(fd)) numbers += " " + std::to_string(fd);
  }
  // This counts characters: each descriptor adds a space and its digits, so " 7 8 9" gives 6.
  ASSERT_GE(numbers.size(), 6u) << "listener, connection, pipe and pidfd at least";
  // `test -e` opens nothing, so the child's own descriptors are exactly what it inherited.
  const auto child = shell("for fd in" + numbers + "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done; true", true);
  ASSERT_TRUE(child);
  child->closeInput();
  // The script ends in true, so its status does not depend on whether the last descriptor exists.
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(child->output(), "") << "inherited among" << numbers;
  sleeper->closeInput();
  sleeper->wait();
}

}  // namespace
}  // namespace ostrel::platform
