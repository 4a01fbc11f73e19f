// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's hang-up signal in-process, on the root "/": it reaches a process of the test's own
// making by its command name, and nothing else is signalled (no other process has that name).

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "ostrel/core/LogCapture.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SharingMessagesTest, TheHangUpSignalReachesTheProcessOfThatName) {
  ::unsetenv("OSTREL_ROOT");
  const std::string name = "osthup" + std::to_string(::getpid());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::prctl(PR_SET_NAME, name.c_str());
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  WriteConfigTool tool(nullptr);
  LogCapture log;
  tool.sendSIGHUPToProcess(name);
  EXPECT_THAT(log.lines(), IsEmpty());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);

  tool.sendSIGHUPToProcess(name);  // gone now
  tool.sendSIGHUPToProcess("");
  tool.sendSIGHUPToProcess("seventeen-bytes!!");
  EXPECT_THAT(log.lines(), ElementsAre("writeconfig: sendSIGHUPToProcess: no process is named \"" + name + "\"",
                                       "writeconfig: sendSIGHUPToProcess: refused a process name of 0 bytes: it "
                                       "must have 1 to 16",
                                       "writeconfig: sendSIGHUPToProcess: refused a process name of 17 bytes: it "
                                       "must have 1 to 16"));
}

}  // namespace
}  // namespace ostrel::writeconfig
