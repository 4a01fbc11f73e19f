// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/frame/ToolLiaison.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/Paths.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::frame {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class ToolLiaisonTest : public test::LiaisonFixture {
 protected:
  void TearDown() override { ToolLiaison::setStartupTimeoutForTesting(std::chrono::milliseconds(0)); }

  // Connects, then kills the connected tool and waits until it has ended; `*pid` is its pid.
  void connectAndKillTheTool(pid_t* pid) {
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison_->tool().empty());
    *pid = liaison_->toolProcessID();
    const FileDescriptor tool = test::pidfdOf(*pid);
    ASSERT_TRUE(tool);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    ASSERT_TRUE(test::endsSoon(tool));
  }
};

TEST_F(ToolLiaisonTest, TwoConnectsNeedTwoDisconnectsBeforeTheToolQuits) {
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->clientCount(), 2);
  EXPECT_EQ(notes_.started, 1);
  const FileDescriptor tool = test::pidfdOf(liaison_->toolProcessID());
  ASSERT_TRUE(tool);

  liaison_->disconnect();
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_TRUE(liaison_->isConnected());
  EXPECT_FALSE(liaison_->isStartingUp());
  EXPECT_FALSE(test::hasEnded(tool.get()));
  EXPECT_EQ(notes_.quit, 0);

  liaison_->disconnect();
  EXPECT_EQ(liaison_->clientCount(), 0);
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_EQ(liaison_->authorization(), nullptr);
  EXPECT_EQ(notes_.quit, 1);
  EXPECT_TRUE(test::endsSoon(tool)) << "quit ends the tool";
  EXPECT_TRUE(liaison_->tool().empty());
}

TEST_F(ToolLiaisonTest, DisconnectAtCountZeroChangesNothingOnAnIdleLiaison) {
  liaison_->disconnect();
  EXPECT_EQ(liaison_->clientCount(), 0);
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_EQ(notes_.quit, 0);
}

TEST_F(ToolLiaisonTest, AConnectWhileStartingKeepsTheFirstToolAndAuthorization) {
  test::CountingLauncher launcher;
  const auto first = test::adminAuthorization();
  liaison_->connectUsingAuthorization(first);
  ASSERT_TRUE(liaison_->isStartingUp());
  const pid_t pid = liaison_->toolProcessID();
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_EQ(launcher.launches, 1);
  EXPECT_EQ(liaison_->toolProcessID(), pid);
  EXPECT_EQ(liaison_->clientCount(), 2);
  EXPECT_EQ(liaison_->authorization(), first);
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->authorization(), first);
  EXPECT_EQ(notes_.started, 1);
}

TEST_F(ToolLiaisonTest, ARefusedAuthorizationQuitsTheToolAndLeavesTheLiaisonIdle) {
  const auto stale = test::staleAuthorization();
  liaison_->connectUsingAuthorization(stale);
  liaison_->connectUsingAuthorization(stale);
  const FileDescriptor tool = test::pidfdOf(liaison_->toolProcessID());
  EXPECT_TRUE(liaison_->tool().empty());
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_FALSE(liaison_->isStartingUp());
  EXPECT_EQ(liaison_->clientCount(), 0);
  EXPECT_EQ(liaison_->authorization(), nullptr);
  EXPECT_EQ(notes_.started, 0);
  EXPECT_EQ(notes_.quit, 1);
  EXPECT_TRUE(test::endsSoon(tool));
  EXPECT_FALSE(gatedTool("closed").has_value()) << "later gate tests fail";
  EXPECT_EQ(liaison_->startFailure(), "writeconfig refused the authorization");
}

TEST_F(ToolLiaisonTest, AReconnectLaunchesANewToolWithTheSameConnectionName) {
  test::CountingLauncher launcher;
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  ASSERT_FALSE(liaison_->tool().empty());
  const std::string name = liaison_->connectionName();
  const pid_t firstTool = liaison_->toolProcessID();
  EXPECT_THAT(name, ::testing::MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
  liaison_->disconnect();
  ASSERT_FALSE(liaison_->isConnected());

  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_NE(liaison_->toolProcessID(), firstTool);
  // The new tool calls back on the same registered name: nothing else is listening.
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->connectionName(), name);
  EXPECT_EQ(launcher.launches, 2);
  EXPECT_EQ(notes_.started, 2);
  EXPECT_EQ(notes_.quit, 1);
}

TEST_F(ToolLiaisonTest, AFailedRegistrationLaunchesNothingAndKeepsTheClient) {
  // A file where the socket folder should be: no socket can be made under it.
  const std::string folder = platform::systemPath("/run/ostrel");
  std::filesystem::remove_all(folder);
  machine_.sandbox().write("/run/ostrel", "not a folder");
  test::CountingLauncher launcher;
  LogCapture log;
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_THAT(log.lines(), Contains("Could not register the connection under name " + liaison_->connectionName()));
  EXPECT_FALSE(liaison_->connectionName().empty());
  EXPECT_EQ(launcher.launches, 0);
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(liaison_->authorization(), nullptr);
  EXPECT_TRUE(liaison_->tool().empty());

  // Registration is tried again, under a new name, by the next connect.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  const std::string failedName = liaison_->connectionName();
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_NE(liaison_->connectionName(), failedName);
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->clientCount(), 2);
}

TEST_F(ToolLiaisonTest, ToolAnswersAtOnceWhenIdleOrConnected) {
  test::CountingRunLoop loop;
  EXPECT_TRUE(liaison_->tool().empty());
  EXPECT_EQ(loop.serveAloneCalls, 0);

  liaison_->connectUsingAuthorization(test::adminAuthorization());
  const WriteConfigProtocolProxy first = liaison_->tool();
  EXPECT_EQ(loop.serveAloneCalls, 1);
  const WriteConfigProtocolProxy again = liaison_->tool();
  EXPECT_EQ(loop.serveAloneCalls, 1) << "no wait once connected";
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(again.proxy().target(), first.proxy().target());
}

TEST_F(ToolLiaisonTest, DestroyingTheSharedLiaisonSendsNoQuitAndANewOneIsMade) {
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  ASSERT_FALSE(liaison_->tool().empty());
  const FileDescriptor tool = test::pidfdOf(liaison_->toolProcessID());
  liaison_.reset();
  ToolLiaison::resetSharedToolLiaisonForTesting();
  EXPECT_EQ(notes_.quit, 0);
  const auto fresh = ToolLiaison::sharedToolLiaison();
  EXPECT_FALSE(fresh->isConnected());
  EXPECT_EQ(fresh->clientCount(), 0);
  EXPECT_TRUE(fresh->connectionName().empty()) << "a new liaison, not the old one";
  // Its connection is gone, so the tool ends on its own.
  EXPECT_TRUE(test::endsSoon(tool));
}

TEST_F(ToolLiaisonTest, NullAuthorizationIsLoggedAndChangesNothing) {
  LogCapture log;
  liaison_->connectUsingAuthorization(nullptr);
  EXPECT_THAT(log.lines(), ElementsAre("authRef is NULL"));
  EXPECT_EQ(liaison_->clientCount(), 0);
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_TRUE(liaison_->connectionName().empty());
}

TEST_F(ToolLiaisonTest, DisconnectNowWhileStartingTerminatesTheToolAndKeepsTheCount) {
  test::StandInTool sleeper("exec sleep 600");
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  ASSERT_TRUE(liaison_->isStartingUp());
  const FileDescriptor tool = test::pidfdOf(liaison_->toolProcessID());
  liaison_->disconnectNow();
  EXPECT_TRUE(test::endsSoon(tool));
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(liaison_->authorization(), nullptr);
  EXPECT_EQ(notes_.started, 0);
  EXPECT_EQ(notes_.quit, 0);
}

// Starts that end without a call-back end the wait in `tool` with an empty proxy and leave the
// liaison Idle with its clients counted.
TEST_F(ToolLiaisonTest, AStartWithoutCallBackEndsTheWaitWithNoProxy) {
  struct Case {
    const char* name;
    std::optional<std::string> script;
    bool launched;
    std::string logLine;
    // What startFailure says then: that text, or its start when it ends in "...".
    std::string failure;
    // The test hook's start-up timeout; 0 keeps the real one, which the others never reach.
    std::chrono::milliseconds timeout{0};
  };
  const std::string ended = "writeconfig ended before calling back";
  const Case cases[] = {
      {"missing tool", std::nullopt, false, "Could not launch ", "writeconfig could not be launched from ..."},
      {"tool that refuses to start", "exit 1", true, ended,
       ended + ": it refused to start (its arguments, descriptors or connection name)"},
      {"tool that finds no listener", "exit 2", true, ended,
       ended + ": nothing listened under the connection name it was handed"},
      {"tool that does not trust the socket", "exit 3", true, ended,
       ended + ": the connection socket was not its user's"},
      {"tool that cannot connect", "exit 4", true, ended, ended + ": it could not connect to the connection socket"},
      {"tool that exits otherwise", "exit 9", true, ended, ended + " (exit status 9)"},
      {"tool that is killed", "kill -KILL $$", true, ended, ended + ": it was killed by signal 9"},
      {"tool that never calls back", "exec sleep 600", true, "writeconfig did not call back in time and was stopped",
       "writeconfig did not call back in time and was stopped", std::chrono::milliseconds(300)},
  };
  int clients = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInTool stand(c.script);
    ToolLiaison::setStartupTimeoutForTesting(c.timeout);
    LogCapture log;
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ++clients;
    // Asked before isStartingUp, which would notice a tool that has already ended.
    EXPECT_EQ(liaison_->toolProcessID() != 0, c.launched);
    const FileDescriptor tool = c.launched ? test::pidfdOf(liaison_->toolProcessID()) : FileDescriptor();
    EXPECT_TRUE(liaison_->tool().empty());
    EXPECT_FALSE(liaison_->isConnected());
    EXPECT_EQ(liaison_->authorization(), nullptr);
    EXPECT_EQ(liaison_->clientCount(), clients);
    EXPECT_THAT(log.lines(), Contains(StartsWith(c.logLine)));
    if (c.failure.ends_with("...")) {
      EXPECT_THAT(liaison_->startFailure(), StartsWith(c.failure.substr(0, c.failure.size() - 3)));
    } else {
      EXPECT_EQ(liaison_->startFailure(), c.failure);
    }
    if (c.launched) {
      EXPECT_TRUE(test::endsSoon(tool));
    }
  }
  EXPECT_EQ(notes_.started, 0);
  EXPECT_EQ(notes_.quit, 0);
}

// A tool that cannot start is reported with the reason, and nothing is registered or launched.
TEST_F(ToolLiaisonTest, AToolThatCannotStartIsReportedWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string& executable)> breakIt;
    std::string why;
  };
  const Case cases[] = {
      {"no such file", [](const std::string& executable) { std::filesystem::remove(executable); },
       "there is no such file"},
      {"not executable", [](const std::string& executable) { ASSERT_EQ(::chmod(executable.c_str(), 0644), 0); },
       "it is not executable"},
      {"a folder",
       [](const std::string& executable) {
         std::filesystem::remove(executable);
         std::filesystem::create_directory(executable);
       },
       "it is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StandInTool stand("exit 0");
    c.breakIt(stand.executable());
    test::CountingLauncher launcher;
    LogCapture log;
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    EXPECT_EQ(liaison_->startFailure(), "writeconfig could not be launched from " + stand.executable() + ": " + c.why);
    EXPECT_THAT(log.lines(), ElementsAre("Could not launch " + stand.executable() + ": " + c.why));
    EXPECT_EQ(launcher.launches, 0);
    EXPECT_TRUE(liaison_->connectionName().empty());
    EXPECT_EQ(liaison_->authorization(), nullptr);
  }
}

// For a user other than root, the real machine is changed only through a setuid-root tool: one
// that is not is refused before it is launched, with the reason. Nothing is registered, so the
// real machine's /run is not touched.
TEST_F(ToolLiaisonTest, AToolThatIsNotSetuidRootIsRefusedForAnOrdinaryUserOfTheRealMachine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to an ordinary user";
  test::StandInTool stand("exit 0");
  ASSERT_EQ(::chmod(std::filesystem::path(stand.executable()).parent_path().c_str(), 0755), 0);
  const auto authorization = test::adminAuthorization();
  const test::UnprivilegedRun run = test::runUnprivileged([&]() -> std::string {
    ::unsetenv("OSTREL_ROOT");
    ToolLiaison liaison;
    liaison.connectUsingAuthorization(authorization);
    const std::string expected = "writeconfig could not be launched from " + stand.executable() +
                                 ": it is not setuid root, which it must be to change this machine for a user "
                                 "other than root";
    if (liaison.startFailure() != expected) return "startFailure: " + liaison.startFailure();
    if (!liaison.connectionName().empty() || liaison.toolProcessID() != 0) return "registered or launched";
    return {};
  });
  EXPECT_EQ(run.problems(), "");
}

// A process other than the launched tool reaches the liaison's socket and calls back: it is
// dropped as it connects and is sent nothing, and the liaison keeps waiting for its own tool.
TEST_F(ToolLiaisonTest, AForeignWakeupIsRefusedAndGetsNoAuthorization) {
  test::StandInTool sleeper("exec sleep 600");
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  ASSERT_TRUE(liaison_->isStartingUp());
  const std::string name = liaison_->connectionName();
  LogCapture log;

  test::PeerProcess foreign([name] {
    auto object = std::make_shared<test::ScriptedObject>();
    bool sentAuthorization = false;
    object->handlers["authenticateUsingAuthorization"] = [&](const auto&, platform::MessageReader&,
                                                             platform::MessageWriter* out) {
      sentAuthorization = true;
      if (out) out->writeBoolean(true);
    };
    // Dropped before the liaison reads anything, the connection may fail to start at all.
    const platform::Proxy root = platform::services().distributedObjects->lookUpRootProxy(name);
    HelperCallbackProtocolProxy(root).wakeup(platform::ObjectReference(object));
    return sentAuthorization ? 1 : 0;
  });
  ASSERT_TRUE(test::runUntilEnded(foreign.pidfd(), std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  EXPECT_EQ(foreign.wait(), 0) << "the foreign object was sent the authorization";
  EXPECT_THAT(log.lines(),
              ElementsAre("DistributedObjects: refused process " + std::to_string(foreign.pid()) + " (user " +
                          std::to_string(::getuid()) + ") on name " + name + ": not a peer it serves"));
  EXPECT_TRUE(liaison_->isStartingUp());
  EXPECT_NE(liaison_->toolProcessID(), 0);
  EXPECT_EQ(notes_.started, 0);
  EXPECT_EQ(notes_.quit, 0);
  liaison_->disconnectNow();  // the stand-in would otherwise outlive the test
}

// The connection is registered by a start whose stand-in tool never calls back and is stopped;
// the liaison keeps it, and the name, for the next start.
void registerWithoutATool(ToolLiaison& liaison) {
  test::StandInTool sleeper("exec sleep 600");
  liaison.connectUsingAuthorization(test::adminAuthorization());
  liaison.disconnectNow();
}

// Connects a plain socket to a registered name; an empty descriptor when that fails.
FileDescriptor connectTo(const std::string& name) {
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = platform::connectionSocketPath(name);
  if (!fd || path.size() >= sizeof address.sun_path) return FileDescriptor();
  std::strcpy(address.sun_path, path.c_str());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return FileDescriptor();
  return fd;
}

// A root program's private socket takes any root peer, and anyone can start setuid tools that
// connect to it. Every peer that is not the launched tool is dropped as it connects, so however
// many come they hold no descriptor of the liaison's process, and the tool still gets through.
TEST_F(ToolLiaisonTest, ForeignPeersAreDroppedAsTheyConnectAndDoNotExhaustTheDescriptors) {
  registerWithoutATool(*liaison_);
  // Queued before the tool is launched, so all of them are accepted before it.
  std::vector<FileDescriptor> foreign;
  for (int i = 0; i < 100; ++i) {
    foreign.push_back(connectTo(liaison_->connectionName()));
    ASSERT_TRUE(foreign.back());
  }
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  // Far fewer descriptors are left than the foreign peers would take if they were kept.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // A safety net only: a tool that cannot get through is stopped then.
  ToolLiaison::setStartupTimeoutForTesting(std::chrono::seconds(30));
  const bool connected = !liaison_->tool().empty();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(connected) << liaison_->startFailure();
  EXPECT_EQ(notes_.started, 1);
  // None of them is connected any more: each reads the end of its connection.
  int stillConnected = 0;
  for (const FileDescriptor& fd : foreign) {
    char byte = 0;
    if (::recv(fd.get(), &byte, 1, MSG_DONTWAIT | MSG_PEEK) != 0) ++stillConnected;
  }
  EXPECT_EQ(stillConnected, 0);
}

// The real tool, handed a socket that is not its user's, ends without calling back; the liaison
// says why from its exit status.
TEST_F(ToolLiaisonTest, ATrueToolThatRefusesTheSocketIsReportedWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the socket away";
  registerWithoutATool(*liaison_);
  ASSERT_EQ(::lchown(platform::connectionSocketPath(liaison_->connectionName()).c_str(), 65534, 65534), 0);
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_TRUE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->startFailure(),
            "writeconfig ended before calling back: the connection socket was not its user's");
  EXPECT_EQ(notes_.started, 0);
}

// A connected tool that dies is noticed: the liaison goes Idle as after a quit, instead of
// handing out the dead tool's proxy, and the next connect starts a new tool.
TEST_F(ToolLiaisonTest, AConnectedToolThatDiesIsNoticedAndTheNextConnectLaunchesANewOne) {
  test::CountingLauncher launcher;
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(connectAndKillTheTool(&first));

  LogCapture log;
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_THAT(log.lines(), ElementsAre("writeconfig ended while connected"));
  EXPECT_EQ(notes_.quit, 1);
  EXPECT_EQ(liaison_->clientCount(), 0);
  EXPECT_EQ(liaison_->authorization(), nullptr);
  EXPECT_EQ(liaison_->toolProcessID(), 0);
  EXPECT_TRUE(liaison_->tool().empty());
  EXPECT_FALSE(gatedTool("closed").has_value());

  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_EQ(launcher.launches, 2);
  EXPECT_NE(liaison_->toolProcessID(), first);
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.started, 2);
  EXPECT_EQ(notes_.quit, 1);
}

// A connect that is the first call after a connected tool died counts its own client: noticing
// the dead tool sets the count to 0 before this client is added, not after.
TEST_F(ToolLiaisonTest, AConnectRightAfterAConnectedToolDiedKeepsItsClient) {
  test::CountingLauncher launcher;
  pid_t first = 0;
  ASSERT_NO_FATAL_FAILURE(connectAndKillTheTool(&first));

  liaison_->connectUsingAuthorization(test::adminAuthorization());
  EXPECT_EQ(launcher.launches, 2);
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_FALSE(liaison_->tool().empty());
  // Another client's connect and disconnect leave the first one's tool running.
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  liaison_->disconnect();
  EXPECT_TRUE(liaison_->isConnected());
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.quit, 1);
}

// Observers run nested inside the wait of `tool`: one that reconnects when a refused tool is told
// to quit launches a second tool, which that wait (for the first) neither waits for nor stops.
TEST_F(ToolLiaisonTest, AToolLaunchedByAQuitObserverDuringTheWaitIsLeftToConnect) {
  const auto stale = test::staleAuthorization();
  // Made from the administrator's password as it is now, so the second tool accepts it.
  const platform::SecretBytes password("changed-since");
  std::shared_ptr<platform::Authorization> current;
  ASSERT_EQ(platform::services().authorization->createAuthorization(test::SeededMachine::kAdminName, &password, {},
                                                                    platform::kAuthorizationFlagDefaults, &current),
            platform::errAuthorizationSuccess);
  bool reconnected = false;
  const platform::ScopedObserver reconnect(std::string(kWriteconfigQuitNotification), liaison_.get(),
                                           [&](const platform::Notification&) {
                                             if (reconnected) return;
                                             reconnected = true;
                                             liaison_->connectUsingAuthorization(current);
                                           });
  liaison_->connectUsingAuthorization(stale);
  const pid_t first = liaison_->toolProcessID();
  const FileDescriptor firstTool = test::pidfdOf(first);
  ASSERT_TRUE(firstTool);

  EXPECT_TRUE(liaison_->tool().empty()) << "the tool waited for refused the authorization";
  ASSERT_TRUE(reconnected);
  const pid_t second = liaison_->toolProcessID();
  ASSERT_NE(second, 0) << "the second tool was stopped";
  EXPECT_NE(second, first);
  const FileDescriptor secondTool = test::pidfdOf(second);
  ASSERT_TRUE(secondTool);
  // Once the first tool has gone, the second still starts and connects.
  EXPECT_TRUE(test::endsSoon(firstTool));
  EXPECT_FALSE(liaison_->tool().empty());
  EXPECT_EQ(liaison_->toolProcessID(), second);
  EXPECT_FALSE(test::hasEnded(secondTool.get()));
  EXPECT_EQ(liaison_->authorization(), current);
  EXPECT_EQ(liaison_->clientCount(), 1);
  EXPECT_EQ(notes_.started, 1);
  EXPECT_EQ(notes_.quit, 1);
}

// Tools told to quit are reaped when the liaison is next asked about its tool, not only at the
// next connect or disconnect.
TEST_F(ToolLiaisonTest, AQuitToolIsReapedByTheNextQuestion) {
  const std::pair<const char*, std::function<void()>> questions[] = {
      {"isConnected", [this] { (void)liaison_->isConnected(); }},
      {"tool", [this] { (void)liaison_->tool(); }},
  };
  for (const auto& [name, ask] : questions) {
    SCOPED_TRACE(name);
    liaison_->connectUsingAuthorization(test::adminAuthorization());
    ASSERT_FALSE(liaison_->tool().empty());
    const pid_t pid = liaison_->toolProcessID();
    const FileDescriptor tool = test::pidfdOf(pid);
    liaison_->disconnect();
    ASSERT_TRUE(test::endsSoon(tool));
    EXPECT_EQ(::kill(pid, 0), 0) << "a zombie until reaped";
    ask();
    EXPECT_EQ(::kill(pid, 0), -1) << "still a zombie";
    EXPECT_EQ(errno, ESRCH);
  }
}

// Whether `signal` is pending for the process (its own or a thread's queue).
bool isPending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  unsigned long long pending = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) pending |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (pending >> (signal - 1)) & 1u;
}

// A tool that does not end after it was told to quit is sent SIGTERM by the first question asked
// after the grace period. The tool is kept stopped, so it cannot read its quit, and the signal
// stays pending where it can be seen.
TEST_F(ToolLiaisonTest, AToolThatDoesNotQuitIsSentSigtermAfterTheGracePeriod) {
  liaison_->connectUsingAuthorization(test::adminAuthorization());
  ASSERT_FALSE(liaison_->tool().empty());
  const pid_t pid = liaison_->toolProcessID();
  const FileDescriptor tool = test::pidfdOf(pid);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOWAIT), 0);

  ToolLiaison::setRetiredToolGraceForTesting(std::chrono::hours(1));
  liaison_->disconnect();
  EXPECT_EQ(notes_.quit, 1);
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_FALSE(isPending(pid, SIGTERM)) << "sent within the grace period";

  ToolLiaison::setRetiredToolGraceForTesting(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  LogCapture log;
  EXPECT_FALSE(liaison_->isConnected());
  EXPECT_TRUE(isPending(pid, SIGTERM));
  EXPECT_THAT(log.lines(), ElementsAre("writeconfig did not quit in time and was stopped"));
  (void)liaison_->isConnected();
  EXPECT_EQ(log.lines().size(), 1u) << "sent once";

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(test::endsSoon(tool));
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGTERM);
  ToolLiaison::setRetiredToolGraceForTesting(std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace ostrel::frame
