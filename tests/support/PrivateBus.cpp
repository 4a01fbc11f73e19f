// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/PrivateBus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <cstdlib>
#include <fstream>

namespace ostrel::test {
namespace {

// Runs two bus daemons, one open and one restrictive, and points the process's bus variables at
// them until destruction. start() writes a config, forks the daemon and reads its address from a
// pipe; the constructor exports the two addresses, and listeners connect to them directly.
// Failures are recorded as test failures without throwing, so later code still runs.
constexpr auto kSafetyBound = std::chrono::seconds(5);
// A daemon that has not printed its address by then is not coming up.
constexpr int kStartBoundMilliseconds = 20000;
// No absolute path: execvp() searches PATH for it.
constexpr const char* kDaemon = "dbus-daemon";

// Keeps an unset variable apart from one set to an empty value, so restore() can unset the first
// and put back the second.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

std::string sessionConfig(const std::string& socket) {
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" +
         socket + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

// Everything denied but replies and the daemon's own interface, as a locked-down system bus;
// what the included policy grants is then all that notifications may rely on.
std::string systemConfig(const std::string& socket) {
  // For D-Bus the last matching rule wins, so the allow lines after the denials reopen replies and
  // the daemon's own interface.
  std::string config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
                       socket +
                       R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <deny send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <deny receive_type="method_call"/>
    <deny receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_sender="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
)";
  // The include comes last so that its grants override the denials above. Its path is fixed to the
  // source tree at build time.
  return config + "  <include>" OSTREL_TEST_SOURCE_DIR
                  "/resources/com.corvel.DistributedNotificationCenter.conf</include>\n</busconfig>\n";
}

}  // namespace

// The count is a running total: after waitFor(1), waiting for one more post takes waitFor(2). Too
// few posts fail the test, yet those that did arrive are still returned.
std::vector<PostedNotification> PostListener::waitFor(std::size_t count) {
  EXPECT_TRUE(listener_.isListening()) << "the listener has no bus";
  if (!listener_.waitFor(count, std::chrono::duration_cast<std::chrono::milliseconds>(kSafetyBound))) {
    ADD_FAILURE() << "expected " << count << " notification(s), got " << listener_.posts().size();
  }
  return listener_.posts();
}

// The old addresses are read in the initializer list, before the body overwrites the variables.
// Both daemons inherit the environment as it was before that change.
PrivateBus::PrivateBus()
    : previousSession_(environment("DBUS_SESSION_BUS_ADDRESS")),
      previousSystem_(environment("DBUS_SYSTEM_BUS_ADDRESS")) {
  // Unprivileged children must reach the system-like socket.
  ::chmod(folder_.path().c_str(), 0755);
  session_ = start("session", sessionConfig(folder_.file("session_bus_socket")));
  system_ = start("system", systemConfig(folder_.file("system_bus_socket")));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.address.c_str(), 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  for (Daemon* daemon : {&system_, &session_}) {
    // A daemon that failed to fork has pid -1, which kill() would take as every process it may
    // signal.
    if (daemon->pid <= 0) continue;
    ::kill(daemon->pid, SIGKILL);
    int status = 0;
    while (::waitpid(daemon->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  restore("DBUS_SESSION_BUS_ADDRESS", previousSession_);
  restore("DBUS_SYSTEM_BUS_ADDRESS", previousSystem_);
}

// Returns a Daemon with pid -1 if the pipe or fork fails. If only the address is missing, the pid
// is still set, so the destructor can stop the process.
PrivateBus::Daemon PrivateBus::start(const std::string& name, const std::string& config) {
  Daemon daemon;
  const std::string configPath = folder_.write(name + ".conf", config);
  const std::string logPath = folder_.file(name + ".log");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return daemon;
  }
  // Both arguments are built before fork() because allocating in the child is not
  // async-signal-safe.
  const std::string configArgument = "--config-file=" + configPath;
  // The number must match the descriptor that the child sets up below for the write end of the
  // pipe.
  const std::string printArgument = "--print-address=3";
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec. The daemon dies with the test process, whatever
    // ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal will come, so the child
    // leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    // dup2() of 3 onto itself changes nothing and would leave close-on-exec set, closing the pipe
    // at exec. In the other case the copy is made without that flag.
    if (fds[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else {
      ::dup2(fds[1], 3);
    }
    if (log >= 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
    }
    // Inherited descriptors (the test's own sockets and pipes) would outlive their owners.
    ::close_range(4, ~0U, 0);
    const char* argv[] = {
        kDaemon, "--nofork", "--nopidfile", "--nosyslog", configArgument.c_str(), printArgument.c_str(), nullptr};
    ::execvp(kDaemon, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (log >= 0) ::close(log);
  if (pid < 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "fork failed";
    return daemon;
  }
  daemon.pid = pid;
  // The daemon prints its address once it listens; end of file means it gave up.
  std::string printed;
  pollfd readable{fds[0], POLLIN, 0};
  // One read may return only part of the line, so text is gathered until a newline. The time limit
  // applies to each poll, not to the whole loop. The parent has closed its write end, so a daemon
  // that exits gives end of file instead of a full wait.
  while (printed.find('\n') == std::string::npos && ::poll(&readable, 1, kStartBoundMilliseconds) > 0) {
    char buffer[256];
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    printed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Only the first line is kept, without its newline; text that never reached a newline counts as
  // a failed start.
  if (const auto end = printed.find('\n'); end != std::string::npos) {
    daemon.address = printed.substr(0, end);
  } else {
    // The daemon's errors went to the log, so its contents are added to the failure message.
    std::ifstream in(logPath);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "the " << name << " bus daemon did not start: " << output;
  }
  return daemon;
}

// Uses the stored address, so later changes to the environment variables do not affect it. Each
// call creates a separate listener.
PostListener PrivateBus::systemListener() const {
  return PostListener(platform::native::NotificationListener::atAddress(system_.address));
}

PostListener PrivateBus::sessionListener() const {
  return PostListener(platform::native::NotificationListener::atAddress(session_.address));
}

}  // namespace ostrel::test
