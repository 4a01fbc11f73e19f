// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/Log.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "ostrel/core/LogCapture.h"

namespace ostrel {
namespace {

// Each macro reports the line of its own call, so the expected texts are built from line numbers
// counted in the test itself. Text given to log::line comes back unchanged, with no file or line
// added.
TEST(LogTest, LinesHaveTheirFixedFormsAndNameTheSourceUnit) {
  LogCapture log;
  // The first macro stands one line below this one, hence the + 1. The expectations then use line,
  // line + 1 and line + 2, so the three macro calls must stay on consecutive lines.
  const int line = __LINE__ + 1;
  OSTREL_LOG_STATUS(-14136);
  OSTREL_LOG_MESSAGE("dsDataBufferAllocate failed");
  OSTREL_LOG_NOT_CONNECTED();
  log::line("DirectoryService is already opened");
  const std::string at = " Line:" + std::to_string(line);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "### Error:-14136 File:LogTest" + at,
                             "### Error:dsDataBufferAllocate failed File:LogTest Line:" + std::to_string(line + 1),
                             "### ToolLiaison is not connected. File:LogTest Line:" + std::to_string(line + 2),
                             "DirectoryService is already opened",
                         }));
}

TEST(LogTest, UnitIsTheFileNameWithoutFoldersOrExtension) {
  // These checks run at compile time: unitFromPath must stay usable in constant expressions, and a
  // wrong result stops the build instead of failing the test.
  static_assert(log::unitFromPath("/src/ostrel/util/FSUtilities.cpp") == "FSUtilities");
  static_assert(log::unitFromPath("cXMLDataConvertor.cpp") == "cXMLDataConvertor");
  static_assert(log::unitFromPath("Plain") == "Plain");
  SUCCEED();
}

TEST(LogTest, CapturesNestAndStopWhenDestroyed) {
  LogCapture outer;
  {
    // While both captures live, a line reaches both of them. Once the inner one is gone, the outer
    // one still records, so it ends up with two lines.
    LogCapture inner;
    log::line("both");
    EXPECT_EQ(inner.lines(), std::vector<std::string>{"both"});
  }
  log::line("outer only");
  EXPECT_EQ(outer.lines(), (std::vector<std::string>{"both", "outer only"}));
}

TEST(LogTest, StderrMirrorIsTurnedOnByTheEnvironment) {
  // The logger reads the variable once per process, so the check runs in a freshly started child
  // ("threadsafe" re-executes the test binary) even when this process has logged already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The variable is set before the child's first log line, because a later change would go
  // unnoticed. The child must end with status 0 and its stderr must contain the text.
  EXPECT_EXIT(
      {
        ::setenv("OSTREL_LOG_STDERR", "1", 1);
        log::line("mirrored line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "mirrored line");
}

// The leading ### does not settle the priority: the ToolLiaison line has it and is still only a
// warning.
TEST(LogTest, PriorityFollowsTheLinesForm) {
  const struct {
    std::string_view line;
    int priority;
  } cases[] = {
      {"### Error:-14136 File:DSNode Line:3", LOG_ERR},
      {"### Error:dsDataBufferAllocate failed File:DSNode Line:4", LOG_ERR},
      {"### ToolLiaison is not connected. File:User Line:5", LOG_WARNING},
      {"Refused wakeup: from process 7, which is not the launched writeconfig", LOG_WARNING},
      {"Could not launch /x/writeconfig: there is no such file", LOG_WARNING},
      {"DirectoryService is already opened", LOG_DEBUG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log::priorityOf(c.line), c.priority);
  }
}

// Logs one status line; kStatusLine is the line it names.
constexpr int kStatusLine = __LINE__ + 2;
void logAStatus() {
  // kStatusLine counts two lines down to this call, so nothing may be inserted between the
  // constant and the macro.
  OSTREL_LOG_STATUS(-14136);
}

// Where a line goes, seen from a private mount namespace whose /run (the journal's socket) and
// /dev (syslog's /dev/log) are the test's own: the machine's logs are not touched.
TEST(LogTest, LinesGoToTheJournalWithPriorityAndUnitElseToSyslogUnderTheProgramsName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  // Forks so that the mount changes stay in the child, which logs once and sends the datagram it
  // received back through a pipe. Setup failures come back as text too, so a failed comparison
  // shows the reason.
  const auto receivedBy = [](bool journal) -> std::string {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(report[0]);
      std::string result;
      const char* socketPath = journal ? "/run/systemd/journal/socket" : "/dev/log";
      const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
      // The order matters: the mounts are made private before the tmpfs mounts, which could
      // otherwise spread to the machine's own namespace. The folders are made in the new, empty
      // /run. For syslog they exist too, but no journal socket is bound there, so the line has to
      // take the other route.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0 ||
          ::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        result = std::string("namespace setup failed: ") + std::strerror(errno);
      } else {
        logAStatus();
        char buffer[4096];
        // A local datagram is already queued when the send returns, so there is nothing to wait
        // for, and a line that went elsewhere gives "nothing received" instead of a hang.
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        result = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "nothing received";
      }
      [[maybe_unused]] auto written = ::write(report[1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(report[1]);
    std::string result;
    char buffer[4096];
    // Reading ends only when every write end is closed, which is why the parent closed its own
    // copy first.
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
      result.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
  };
  const std::string line = std::to_string(kStatusLine);
  const std::string text = "### Error:-14136 File:LogTest Line:" + line;
  // The journal names the host program (SYSLOG_IDENTIFIER), not the library.
  EXPECT_EQ(receivedBy(true), "MESSAGE=" + text + "\nPRIORITY=3\nOSTREL_LIBRARY=1\nOSTREL_UNIT=LogTest\nOSTREL_LINE=" +
                                  line + "\nSYSLOG_IDENTIFIER=ostrel_core_tests\n");
  // syslog's form: <facility user (8) + error (3)>, a time stamp, then the program's own name.
  const std::string viaSyslog = receivedBy(false);
  EXPECT_TRUE(viaSyslog.starts_with("<11>")) << viaSyslog;
  // The time stamp varies, so only the start of the datagram and the part from the program's name
  // on are compared.
  EXPECT_NE(viaSyslog.find(" ostrel_core_tests: " + text), std::string::npos) << viaSyslog;
}

}  // namespace
}  // namespace ostrel
