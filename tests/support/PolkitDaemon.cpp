// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/PolkitDaemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ostrel::test {
namespace {

// Starts a private bus daemon, then polkitd on it in a separate mount namespace, and records in
// serving_ whether polkitd took its name. The constructor writes each daemon's files before
// starting it, spawn() sends the output to a log, and nameOwned() is polled until it succeeds,
// polkitd exits or time runs out. The destructor kills and reaps what is still running.
constexpr const char* kPolkitd = "/usr/lib/polkit-1/polkitd";
// Applied to the bus socket and to polkitd separately, so a constructor that meets both limits
// takes about 40 seconds.
constexpr auto kStartBound = std::chrono::seconds(20);

// Opens a fresh connection for each probe. An unreachable bus or a failed call reads as false, so
// the caller can simply try again.
bool nameOwned(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  // Being a bus client makes sd_bus_start() send the Hello call that a bus daemon expects before
  // any other.
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           &error, &reply, "s", "org.freedesktop.PolicyKit1") >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0) {
      owned = has != 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }
  sd_bus_close_unref(bus);
  return owned;
}

// Starts `argv` (an absolute program) with `envp`, its output into `log`; dies with the test.
pid_t spawn(const std::vector<std::string>& words, const std::vector<std::string>& environment,
            const std::string& log) {
  // These arrays only borrow the strings' storage. They are built before fork() so that the child
  // does not allocate, and each ends with the null pointer that execve() needs.
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  std::vector<const char*> envp;
  for (const std::string& entry : environment) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl(). One that died earlier shows
    // up as a changed parent pid.
    if (::getppid() != parent) ::_exit(127);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  return pid;
}

void stop(pid_t pid) {
  // kill() with -1 would signal every process the caller may signal, so a child that never started
  // or was already reaped must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Root is required because unshare and the bind mounts need the privilege.
bool PolkitDaemon::available() {
  return ::geteuid() == 0 && ::access(kPolkitd, X_OK) == 0 && ::access("/usr/bin/unshare", X_OK) == 0 &&
         ::access("/usr/bin/dbus-daemon", X_OK) == 0;
}

// The bus comes first because polkitd connects to it at startup. Modes are set after the files are
// written and before polkitd starts; the socket then gets 0666, since connecting needs write
// permission.
PolkitDaemon::PolkitDaemon(const std::vector<std::string>& rules) {
  namespace fs = std::filesystem;
  ::chmod(folder_.path().c_str(), 0755);
  const std::string socket = folder_.file("system_bus_socket");
  address_ = "unix:path=" + socket;
  folder_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" + address_ + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
  busPid_ = spawn(
      {"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--nosyslog", "--config-file=" + folder_.file("bus.conf")},
      {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, folder_.file("bus.log"));
  const auto busDeadline = std::chrono::steady_clock::now() + kStartBound;
  // The socket file appears when the daemon binds it. Running out of time is not reported here;
  // serving_ simply stays false if polkitd cannot use the bus.
  while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < busDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string& busAddress = address_;
  const std::string actions = folder_.file("actions");
  const std::string rulesFolder = folder_.file("rules");
  const std::string none = folder_.file("none");
  fs::create_directories(actions);
  fs::create_directories(rulesFolder);
  fs::create_directories(none);
  fs::copy_file(OSTREL_TEST_SOURCE_DIR "/resources/machine/usr/share/polkit-1/actions/org.ostrel.policy",
                actions + "/org.ostrel.policy");
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // The first rule becomes 10-test.rules and the second 11-test.rules. polkitd reads rules in
    // name order, so this keeps the vector's order for up to 90 rules.
    std::ofstream(rulesFolder + "/" + std::to_string(10 + i) + "-test.rules") << rules[i] << "\n";
  }
  // polkitd drops to its own user and must still read them, and reach the bus.
  for (const auto& entry : fs::recursive_directory_iterator(folder_.path())) {
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  }
  ::chmod(socket.c_str(), 0666);
  // Private propagation keeps the bind mounts out of the machine's own mount tree. The empty third
  // folder hides the packaged rules, and exec keeps the shell's pid, so pid_ is polkitd itself.
  const std::string script =
      "mount --make-rprivate / && mount --bind \"$1\" /usr/share/polkit-1/actions && "
      "mount --bind \"$2\" /etc/polkit-1/rules.d && mount --bind \"$3\" /usr/share/polkit-1/rules.d && "
      "exec " +
      std::string(kPolkitd) + " --no-debug";
  // The word "sh" after the script fills $0, which makes the three folders $1, $2 and $3.
  pid_ = spawn({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh", actions, rulesFolder, none},
               {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + busAddress},
               folder_.file("polkitd.log"));
  if (pid_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (nameOwned(busAddress)) {
      serving_ = true;
      return;
    }
    int status = 0;
    // A child that has exited is reaped here. Resetting pid_ keeps the destructor from killing an
    // unrelated process that reused the number.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Both processes are gone before folder_, which holds their socket and logs, is destroyed.
PolkitDaemon::~PolkitDaemon() {
  stop(pid_);
  stop(busPid_);
}

std::string PolkitDaemon::log() const {
  std::ifstream in(folder_.file("polkitd.log"));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace ostrel::test
