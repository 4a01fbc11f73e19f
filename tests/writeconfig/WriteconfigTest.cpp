// SPDX-License-Identifier: LGPL-2.1-or-later
// The built writeconfig, driven the way the tool liaison drives it: the test registers a
// connection whose root object answers the call-back, launches the tool from the resource folder
// with the connection's name on its standard input, and talks to the object the tool hands back.
// The tool works on the test's sandbox machine (OSTREL_ROOT) and logs to standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/PasswordCheckGate.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/SystemdServices.h"
#include "tests/support/Faillock.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedObject.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

extern char** environ;

namespace ostrel::writeconfig {
namespace {

using frame::AuthorizationWire;
using frame::WriteConfigProtocolProxy;
using platform::services;
using test::kNobody;
using test::SeededMachine;

constexpr const char* kName = "writeconfig-test";

// A safety net only: a test that reaches it has already failed.
std::chrono::steady_clock::time_point safetyDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

// The test's environment (OSTREL_ROOT at the sandbox, OSTREL_RESOURCE_DIR) with the tool's log
// mirrored to standard error.
std::vector<std::string> toolEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("OSTREL_LOG_STDERR=")) entries.emplace_back(*entry);
  }
  entries.emplace_back("OSTREL_LOG_STDERR=1");
  return entries;
}

long countLines(const std::string& output, const std::string& line) {
  std::istringstream in(output);
  long count = 0;
  for (std::string got; std::getline(in, got);) count += got == line ? 1 : 0;
  return count;
}

bool hasLine(const std::string& output, const std::string& line) {
  return countLines(output, line) > 0;
}

std::string readFile(const std::string& path) {
  std::ostringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// How the tool's refusal lines name this process, its liaison: by its socket's credentials.
std::string fromThisProcess() {
  return "from user " + std::to_string(::geteuid()) + " (pid " + std::to_string(::getpid()) + ")";
}

// The tool's refusal line for `subject` claimed by this process, with `why` after it.
std::string refusalLine(const std::string& subject, const std::string& why) {
  return "writeconfig: authenticateUsingAuthorization: refused \"" + subject + "\" " + fromThisProcess() + why;
}

AuthorizationWire passwordAuthorization(const std::string& user, std::uint32_t uid, const std::string& password) {
  return {user, uid, "password", Data(password.begin(), password.end()), {"system.privilege.admin"}};
}

AuthorizationWire adminAuthorization() {
  return passwordAuthorization(SeededMachine::kAdminName, SeededMachine::kAdminID, SeededMachine::kAdminPassword);
}

// The test's side of the start-up exchange: the root object the tool calls back, which then does
// what the test asks of it while the tool's wakeup: is still outstanding.
class TestLiaison final : public frame::HelperCallbackProtocol {
 public:
  void wakeup(const platform::ObjectReference& tool) override {
    proxy = WriteConfigProtocolProxy(tool.proxy());
    woke = true;
    if (onWakeup) onWakeup(proxy);
  }
  std::function<void(WriteConfigProtocolProxy&)> onWakeup;
  WriteConfigProtocolProxy proxy;
  bool woke = false;
};

// One launched tool and the connection it was started for.
class ToolRun {
 public:
  // `onWakeup` runs inside the tool's wakeup:, as the liaison's authentication does.
  explicit ToolRun(std::function<void(WriteConfigProtocolProxy&)> onWakeup = {}) {
    liaison_.onWakeup = std::move(onWakeup);
    connection_ = services().distributedObjects->registerConnection(kName, object_, platform::Access::Private);
  }
  // Launches the tool with `input` on its standard input; serves the connection until the tool
  // has called back (true) or ended (false).
  bool start(const std::string& input = kName) {
    if (!connection_) return false;
    platform::LaunchOptions options;
    options.executable = platform::resourcePath("writeconfig");
    options.standardInputPipe = true;
    options.captureOutput = true;
    options.environment = toolEnvironment();
    child_ = services().processLauncher->launch(options);
    if (!child_) return false;
    child_->writeInput(input);
    child_->closeInput();
    return services().runLoop->serveAlone(*connection_, {.done = [this] { return liaison_.woke; },
                                                         .pidfd = child_->pidfd(),
                                                         .deadline = safetyDeadline()}) == platform::WaitResult::Done;
  }
  [[nodiscard]] WriteConfigProtocolProxy& tool() { return liaison_.proxy; }
  [[nodiscard]] bool woke() const { return liaison_.woke; }
  // Drops the connection, as a liaison that goes away does.
  void closeConnection() { connection_.reset(); }
  // Waits for the tool to end; its status. Its log is output() from then on.
  platform::ExitStatus finish() { return child_ ? child_->wait() : platform::ExitStatus{}; }
  [[nodiscard]] const std::string& output() const { return child_->output(); }
  // Quits the tool and waits for it; whether it ended with status 0.
  bool quit() {
    tool().quit();
    return finish().success();
  }

 private:
  TestLiaison liaison_;
  frame::HelperCallbackProtocolObject object_{liaison_};
  std::unique_ptr<platform::Connection> connection_;
  std::unique_ptr<platform::ChildProcess> child_;
};

// A tool that has accepted the seeded administrator's authorization.
class AuthenticatedTool {
 public:
  AuthenticatedTool()
      : run_([this](WriteConfigProtocolProxy& tool) {
          accepted_ = tool.authenticateUsingAuthorization(adminAuthorization());
        }) {}
  // Starts the tool; whether it called back and accepted the authorization.
  bool start() { return run_.start() && accepted_; }
  WriteConfigProtocolProxy& tool() { return run_.tool(); }
  ToolRun& run() { return run_; }

 private:
  bool accepted_ = false;
  ToolRun run_;
};

// ---- Authentication ----------------------------------------------------------------------------

TEST(WriteconfigTest, AnswersAnAuthorizationByWhatItProves) {
  SeededMachine machine;
  using Send = std::function<bool(WriteConfigProtocolProxy&)>;
  const auto sending = [](AuthorizationWire wire) {
    return Send([wire](WriteConfigProtocolProxy& tool) { return tool.authenticateUsingAuthorization(wire); });
  };
  struct Case {
    const char* label;
    Send send;
    bool accepted;
    std::string logLine;
  };
  const Case cases[] = {
      {"an administrator's password", sending(adminAuthorization()), true, "writeconfig: authenticated ada (user 501)"},
      {"a root credential from a root peer", sending({"root", 0, "root", {}, {"system.privilege.admin"}}), true,
       "writeconfig: authenticated root (user 0)"},
      {"an ordinary user's password",
       sending(passwordAuthorization(SeededMachine::kUserName, SeededMachine::kUserID, SeededMachine::kUserPassword)),
       false, refusalLine("bob", " (-6601)")},
      {"a wrong password", sending(passwordAuthorization(SeededMachine::kAdminName, SeededMachine::kAdminID, "guess")),
       false, refusalLine("ada", " (-6601)")},
      {"the administrator's password under another user ID",
       sending(passwordAuthorization(SeededMachine::kAdminName, SeededMachine::kUserID, SeededMachine::kAdminPassword)),
       false, refusalLine("ada", " (-6601)")},
      {"no credential", sending({"ada", 501, "none", {}, {}}), false, refusalLine("ada", " (-6601)")},
      {"an unknown credential kind", sending({"ada", 501, "ticket", {'x'}, {}}), false, refusalLine("ada", " (-6603)")},
      {"a subject name that would end the log line",
       sending(passwordAuthorization("ada\nwriteconfig: authenticated root (user 0)", SeededMachine::kAdminID,
                                     SeededMachine::kAdminPassword)),
       false, refusalLine("ada?writeconfig: authenticated root (user 0)", " (-6601)")},
      {"a garbled wire form",
       [](WriteConfigProtocolProxy& tool) {
         // A string where the structure belongs: the dispatch refuses it before the tool sees it.
         platform::MessageSpec spec = frame::WriteConfigProtocol::msg_authenticateUsingAuthorization.spec;
         spec.arguments = "s";
         bool answer = true;
         const bool sent = tool.proxy().send(
             spec, [](platform::MessageWriter& out) { return out.writeString("ada:ada-sandbox-pass"); },
             [&](platform::MessageReader& in) { return in.readBoolean(&answer); });
         return sent && answer;
       },
       false, "WriteConfigProtocol: refused authenticateUsingAuthorization: with arguments of the wrong types (s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The test's own socket credentials are the peer's: root only when the suite runs as root.
    if (std::string_view(c.label) == "a root credential from a root peer" && geteuid() != 0) continue;
    bool answer = !c.accepted;
    ToolRun run([&](WriteConfigProtocolProxy& tool) { answer = c.send(tool); });
    ASSERT_TRUE(run.start());
    EXPECT_EQ(answer, c.accepted);
    EXPECT_TRUE(run.quit()) << run.output();
    EXPECT_TRUE(hasLine(run.output(), c.logLine)) << run.output();
    EXPECT_EQ(run.output().find("sandbox-pass"), std::string::npos) << "a password reached the log";
  }
}

TEST(WriteconfigTest, ADisabledAdministratorsPasswordIsRefused) {
  SeededMachine machine;
  const struct {
    const char* what;
    std::optional<std::string> authority;
    std::optional<std::string> passwordField;
  } disabled[] = {
      {"disabled as disableUser leaves it", ";basic;", "*"},
      {"a disabling authority", ";DisabledUser;", "********"},
  };
  for (const auto& c : disabled) {
    SCOPED_TRACE(c.what);
    machine.setLoginState(SeededMachine::kAdminName, c.authority, c.passwordField);
    bool answer = true;
    ToolRun run(
        [&](WriteConfigProtocolProxy& tool) { answer = tool.authenticateUsingAuthorization(adminAuthorization()); });
    ASSERT_TRUE(run.start());
    EXPECT_FALSE(answer);
    EXPECT_TRUE(run.finish().success());
    EXPECT_TRUE(hasLine(run.output(), refusalLine("ada", " (-6601)"))) << run.output();
  }
}

// The password gate is for callers who could not check passwords themselves: root's checks are
// neither delayed nor refused for the account's failures, nor recorded.
TEST(WriteconfigTest, ARootCallerPassesNoPasswordGate) {
  if (geteuid() != 0) GTEST_SKIP() << "the caller must be root";
  SeededMachine machine;
  const std::string failures = machine.path("/run/faillock");
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  test::writeFaillockRecords(failures, SeededMachine::kAdminName, {now, now, now});
  const std::string before = readFile(failures + "/" + SeededMachine::kAdminName);
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start()) << tool.run().output();
  EXPECT_TRUE(tool.run().quit());
  EXPECT_EQ(readFile(failures + "/" + SeededMachine::kAdminName), before);
  EXPECT_FALSE(std::filesystem::exists(failures + "/" + std::string(platform::PasswordCheckGate::kLockFileName)));
}

TEST(WriteconfigTest, ARootCredentialFromAnUnprivilegedPeerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the liaison as another user";
  SeededMachine machine;
  const std::string hostconfig = readFile(machine.path("/etc/hostconfig"));
  ASSERT_TRUE(test::giveToNobody(machine.root()));
  // The liaison drops to "nobody", so the tool it launches runs as "nobody" too and its peer's
  // socket says so; the forged wire form claims root all the same.
  test::PeerProcess liaison([] {
    if (!test::dropToNobody()) return 10;
    bool answer = true;
    // Sent while the tool's call-back is outstanding: a refusal ends the run once that returns.
    ToolRun run([&](WriteConfigProtocolProxy& tool) {
      answer = tool.authenticateUsingAuthorization({"root", 0, "root", {}, {"system.privilege.admin"}});
      tool.writeHostconfigContents("FORGED=-YES-\n");
    });
    if (!run.start()) return 11;
    if (answer) return 12;
    if (!run.quit()) return 13;
    if (!hasLine(run.output(), refusalLine("root", " (-6601)"))) return 14;
    return hasLine(run.output(), "writeconfig: writeHostconfigContents: refused: not authenticated") ? 0 : 15;
  });
  EXPECT_EQ(liaison.wait(), 0);
  EXPECT_EQ(readFile(machine.path("/etc/hostconfig")), hostconfig);
}

// What the built tool did with a connection name: its exit status and log.
struct ToolEnd {
  platform::ExitStatus status;
  std::string output;
};

// Launches the tool with `name` on its standard input and waits for its end.
ToolEnd runTool(const std::string& name) {
  platform::LaunchOptions options;
  options.executable = platform::resourcePath("writeconfig");
  options.standardInputPipe = true;
  options.captureOutput = true;
  options.environment = toolEnvironment();
  const auto tool = services().processLauncher->launch(options);
  if (!tool) return {};
  tool->writeInput(name);
  tool->closeInput();
  const platform::ExitStatus status = tool->wait();
  return {status, tool->output()};
}

// The same, with the tool started by "nobody".
ToolEnd runToolAsNobody(const std::string& name) {
  const test::UnprivilegedRun run = test::runUnprivileged([&] {
    const ToolEnd end = runTool(name);
    return std::to_string(end.status.exited ? end.status.code : -1) + "\n" + end.output;
  });
  if (!run.dropped || !run.exited) return {{}, run.problems()};
  const std::size_t lineEnd = run.report.find('\n');
  return {{true, std::stoi(run.report.substr(0, lineEnd)), 0}, run.report.substr(lineEnd + 1)};
}

// A listening socket the test makes at `path` and gives to `owner` with `mode`. It accepts
// nothing by itself, so whatever connected to it is still queued.
class BareListener {
 public:
  BareListener(const std::string& path, uid_t owner, mode_t mode) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_.get(), 16) == 0 && ::lchown(path.c_str(), owner, owner) == 0 && ::chmod(path.c_str(), mode) == 0;
  }
  ~BareListener() { ::unlink(path_.c_str()); }
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  // The connection queued first, or an empty descriptor.
  FileDescriptor next() { return FileDescriptor(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }

 private:
  std::string path_;
  FileDescriptor fd_;
  bool ok_ = false;
};

// The tool runs with root's rights and passes any socket's mode: it calls back only on a socket
// that is the name itself, owned by the user who started it and served by that user.
TEST(WriteconfigTest, CallsBackOnlyOnASocketOfItsOwnUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool and the liaison as different users";
  SeededMachine machine;
  ASSERT_TRUE(test::giveToNobody(machine.root()));
  const std::string socket = platform::connectionSocketPath(kName);
  const std::string refused =
      std::string("writeconfig: cannot call back on the connection ") + kName + ": refused " + socket + ": ";
  const std::string nobody = std::to_string(kNobody);
  enum class Listener { RootOnlyFolderLinkedTo, Nobodys, Roots, NobodysServedByRoot };
  struct Case {
    const char* label;
    Listener listener;
    bool toolAsNobody;
    std::string logLine;
  };
  const Case cases[] = {
      {"a link to a root-only socket", Listener::RootOnlyFolderLinkedTo, false, refused + "it is a symbolic link"},
      {"a socket of another user", Listener::Nobodys, false, refused + "it belongs to user " + nobody + ", not 0"},
      {"a socket of root open to all", Listener::Roots, true, refused + "it belongs to user 0, not " + nobody},
      {"a socket given away by root", Listener::NobodysServedByRoot, true,
       refused + "it is served by user 0, not " + nobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<BareListener> bare;
    std::unique_ptr<test::PeerProcess> liaison;
    switch (c.listener) {
      case Listener::RootOnlyFolderLinkedTo: {
        const std::string folder = machine.path("/private/root-only");
        std::filesystem::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        bare = std::make_unique<BareListener>(folder + "/socket", 0, 0600);
        std::filesystem::create_symlink(folder + "/socket", socket);
        break;
      }
      case Listener::Nobodys:
        liaison = std::make_unique<test::PeerProcess>([] {
          if (!test::dropToNobody()) return 10;
          TestLiaison root;
          frame::HelperCallbackProtocolObject object(root);
          const auto connection =
              services().distributedObjects->registerConnection(kName, object, platform::Access::Private);
          if (!connection) return 11;
          test::PeerProcess::signalReady();
          services().runLoop->runUntil(safetyDeadline(), [&] { return root.woke; });
          return root.woke ? 12 : 13;
        });
        ASSERT_TRUE(liaison->waitReady());
        break;
      case Listener::Roots:
        bare = std::make_unique<BareListener>(socket, 0, 0666);
        break;
      case Listener::NobodysServedByRoot:
        bare = std::make_unique<BareListener>(socket, kNobody, 0600);
        break;
    }
    ASSERT_TRUE(!bare || bare->ok());
    const ToolEnd end = c.toolAsNobody ? runToolAsNobody(kName) : runTool(kName);
    EXPECT_TRUE(end.status.exited) << end.output;
    EXPECT_EQ(end.status.code, static_cast<int>(frame::HelperStartFailure::NotTrusted));
    EXPECT_TRUE(hasLine(end.output, c.logLine)) << end.output;
    if (bare) {
      FileDescriptor reached = bare->next();
      // Only the listener's credentials tell the last case, so the tool connected to learn them;
      // it sent nothing before it knew.
      EXPECT_EQ(static_cast<bool>(reached), c.listener == Listener::NobodysServedByRoot);
      char byte = 0;
      if (reached) {
        EXPECT_EQ(::recv(reached.get(), &byte, 1, MSG_DONTWAIT), 0) << "the tool wrote to it";
      }
    }
    if (liaison) {
      EXPECT_FALSE(test::hasEnded(liaison->pidfd())) << "the liaison was called back";
    }
    liaison.reset();
    bare.reset();
    std::filesystem::remove(socket);
  }
}

TEST(WriteconfigTest, NothingIsCarriedOutBeforeAnAuthorizationIsAccepted) {
  SeededMachine machine;
  const std::string hostconfig = machine.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\n");
  bool answer = true;
  bool created = true;
  bool switched = true;
  machine.sandbox().write("/lib/systemd/system/ssh.service", "[Install]\nWantedBy=multi-user.target\n");
  // Sent while the tool's call-back is outstanding: a refusal ends the run once that returns.
  ToolRun run([&](WriteConfigProtocolProxy& tool) {
    answer = tool.authenticateUsingAuthorization(
        passwordAuthorization(SeededMachine::kUserName, SeededMachine::kUserID, SeededMachine::kUserPassword));
    tool.writeHostconfigContents("TIMESYNC=-NO-\n");
    tool.scSetComputerName("Bob's machine");
    tool.scSetZeroConfName("bob");
    created = tool.createHomeDirectory(Dictionary{{"homeDir", "/Users/bob"}});
    switched = tool.setService_enabled("ssh", true);
  });
  ASSERT_TRUE(run.start());
  EXPECT_FALSE(answer);
  EXPECT_FALSE(created);
  EXPECT_FALSE(switched);
  EXPECT_TRUE(run.quit());
  EXPECT_EQ(readFile(hostconfig), "TIMESYNC=-YES-\n");
  EXPECT_FALSE(std::filesystem::exists(machine.path("/etc/machine-info")));
  EXPECT_FALSE(std::filesystem::exists(machine.path("/etc/avahi")));
  EXPECT_FALSE(std::filesystem::exists(machine.path("/etc/systemd/system/multi-user.target.wants")));
  for (const char* selector : {"writeHostconfigContents:", "scSetComputerName:", "scSetZeroConfName:",
                               "createHomeDirectory:", "setService:enabled:"}) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(hasLine(run.output(), std::string("writeconfig: ") + selector + " refused: not authenticated"))
        << run.output();
  }
  EXPECT_EQ(run.output().find("is not available yet"), std::string::npos);
}

// An argument of each type for a message sent only to be refused: its zero value, but a live
// object for a reference (an empty one cannot be sent).
template <class T>
T anArgument() {
  if constexpr (std::is_same_v<T, platform::ObjectReference>) {
    return platform::ObjectReference(
        std::make_shared<frame::HelperCallbackProtocolObject>(std::make_shared<TestLiaison>()));
  } else {
    return frame::Wire<T>::zero();
  }
}

// Sends a message with such arguments; whether it was answered with its zero value (a message
// without a result has nothing else to answer).
template <class R, class... A>
bool answersItsZeroValue(const platform::Proxy& proxy, const frame::Message<R, A...>& message) {
  if constexpr (std::is_void_v<frame::Out<R>>) {
    frame::send(proxy, message, anArgument<A>()...);
    return true;
  } else {
    return frame::send(proxy, message, anArgument<A>()...) == frame::Wire<R>::zero();
  }
}

#define SEND_IF_GATED(name, selector, admission, timeout, R, ...)                     \
  if (frame::Admission::admission == frame::Admission::Gated) {                       \
    gated.push_back(selector);                                                        \
    if (!answersItsZeroValue(tool.proxy(), frame::WriteConfigProtocol::msg_##name)) { \
      answered.push_back(selector);                                                   \
    }                                                                                 \
  } else {                                                                            \
    open.push_back(selector);                                                         \
  }
#define SEND_SET_IF_GATED(Set, TABLE) TABLE(SEND_IF_GATED)

// The gate is in the dispatch: before an authorization is accepted, every message of every set
// but the two the tables mark as open is refused and answered with its zero value, without its
// handler running; once one is accepted, the same tool carries them out.
TEST(WriteconfigTest, EveryGatedMessageIsRefusedBeforeAuthentication) {
  SeededMachine machine;
  const std::string hostconfig = machine.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\n");
  std::vector<std::string> gated;
  std::vector<std::string> open;
  std::vector<std::string> answered;  // with something else than the zero value
  bool accepted = false;
  ToolRun run([&](WriteConfigProtocolProxy& tool) {
    OSTREL_WRITE_CONFIG_SETS(SEND_SET_IF_GATED)
    accepted = tool.authenticateUsingAuthorization(adminAuthorization());
    tool.writeHostconfigContents("TIMESYNC=-NO-\n");
  });
  ASSERT_TRUE(run.start());
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(run.quit());
  EXPECT_EQ(open, (std::vector<std::string>{"quit", "authenticateUsingAuthorization:"}));
  EXPECT_EQ(answered, std::vector<std::string>{});
  for (const std::string& selector : gated) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(hasLine(run.output(), "writeconfig: " + selector + " refused: not authenticated")) << run.output();
  }
  EXPECT_EQ(run.output().find("is not available yet"), std::string::npos) << "a handler ran";
  EXPECT_EQ(readFile(hostconfig), "TIMESYNC=-NO-\n");
}

// ---- The files it writes -----------------------------------------------------------------------

TEST(WriteconfigTest, ReplacesHostconfigAtomicallyWithMode0644) {
  SeededMachine machine;
  const std::string hostconfig = machine.sandbox().write("/etc/hostconfig", "# old\nTIMESYNC=-YES-\n");
  ASSERT_EQ(::chmod(hostconfig.c_str(), 0600), 0);
  struct stat before {};
  ASSERT_EQ(::stat(hostconfig.c_str(), &before), 0);
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  tool.tool().writeHostconfigContents("# old\nTIMESYNC=-NO-\nAFPSERVER=-YES-\n");
  struct stat after {};
  ASSERT_EQ(::stat(hostconfig.c_str(), &after), 0);
  EXPECT_EQ(readFile(hostconfig), "# old\nTIMESYNC=-NO-\nAFPSERVER=-YES-\n");
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not the old one rewritten";
  if (geteuid() == 0) {
    // The tool sets the owner only when it runs as root.
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, 0u);
  }
  // A file whose every variable was removed becomes empty.
  tool.tool().writeHostconfigContents("");
  EXPECT_EQ(readFile(hostconfig), "");
  EXPECT_TRUE(tool.run().quit());
  for (const auto& entry : std::filesystem::directory_iterator(machine.path("/etc"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << "left behind: " << entry.path();
  }
}

TEST(WriteconfigTest, SetsTheComputerNameInMachineInfoAndKeepsItsOtherLines) {
  SeededMachine machine;
  const std::string machineInfo = machine.sandbox().write(
      "/etc/machine-info", "# set by hand\nPRETTY_HOSTNAME=Old\nICON_NAME=computer-laptop\nPRETTY_HOSTNAME=Dup\n");
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  tool.tool().scSetComputerName("Ada's \"Mac\" $HOME `id` \\ é");
  const std::string expected =
      "# set by hand\nPRETTY_HOSTNAME=\"Ada's \\\"Mac\\\" \\$HOME \\`id\\` \\\\ é\"\nICON_NAME=computer-laptop\n";
  EXPECT_EQ(readFile(machineInfo), expected);
  struct stat st {};
  ASSERT_EQ(::stat(machineInfo.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  for (const char* bad : {"", "two\nlines", "tab\there", "bell\a", "delete\x7f"}) {
    SCOPED_TRACE(bad);
    tool.tool().scSetComputerName(bad);
    EXPECT_EQ(readFile(machineInfo), expected);
  }
  EXPECT_TRUE(tool.run().quit());
  EXPECT_EQ(countLines(tool.run().output(),
                       "writeconfig: scSetComputerName: refused a name that is empty or holds control characters"),
            5);
}

TEST(WriteconfigTest, SetsTheZeroConfNameInTheServerSectionOfTheAvahiConfiguration) {
  SeededMachine machine;
  const std::string conf = machine.path("/etc/avahi/avahi-daemon.conf");
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  // No folder, no file: both are made.
  tool.tool().scSetZeroConfName("ada-mac");
  EXPECT_EQ(readFile(conf), "[server]\nhost-name=ada-mac\n");
  struct stat st {};
  ASSERT_EQ(::stat(machine.path("/etc/avahi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string existing =
      "# Avahi\n[server]\n#host-name=foo\nuse-ipv4=yes\nHost-Name = old\n\n[publish]\nhost-name=not-this-one\n"
      "[server]\nhost-name=dup\n";
  machine.sandbox().write("/etc/avahi/avahi-daemon.conf", existing);
  tool.tool().scSetZeroConfName("Ada’s-Mac");
  const std::string expected =
      "# Avahi\n[server]\n#host-name=foo\nuse-ipv4=yes\nhost-name=Ada’s-Mac\n\n[publish]\nhost-name=not-this-one\n"
      "[server]\n";
  EXPECT_EQ(readFile(conf), expected);
  const std::vector<std::string> badNames{
      "", "two words", "a=b", "a\nb", "ada.local", "back\\slash", "hash#", "semi;colon", std::string(64, 'a')};
  for (const std::string& bad : badNames) {
    SCOPED_TRACE(bad);
    tool.tool().scSetZeroConfName(bad);
    EXPECT_EQ(readFile(conf), expected);
  }
  EXPECT_TRUE(tool.run().quit());
  EXPECT_EQ(countLines(tool.run().output(),
                       "writeconfig: scSetZeroConfName: refused a name that is not one label of 1 to 63 bytes without "
                       "whitespace, control characters, '.', '=', '\\', '#' or ';'"),
            static_cast<long>(badNames.size()));
}

// A socket address holds at most 108 bytes; the sockets are reached through a descriptor of their
// folder, so a machine whose root path is longer than that works all the same.
// The links under the sandbox's etc/systemd/system, each with its target.
std::map<std::string, std::string> unitLinks(const SeededMachine& machine) {
  std::map<std::string, std::string> links;
  const std::filesystem::path folder = machine.path("/etc/systemd/system");
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink()) {
      links[it->path().lexically_relative(folder).string()] = std::filesystem::read_symlink(it->path()).string();
    }
  }
  return links;
}

// The tool switches a service by its label with the same service manager the library uses in
// process, on its own system root: the links it makes are those an in-process switch makes.
TEST(WriteconfigTest, SwitchesAServiceByItsLabelAsTheLibraryDoesInProcess) {
  SeededMachine machine;
  machine.sandbox().write("/lib/systemd/system/ssh.service",
                          "[Unit]\nDescription=OpenBSD Secure Shell server\n[Install]\nWantedBy=multi-user.target\n"
                          "Alias=sshd.service\n");
  machine.sandbox().write("/lib/systemd/system/vsftpd.service", "[Install]\nWantedBy=multi-user.target\n");
  std::filesystem::create_directories(machine.path("/etc/systemd/system"));
  ASSERT_EQ(::symlink("/dev/null", machine.path("/etc/systemd/system/vsftpd.service").c_str()), 0);
  const std::map<std::string, std::string> masked = unitLinks(machine);

  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  EXPECT_TRUE(tool.tool().setService_enabled("ssh", true));
  const std::map<std::string, std::string> byTool = unitLinks(machine);
  EXPECT_EQ(byTool.at("multi-user.target.wants/ssh.service"), "/lib/systemd/system/ssh.service");
  EXPECT_EQ(byTool.at("sshd.service"), "/lib/systemd/system/ssh.service");
  EXPECT_TRUE(tool.tool().setService_enabled("ssh", true)) << "enabling twice changes nothing and succeeds";
  EXPECT_EQ(unitLinks(machine), byTool);
  EXPECT_TRUE(tool.tool().setService_enabled("ssh", false));
  EXPECT_EQ(unitLinks(machine), masked);

  const struct {
    const char* what;
    std::string label;
    bool enabled;
    std::string line;
  } refused[] = {
      {"a label outside the table", "no.such.label", true,
       "refused the label \"no.such.label\": no service has that label (-6701)"},
      {"labels are exact", "SSH", true, "refused the label \"SSH\": no service has that label (-6701)"},
      {"a label this system has no service for", "eppc", true,
       "refused the label \"eppc\": this system has no such service (-6702)"},
      {"a label whose unit is not installed", "org.apache.httpd", true,
       "refused the label \"org.apache.httpd\": the service is not installed (-6703)"},
      {"a label that would end the log line", "ssh\nwriteconfig: authenticated root (user 0)", true,
       "refused the label \"ssh?writeconfig: authenticated root (user 0)\": no service has that label (-6701)"},
      {"a masked unit", "ftp", true, "cannot enable \"ftp\": the unit is masked (-6704)"},
      {"a masked unit, off", "ftp", false, "cannot disable \"ftp\": the unit is masked (-6704)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(tool.tool().setService_enabled(c.label, c.enabled));
    EXPECT_EQ(unitLinks(machine), masked);
  }
  EXPECT_TRUE(tool.run().quit());
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(hasLine(tool.run().output(), "writeconfig: setService:enabled: " + c.line)) << tool.run().output();
  }

  // The same switch made in process leaves the same links.
  ASSERT_EQ(platform::native::enableUnit(machine.root(), "ssh.service"), platform::kServiceNoError);
  EXPECT_EQ(unitLinks(machine), byTool);
}

TEST(WriteconfigTest, WritesOnAMachineWhoseRootPathIsLongerThanASocketAddress) {
  test::TempDir base;
  std::string parent = base.path();
  while (parent.size() < 130) parent += "/a-folder-with-a-long-name";
  std::filesystem::create_directories(parent);
  std::optional<SeededMachine> machine;
  {
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", parent.c_str(), 1);
    machine.emplace();
    if (saved) {
      ::setenv("TMPDIR", saved->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ASSERT_GE(machine->root().size(), 145u);
  ASSERT_GT(platform::connectionSocketPath(kName).size(), sizeof(sockaddr_un::sun_path));
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start()) << tool.run().output();
  tool.tool().writeHostconfigContents("TIMESYNC=-NO-\n");
  EXPECT_TRUE(tool.run().quit()) << tool.run().output();
  EXPECT_EQ(readFile(machine->path("/etc/hostconfig")), "TIMESYNC=-NO-\n");
}

// ---- Messages not carried out yet ----------------------------------------------------------------

TEST(WriteconfigTest, MessagesNotCarriedOutYetAnswerTheirZeroValueAndSaySo) {
  SeededMachine machine;
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  WriteConfigProtocolProxy& proxy = tool.tool();
  // Messages no part of the library carries out yet, one of each kind of result.
  EXPECT_FALSE(proxy.appendData_toFilePath(Data{'x'}, "/Users/ada/file"));
  EXPECT_EQ(proxy.createDiskImage(Dictionary{}), std::nullopt);
  EXPECT_EQ(proxy.changeNimbrelKeychainItemsToNewHost(Value("host")), 0);
  proxy.killProcessName_withSignal("sleep", 15);
  proxy.kickBraskDForUID(501);
  proxy.setRemoteListening(true);
  EXPECT_FALSE(proxy.writePortableUserDict_homeDirPath_userName(Dictionary{}, "/Users/ada", "ada"));
  // Wrong argument types are the dispatch's to refuse: the handler never runs.
  platform::MessageSpec spec = frame::SharingWriteConfig::msg_scWriteHostname.spec;
  spec.arguments = "s";
  bool answer = true;
  EXPECT_TRUE(proxy.proxy().send(
      spec, [](platform::MessageWriter& out) { return out.writeString("host"); },
      [&](platform::MessageReader& in) { return in.readBoolean(&answer); }));
  EXPECT_FALSE(answer);
  EXPECT_TRUE(tool.run().quit());
  for (const char* selector : {"appendData:toFilePath:", "createDiskImage:", "changeNimbrelKeychainItemsToNewHost:",
                               "killProcessName:withSignal:", "kickBraskDForUID:", "setRemoteListening:",
                               "writePortableUserDict:homeDirPath:userName:"}) {
    SCOPED_TRACE(selector);
    EXPECT_TRUE(hasLine(tool.run().output(), std::string("writeconfig: ") + selector + " is not available yet"))
        << tool.run().output();
  }
  EXPECT_TRUE(hasLine(tool.run().output(),
                      "SharingWriteConfig: refused scWriteHostname: with arguments of the wrong types (s)"));
  EXPECT_FALSE(hasLine(tool.run().output(), "writeconfig: scWriteHostname: is not available yet"));
}

// ---- Its life --------------------------------------------------------------------------------------

TEST(WriteconfigTest, EndsOnQuitAndWhenTheConnectionCloses) {
  SeededMachine machine;
  {
    SCOPED_TRACE("quit");
    AuthenticatedTool tool;
    ASSERT_TRUE(tool.start());
    tool.tool().quit();
    EXPECT_TRUE(tool.run().finish().success());
    EXPECT_FALSE(hasLine(tool.run().output(), std::string("writeconfig: the connection ") + kName + " closed"));
  }
  {
    SCOPED_TRACE("the connection closes");
    AuthenticatedTool tool;
    ASSERT_TRUE(tool.start());
    tool.run().closeConnection();
    EXPECT_TRUE(tool.run().finish().success());
    EXPECT_TRUE(hasLine(tool.run().output(), std::string("writeconfig: the connection ") + kName + " closed"))
        << tool.run().output();
  }
}

// ---- Setuid hygiene ------------------------------------------------------------------------------

// A process of the built tool started by hand, for what the process launcher never does.
struct RawLaunch {
  pid_t pid = -1;
  int output = -1;  // standard output and error, unless closed

  // Starts the tool with `argv` (null-terminated, possibly just {nullptr}), `input` on its
  // standard input, standard output and error captured or closed, and `inherited` (when given)
  // open without close-on-exec.
  RawLaunch(std::vector<const char*> argv, const std::string& input, bool closeOutput,
            const std::string& inherited = "") {
    const std::string tool = platform::resourcePath("writeconfig");
    std::vector<std::string> environment = toolEnvironment();
    std::vector<const char*> envp;
    for (const auto& entry : environment) envp.push_back(entry.c_str());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) return;
    ::close(in[1]);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      if (!inherited.empty() && ::open(inherited.c_str(), O_RDONLY) < 0) ::_exit(126);
      if (closeOutput) {
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
      } else {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
      }
      ::execve(tool.c_str(), const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    output = out[0];
  }
  ~RawLaunch() {
    if (output >= 0) ::close(output);
  }
  // Waits for the end; the exit status (-1 when it did not exit) and its output.
  int wait(std::string* text) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(output, chunk, sizeof chunk)) > 0;) text->append(chunk, static_cast<std::size_t>(n));
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
};

TEST(WriteconfigTest, RefusesToRunWithoutAProgramName) {
  SeededMachine machine;
  ToolRun liaison;
  RawLaunch launch({nullptr}, kName, false);
  ASSERT_GT(launch.pid, 0);
  std::string output;
  EXPECT_NE(launch.wait(&output), 0);
  EXPECT_TRUE(hasLine(output, "writeconfig: refused to run without a program name")) << output;
  EXPECT_FALSE(liaison.woke());
}

// What the descriptors of a running process are open on.
std::vector<std::string> openFiles(pid_t pid, std::vector<int>* numbers) {
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
    numbers->push_back(std::stoi(entry.path().filename().string()));
  }
  return targets;
}

TEST(WriteconfigTest, StartsWithStandardOutputAndErrorClosedAndKeepsNoInheritedDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "reads another process's descriptors";
  SeededMachine machine;
  const std::string tool = platform::resourcePath("writeconfig");
  const std::string inherited = machine.sandbox().write("/private/inherited", "x");
  bool accepted = false;
  TestLiaison liaison;
  liaison.onWakeup = [&](WriteConfigProtocolProxy& proxy) {
    accepted = proxy.authenticateUsingAuthorization(adminAuthorization());
  };
  frame::HelperCallbackProtocolObject object(liaison);
  const auto connection = services().distributedObjects->registerConnection(kName, object, platform::Access::Private);
  ASSERT_TRUE(connection);
  RawLaunch launch({tool.c_str(), nullptr}, kName, true, inherited);
  ASSERT_GT(launch.pid, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launch.pid, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_EQ(services().runLoop->serveAlone(
                *connection, {.done = [&] { return liaison.woke; }, .pidfd = pidfd, .deadline = safetyDeadline()}),
            platform::WaitResult::Done);
  ::close(pidfd);
  EXPECT_TRUE(accepted);
  // The closed ones read and write /dev/null, so nothing the tool opens later (its log is still
  // mirrored to standard error) takes their place; the inherited one is gone.
  std::vector<int> numbers;
  const std::vector<std::string> targets = openFiles(launch.pid, &numbers);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(std::to_string(numbers[i]) + " -> " + targets[i]);
    if (numbers[i] == STDOUT_FILENO || numbers[i] == STDERR_FILENO) {
      EXPECT_EQ(targets[i], "/dev/null");
    }
    EXPECT_NE(targets[i], inherited);
  }
  EXPECT_GE(targets.size(), 3u);
  liaison.proxy.writeHostconfigContents("TIMESYNC=-NO-\n");
  liaison.proxy.quit();
  std::string output;
  EXPECT_EQ(launch.wait(&output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(readFile(machine.path("/etc/hostconfig")), "TIMESYNC=-NO-\n");
}

TEST(WriteconfigTest, InputThatIsNoConnectionNameEndsTheToolBeforeItConnects) {
  SeededMachine machine;
  // A bare listening socket where the liaison's would be: any connection attempt stays queued
  // on it, so an empty queue shows the tool never connected.
  BareListener listener(platform::connectionSocketPath(kName), ::getuid(), 0600);
  ASSERT_TRUE(listener.ok());
  struct Case {
    const char* label;
    std::string input;
    const char* logLine;
  };
  const std::string notAName =
      "writeconfig: refused a connection name that is not letters, digits, '-', '_' and '.' (at most 64, not "
      "starting with '.')";
  const Case cases[] = {
      {"nothing", "", "writeconfig: no connection name on standard input"},
      {"a path out of the folder", std::string("../ostrel/") + kName, notAName.c_str()},
      {"an absolute path", machine.path("/run/ostrel/") + kName, notAName.c_str()},
      {"a hidden name", std::string(".") + kName, notAName.c_str()},
      {"a line end", std::string(kName) + "\n", notAName.c_str()},
      {"a space", "writeconfig test", notAName.c_str()},
      {"65 characters", std::string(65, 'a'), notAName.c_str()},
      {"more than 255 bytes", std::string(kName) + std::string(300, 'a'),
       "writeconfig: refused a connection name longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    platform::LaunchOptions options;
    options.executable = platform::resourcePath("writeconfig");
    options.standardInputPipe = true;
    options.captureOutput = true;
    options.environment = toolEnvironment();
    const auto child = services().processLauncher->launch(options);
    ASSERT_TRUE(child);
    child->writeInput(c.input);
    child->closeInput();
    const platform::ExitStatus status = child->wait();
    EXPECT_TRUE(status.exited);
    EXPECT_NE(status.code, 0);
    EXPECT_TRUE(hasLine(child->output(), c.logLine)) << child->output();
    EXPECT_FALSE(listener.next()) << "the tool connected";
  }
}

// ---- One authorization per run -------------------------------------------------------------------

// Whatever the first answer was, a second authorization is answered NO without being checked, so
// one run cannot be used to try password after password.
TEST(WriteconfigTest, AnswersOnlyTheFirstAuthorizationOfARun) {
  SeededMachine machine;
  struct Case {
    const char* label;
    AuthorizationWire first;
    bool firstAccepted;
  };
  const Case cases[] = {
      {"after a refusal", passwordAuthorization(SeededMachine::kAdminName, SeededMachine::kAdminID, "guess"), false},
      {"after an acceptance", adminAuthorization(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool first = !c.firstAccepted;
    bool second = true;
    const std::string hostconfig = machine.sandbox().write("/etc/hostconfig", "TIMESYNC=-YES-\n");
    ToolRun run([&](WriteConfigProtocolProxy& tool) {
      first = tool.authenticateUsingAuthorization(c.first);
      second = tool.authenticateUsingAuthorization(adminAuthorization());
      // Asking twice costs even what the first answer granted.
      tool.writeHostconfigContents("TIMESYNC=-NO-\n");
    });
    ASSERT_TRUE(run.start());
    EXPECT_EQ(first, c.firstAccepted);
    EXPECT_FALSE(second) << "the right password, second in the run";
    EXPECT_TRUE(run.quit()) << run.output();
    EXPECT_EQ(readFile(hostconfig), "TIMESYNC=-YES-\n");
    EXPECT_TRUE(hasLine(run.output(), refusalLine("ada", ": an authorization was already answered in this run")))
        << run.output();
    EXPECT_EQ(countLines(run.output(), "writeconfig: authenticated ada (user 501)"), c.firstAccepted ? 1 : 0);
  }
}

// A refused authorization ends the tool by itself: neither quit nor a closed connection is needed.
TEST(WriteconfigTest, ARefusedAuthorizationEndsTheRun) {
  SeededMachine machine;
  bool answer = true;
  pid_t toolPid = 0;
  ToolRun run([&](WriteConfigProtocolProxy& tool) {
    const platform::IncomingMessage* message = platform::currentIncomingMessage();
    if (message && message->peer) toolPid = message->peer->pid;
    answer = tool.authenticateUsingAuthorization(
        passwordAuthorization(SeededMachine::kAdminName, SeededMachine::kAdminID, "guess"));
  });
  ASSERT_TRUE(run.start());
  EXPECT_FALSE(answer);
  ASSERT_GT(toolPid, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, toolPid, 0));
  ASSERT_GE(pidfd, 0);
  // The connection stays open and no quit is sent while the tool is given time to end.
  EXPECT_TRUE(test::runUntilEnded(pidfd, safetyDeadline()));
  ::close(pidfd);
  EXPECT_TRUE(run.finish().success()) << run.output();
  EXPECT_TRUE(hasLine(run.output(), refusalLine("ada", " (-6601)"))) << run.output();
  EXPECT_FALSE(hasLine(run.output(), std::string("writeconfig: the connection ") + kName + " closed"));
}

// ---- Sharing -------------------------------------------------------------------------------------

TEST(WriteconfigTest, SharingMessagesOnAnEmbeddedMachineSayWhatTheyCannotDo) {
  SeededMachine machine;
  AuthenticatedTool tool;
  ASSERT_TRUE(tool.start());
  WriteConfigProtocolProxy& proxy = tool.tool();
  proxy.sendSIGHUPToProcess("cupsd");
  EXPECT_EQ(proxy.setPrinterSharingEnabled(true), 2);  // ENOENT: no CUPS here
  EXPECT_FALSE(proxy.isPrinterSharingOn());
  EXPECT_FALSE(proxy.startPlexonAgent());
  EXPECT_FALSE(proxy.stopPlexonAgent());
  EXPECT_TRUE(proxy.setPlexonAgentControllerPassword("never-in-the-log"));
  proxy.setScreenSharingEnabled(true);
  EXPECT_FALSE(proxy.scSaveNatPrefs(Value("not a dictionary")));
  const Value nat(Dictionary{{"NatPortMapDisabled", Value(false)}, {"SharingDevices", Value(Array{Value("eth0")})}});
  EXPECT_TRUE(proxy.scSaveNatPrefs(nat));
  EXPECT_FALSE(proxy.setUserWebSharingEnabled(true));
  EXPECT_TRUE(tool.run().quit());
  const std::string& log = tool.run().output();
  for (const std::string& line : {
           "writeconfig: sendSIGHUPToProcess: \"cupsd\" not signalled: the system root " + machine.root() +
               " runs no processes of its own",
           std::string("writeconfig: setPrinterSharingEnabled: /etc/cups/cupsd.conf is missing: the printing system "
                       "is not installed"),
           std::string("writeconfig: startPlexonAgent: this system has no grid agent"),
           std::string("writeconfig: stopPlexonAgent: this system has no grid agent"),
           std::string("writeconfig: setScreenSharingEnabled: no VNC server to switch: the service is not installed "
                       "(-6703)"),
           std::string("writeconfig: scSaveNatPrefs: refused preferences that are not a dictionary"),
           std::string("writeconfig: setUserWebSharingEnabled: apache2 is not installed: "
                       "/etc/apache2/mods-available/userdir.load is missing"),
       }) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(hasLine(log, line)) << log;
  }
  EXPECT_EQ(log.find("never-in-the-log"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(machine.path("/etc/ostrel/sharing/screen-sharing")));
  EXPECT_EQ(readPropertyListFile(machine.path("/etc/ostrel/preferences/com.corvel.nat.plist")), nat);
}

}  // namespace
}  // namespace ostrel::writeconfig
