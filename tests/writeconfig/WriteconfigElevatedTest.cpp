// SPDX-License-Identifier: LGPL-2.1-or-later
// The built writeconfig installed setuid root and started by "nobody", as any local user can start
// it on a real machine. An elevated tool always works on "/", so the tool and its liaison run in a
// private mount namespace whose account files (/etc/passwd, shadow, group, gshadow), /var, /run and
// /dev are the sandbox's: there the tool finds the sandbox's accounts, directory store, failure
// records (<sandbox>/run/faillock) and connection folder, and its system log lines reach a socket
// the test reads. Nothing of the real machine is touched.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/PasswordCheckGate.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/InternetServices.h"
#include "tests/frame/FrameTestSupport.h"
#include "tests/support/Faillock.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

extern char** environ;

namespace ostrel::writeconfig {
namespace {

using frame::AuthorizationWire;
using frame::WriteConfigProtocolProxy;
using platform::readFaillockRecords;
using platform::services;
using test::SeededMachine;

constexpr const char* kName = "writeconfig-elevated-test";
// The devices an elevated tool may open, bound from the real /dev into the sandbox's.
constexpr const char* kDevices[] = {"null", "zero", "full", "random", "urandom", "tty"};
// The sandbox's accounts, bound over the real machine's in the namespace.
constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow"};
// The sandbox's unit folders, bound over the real machine's: where an elevated tool finds units
// and makes their links.
constexpr const char* kUnitFolders[] = {"/etc/systemd/system", "/lib/systemd/system"};

std::chrono::steady_clock::time_point safetyDeadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

AuthorizationWire adminAuthorization(const std::string& password) {
  return {SeededMachine::kAdminName,
          SeededMachine::kAdminID,
          "password",
          Data(password.begin(), password.end()),
          {"system.privilege.admin"}};
}

// The sandbox machine with a setuid-root copy of the tool, a /dev of its own with a system log
// socket, and the namespace to run a liaison of "nobody" in.
class ElevatedMachine {
 public:
  ElevatedMachine() : problem_(setUp()) {}

  // Why the machine could not be set up, or "" when it is.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] const SeededMachine& machine() const { return machine_; }
  [[nodiscard]] const std::string& tool() const { return tool_; }
  // The folder of the tool, as OSTREL_RESOURCE_DIR names it to a liaison.
  [[nodiscard]] std::string toolDirectory() const { return std::filesystem::path(tool_).parent_path().string(); }
  // Whether the tool finds the service label table beside itself, as an installed one does.
  [[nodiscard]] bool hasServiceLabels() const { return hasServiceLabels_; }
  [[nodiscard]] std::string failures() const { return machine_.path("/run/faillock"); }
  [[nodiscard]] std::size_t records() const {
    return readFaillockRecords(failures() + "/" + SeededMachine::kAdminName)
        .value_or(std::vector<platform::FaillockRecord>{})
        .size();
  }

  // Starts `body` in a child process that enters the namespace and drops to "nobody".
  [[nodiscard]] std::unique_ptr<test::PeerProcess> startAsNobody(const std::function<int()>& body) const {
    return std::make_unique<test::PeerProcess>([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 90;
      for (const char* device : kDevices) {
        const std::string real = std::string("/dev/") + device;
        if (::mount(real.c_str(), machine_.path(real).c_str(), nullptr, MS_BIND, nullptr) != 0) return 91;
      }
      // The tool reads the accounts only; a bind of each file is enough (a write, by rename, would fail).
      for (const char* file : kAccountFiles) {
        if (::mount(machine_.path(file).c_str(), file, nullptr, MS_BIND, nullptr) != 0) return 94;
      }
      for (const char* place : {"/dev", "/run", "/var"}) {
        if (::mount(machine_.path(place).c_str(), place, nullptr, MS_BIND | MS_REC, nullptr) != 0) return 92;
      }
      for (const char* folder : kUnitFolders) {
        if (::mount(machine_.path(folder).c_str(), folder, nullptr, MS_BIND, nullptr) != 0) return 95;
      }
      if (!test::dropToNobody()) return 93;
      return body();
    });
  }
  // startAsNobody and wait: the child's exit code, and its process ID in `*pid` when given.
  int runAsNobody(const std::function<int()>& body, pid_t* pid = nullptr) const {
    const auto child = startAsNobody(body);
    if (pid) *pid = child->pid();
    return child->wait();
  }

  // The tool's system log lines read so far (without the syslog header).
  std::vector<std::string> logLines() {
    char datagram[2048];
    for (ssize_t n; (n = ::recv(log_.get(), datagram, sizeof datagram, 0)) > 0;) {
      const std::string text(datagram, static_cast<std::size_t>(n));
      // "<11>Dec 24 20:14:19 writeconfig[1234]: text"
      const std::size_t start = text.find("]: ");
      lines_.push_back(start == std::string::npos ? text : text.substr(start + 3));
    }
    return lines_;
  }

 private:
  std::string setUp() {
    const auto failed = [](const std::string& what) { return what + ": " + std::strerror(errno); };
    // "nobody" must reach the sandbox's connection folder and the tool.
    if (::chmod(machine_.root().c_str(), 0755) != 0 || ::chmod(toolFolder_.path().c_str(), 0755) != 0) {
      return failed("chmod");
    }
    const std::string dev = machine_.path("/dev");
    if (::mkdir(dev.c_str(), 0755) != 0) return failed("mkdir " + dev);
    for (const char* device : kDevices) {
      if (::close(::open((dev + "/" + device).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)) != 0) {
        return failed(dev + "/" + device);
      }
    }
    if (::symlink("/proc/self/fd", (dev + "/fd").c_str()) != 0) return failed(dev + "/fd");
    log_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string logPath = dev + "/log";
    if (!log_ || logPath.size() >= sizeof address.sun_path) return failed("socket " + logPath);
    std::strcpy(address.sun_path, logPath.c_str());
    if (::bind(log_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return failed("bind");
    for (const char* folder : kUnitFolders) {
      std::error_code made;
      std::filesystem::create_directories(machine_.path(folder), made);
      if (made) return "mkdir " + machine_.path(folder) + ": " + made.message();
    }
    std::error_code error;
    // Laid out as in an installed prefix, so that the elevated tool, which takes no folder from
    // its environment, finds its shipped files beside itself.
    const std::string resourceSubdir = OSTREL_TEST_INSTALL_RESOURCE_SUBDIR;
    const std::string dataSubdir = OSTREL_TEST_INSTALL_DATA_SUBDIR;
    if (!resourceSubdir.empty() && !dataSubdir.empty()) {
      tool_ = toolFolder_.path() + "/" + resourceSubdir + "/writeconfig";
      const std::string labels = toolFolder_.path() + "/" + dataSubdir + "/service-labels";
      std::filesystem::create_directories(std::filesystem::path(tool_).parent_path(), error);
      std::filesystem::create_directories(std::filesystem::path(labels).parent_path(), error);
      if (!error) std::filesystem::copy_file(platform::dataPath("service-labels"), labels, error);
      if (error) return "lay out " + toolFolder_.path() + ": " + error.message();
      hasServiceLabels_ = true;
    }
    std::filesystem::copy_file(platform::resourcePath("writeconfig"), tool_, error);
    if (error) return "copy " + platform::resourcePath("writeconfig") + ": " + error.message();
    if (::chown(tool_.c_str(), 0, 0) != 0 || ::chmod(tool_.c_str(), 04755) != 0) return failed("setuid " + tool_);
    struct statvfs fs {};
    if (::statvfs(toolFolder_.path().c_str(), &fs) != 0 || (fs.f_flag & ST_NOSUID) != 0) {
      return failed(toolFolder_.path() + " allows no setuid programs");
    }
    return "";
  }

  SeededMachine machine_;
  test::TempDir toolFolder_;
  std::string tool_ = toolFolder_.file("writeconfig");
  FileDescriptor log_;
  std::vector<std::string> lines_;
  bool hasServiceLabels_ = false;
  std::string problem_;
};

// The liaison's side, in the namespace: the tool launched with the connection's name, and
// `onWakeup` run inside the tool's call-back with the tool's process.
class Liaison final : public frame::HelperCallbackProtocol {
 public:
  void wakeup(const platform::ObjectReference& tool) override {
    proxy_ = WriteConfigProtocolProxy(tool.proxy());
    woke_ = true;
    if (onWakeup) onWakeup(proxy_, *child_);
  }
  // Starts the tool and serves the connection until the tool has called back and that call has
  // been handled, or the tool has ended; then waits for the tool to end.
  platform::ExitStatus run(const std::string& tool) {
    frame::HelperCallbackProtocolObject object(*this);
    const auto connection = services().distributedObjects->registerConnection(kName, object, platform::Access::Private);
    if (!connection) return {};
    platform::LaunchOptions options;
    options.executable = tool;
    options.standardInputPipe = true;
    options.environment = std::vector<std::string>{};
    child_ = services().processLauncher->launch(options);
    if (!child_) return {};
    child_->writeInput(kName);
    child_->closeInput();
    (void)services().runLoop->serveAlone(
        *connection, {.done = [this] { return woke_; }, .pidfd = child_->pidfd(), .deadline = safetyDeadline()});
    // A safety net only: a tool still running after it is a failure of the test.
    pollfd ended{child_->pidfd(), POLLIN, 0};
    if (::poll(&ended, 1, 60'000) != 1) (void)child_->sendSignal(SIGKILL);
    return child_->wait();
  }
  std::function<void(WriteConfigProtocolProxy&, platform::ChildProcess&)> onWakeup;

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  WriteConfigProtocolProxy proxy_;
  bool woke_ = false;
};

// The process of `parent`'s child that runs `program`, once there is one; -1 when none came.
pid_t childRunning(pid_t parent, const std::string& program) {
  for (const auto deadline = safetyDeadline(); std::chrono::steady_clock::now() < deadline;) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ppid ...": the command may hold spaces, so read after its ')'.
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      std::string state;
      pid_t ppid = 0;
      std::error_code error;
      if (rest >> state >> ppid && ppid == parent &&
          std::filesystem::read_symlink(entry.path() / "exe", error) == program) {
        return static_cast<pid_t>(std::stoi(name));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// Whether `pid` sleeps in clock_nanosleep(2): the gate's delay, the only sleep of the tool. A
// safety deadline only.
bool sleepsInItsDelay(pid_t pid) {
  constexpr const char* kClockNanosleep = "230 ";  // x86-64
  for (const auto deadline = safetyDeadline(); std::chrono::steady_clock::now() < deadline;) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    if (!std::getline(syscall, line)) return false;
    if (line.starts_with(kClockNanosleep)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// An attacker's guess: the tool is killed while it waits out its delay, before any answer exists.
// The failure is on record all the same, so cutting runs short buys no guesses.
TEST(WriteconfigElevatedTest, ARunKilledAfterItsGuessStillCountsAFailure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the tool setuid and to make a mount namespace";
#if !defined(__x86_64__)
  GTEST_SKIP() << "tells the tool's delay by its x86-64 system call number";
#endif
  ElevatedMachine elevated;
  ASSERT_EQ(elevated.problem(), "");
  const auto liaison = elevated.startAsNobody([&] {
    bool answer = true;
    Liaison run;
    run.onWakeup = [&](WriteConfigProtocolProxy& tool, platform::ChildProcess&) {
      answer = tool.authenticateUsingAuthorization(adminAuthorization("a guess"));
    };
    const platform::ExitStatus status = run.run(elevated.tool());
    if (answer) return 10;
    return !status.exited && status.signal == SIGKILL ? 0 : 11;
  });
  const pid_t tool = childRunning(liaison->pid(), elevated.tool());
  ASSERT_GT(tool, 0) << "the tool did not start";
  ASSERT_TRUE(sleepsInItsDelay(tool));
  ASSERT_EQ(::kill(tool, SIGKILL), 0);
  EXPECT_EQ(liaison->wait(), 0) << "10: an answer came, 11: the tool was not killed";
  EXPECT_EQ(elevated.records(), 1u);
  const std::string shown = test::runFaillock({"--dir", elevated.failures(), "--user", SeededMachine::kAdminName});
  EXPECT_NE(shown.find("writeconfig"), std::string::npos) << shown;
}

// Three failures lock the account: then even the right password is refused, unchecked, and the
// log line says why and who asked, until `faillock --reset` clears the records.
TEST(WriteconfigElevatedTest, ALockOutRefusesEvenTheRightPasswordUntilFaillockResetsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the tool setuid and to make a mount namespace";
  ElevatedMachine elevated;
  ASSERT_EQ(elevated.problem(), "");
  const auto now = static_cast<std::int64_t>(::time(nullptr));
  test::writeFaillockRecords(elevated.failures(), SeededMachine::kAdminName, {now, now});
  pid_t liaisonPid = 0;
  const auto attempt = [&](const std::string& password) {
    return elevated.runAsNobody(
        [&] {
          bool answer = false;
          Liaison liaison;
          liaison.onWakeup = [&](WriteConfigProtocolProxy& tool, platform::ChildProcess&) {
            answer = tool.authenticateUsingAuthorization(adminAuthorization(password));
            // A refusal ends the run by itself; an accepted tool waits for its quit.
            if (answer) tool.quit();
          };
          const platform::ExitStatus status = liaison.run(elevated.tool());
          if (!status.exited) return 20;
          return answer ? 1 : 0;
        },
        &liaisonPid);
  };
  // The refusal line of the last attempt: the claimed user, and who asked by the socket's word.
  const auto refused = [&](const std::string& why) {
    const std::string line = "writeconfig: authenticateUsingAuthorization: refused \"ada\" from user " +
                             std::to_string(test::kNobody) + " (pid " + std::to_string(liaisonPid) + ")" + why;
    for (const std::string& logged : elevated.logLines()) {
      if (logged.starts_with(line)) return true;
    }
    return false;
  };

  EXPECT_EQ(attempt("a wrong guess"), 0);
  EXPECT_EQ(elevated.records(), 3u);
  EXPECT_TRUE(refused(" (-6601)"));

  EXPECT_EQ(attempt(SeededMachine::kAdminPassword), 0) << "the right password was accepted during the lock-out";
  EXPECT_EQ(elevated.records(), 3u) << "a refusal in a lock-out is no further failure";
  EXPECT_TRUE(refused(": the account is locked out after 3 failed password checks, until "));

  int status = -1;
  test::runFaillock({"--dir", elevated.failures(), "--user", SeededMachine::kAdminName, "--reset"}, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(attempt(SeededMachine::kAdminPassword), 1);
  EXPECT_EQ(elevated.records(), 0u) << "a right password clears the records";
  for (const std::string& line : elevated.logLines()) {
    EXPECT_EQ(line.find(SeededMachine::kAdminPassword), std::string::npos) << "a password reached the log";
  }
}

// An unprivileged front-end switches a service on a machine it cannot write: the file system
// refuses the library's own change, so the library sends it to the helper tool, which makes it
// with root's rights on "/", whose unit folders are the sandbox's here.
TEST(WriteconfigElevatedTest, AnUnprivilegedCallerSwitchesAServiceThroughTheTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to install the tool setuid and to make a mount namespace";
  ElevatedMachine elevated;
  ASSERT_EQ(elevated.problem(), "");
  if (!elevated.hasServiceLabels()) GTEST_SKIP() << "the install folders are outside the prefix";
  const SeededMachine& machine = elevated.machine();
  machine.sandbox().write("/lib/systemd/system/ssh.service", "[Install]\nWantedBy=multi-user.target\n");
  const std::string wants = machine.path("/etc/systemd/system/multi-user.target.wants");
  const std::string link = wants + "/ssh.service";
  // Made while this process still has root's rights: the child cannot read the password hashes.
  const std::shared_ptr<platform::Authorization> authorization = test::adminAuthorization();
  ASSERT_TRUE(authorization);
  InternetServices& internet = *InternetServices::sharedInternetServices();

  // Each step's exit code: 10 and up, the library could change the machine itself; 20 and up, the
  // change through the tool did not land; 30 and up, switching back did not.
  const int code = elevated.runAsNobody([&] {
    // Nothing under the sandbox is this user's to change.
    if (::mkdir(wants.c_str(), 0755) == 0 || errno != EACCES) return 10;
    if (platform::services().serviceManager->setServiceEnabled("ssh", true, authorization.get()) !=
        platform::kServicePermissionDenied) {
      return 11;
    }
    ::setenv("OSTREL_RESOURCE_DIR", elevated.toolDirectory().c_str(), 1);
    const std::shared_ptr<frame::ToolLiaison> liaison = frame::ToolLiaison::sharedToolLiaison();
    liaison->connectUsingAuthorization(authorization);
    internet.setSSHServerEnabled(true);
    if (!std::filesystem::is_symlink(link)) return 20;
    if (std::filesystem::read_symlink(link).filename() != "ssh.service") return 21;
    if (!internet.sshServerEnabled()) return 22;
    internet.setSSHServerEnabled(false);
    if (std::filesystem::exists(wants)) return 30;
    if (internet.sshServerEnabled()) return 31;
    internet.setSSHServerEnabled(true);
    liaison->disconnectNow();
    return 0;
  });
  EXPECT_EQ(code, 0);
  // The last switch stays on the machine.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  const std::vector<std::string> lines = elevated.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "writeconfig: authenticated ada (user 501)"), lines.end());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("setService:enabled:"), std::string::npos) << line;
    EXPECT_EQ(line.find(SeededMachine::kAdminPassword), std::string::npos) << "a password reached the log";
  }
}

}  // namespace
}  // namespace ostrel::writeconfig
