// SPDX-License-Identifier: LGPL-2.1-or-later
// The start-up of writeconfig as the first privileged operation waits for it: from
// ToolLiaison's connectUsingAuthorization: with an administrator's password authorization to
// "ostrel.writeconfig.started" (the tool reads the name, connects, calls back with wakeup:, and
// verifies the password against the directory itself), beside launching /bin/true through the
// same process launcher and waiting for it to end. Prints both medians and their ratio, and fails
// when the tool's median misses its target.
//
//   writeconfig_startup_bench [RUNS]   (50 by default)
//
// The tool comes from $OSTREL_RESOURCE_DIR, else from the build tree's resource folder beside
// this program. It works on a fresh embedded machine in a temporary folder.

#include <crypt.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/NotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMilliseconds = 50;
constexpr const char* kAdmin = "ada";
constexpr const char* kPassword = "bench-sandbox-pass";  // of the benchmark's own sandbox machine

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// One start-up of the tool through the shared liaison: milliseconds from the connect to the
// started notification, or a negative value on failure. The tool is told to quit afterwards.
double startTool(const std::shared_ptr<platform::Authorization>& authorization) {
  const auto liaison = frame::ToolLiaison::sharedToolLiaison();
  bool started = false;
  Clock::time_point startedAt;
  const platform::ScopedObserver observer(std::string(frame::kWriteconfigStartedNotification), liaison.get(),
                                          [&](const platform::Notification&) {
                                            startedAt = Clock::now();
                                            started = true;
                                          });
  const Clock::time_point start = Clock::now();
  liaison->connectUsingAuthorization(authorization);
  // What a front-end's own loop does: the call-back arrives in the thread's main context.
  platform::services().runLoop->runUntil(start + std::chrono::seconds(30),
                                         [&] { return started || !liaison->isConnected(); });
  liaison->disconnect();
  return started ? milliseconds(startedAt - start) : -1;
}

// One launch of /bin/true through the same launcher, to its end.
double startTrue() {
  platform::LaunchOptions options;
  options.executable = "/bin/true";
  options.standardInputPipe = true;
  const Clock::time_point start = Clock::now();
  const auto child = platform::services().processLauncher->launch(options);
  if (!child) return -1;
  child->closeInput();
  return child->wait().success() ? milliseconds(Clock::now() - start) : -1;
}

// One check of a password against a yescrypt hash at the default cost, the one the directory's
// password store uses: the floor under the authorization's check.
double checkPassword() {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data{};
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return -1;
  const char* made = crypt_r(kPassword, salt, &data);
  if (!made || made[0] == '*') return -1;
  const std::string hash = made;
  const Clock::time_point start = Clock::now();
  crypt_data check{};
  const char* again = crypt_r(kPassword, hash.c_str(), &check);
  return again && hash == again ? milliseconds(Clock::now() - start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (!std::getenv("OSTREL_RESOURCE_DIR")) {
    const auto here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    ::setenv("OSTREL_RESOURCE_DIR", (here.parent_path() / "resources").c_str(), 1);
  }
  std::string root = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
  if (!::mkdtemp(root.data())) return 2;
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{root};
  std::string error;
  std::vector<platform::SeedUser> users(1);
  users[0].name = kAdmin;
  users[0].uniqueID = 501;
  users[0].password.emplace(kPassword);
  users[0].administrator = true;
  if (!platform::initializeEmbeddedMachine(root, &error) || !platform::seedStandardRecords(root, &error) ||
      !platform::seedUsers(root, users, &error)) {
    std::fprintf(stderr, "cannot make the sandbox machine: %s\n", error.c_str());
    return 2;
  }
  ::setenv("OSTREL_ROOT", root.c_str(), 1);

  std::shared_ptr<platform::Authorization> authorization;
  platform::SecretBytes password(kPassword);
  if (platform::services().authorization->createAuthorization(kAdmin, &password, {"system.preferences"},
                                                              platform::kAuthorizationFlagDefaults,
                                                              &authorization) != platform::errAuthorizationSuccess) {
    std::fprintf(stderr, "cannot make the administrator's authorization\n");
    return 2;
  }
  std::vector<double> tool, peer, hashes;
  for (int i = 0; i < runs; ++i) {
    const double t = startTool(authorization);
    const double p = startTrue();
    const double h = checkPassword();
    if (t < 0 || p < 0 || h < 0) {
      std::fprintf(stderr, "run %d failed (is %s built?)\n", i, platform::resourcePath("writeconfig").c_str());
      return 2;
    }
    tool.push_back(t);
    peer.push_back(p);
    hashes.push_back(h);
  }
  const double toolMedian = median(tool);
  const double peerMedian = median(peer);
  std::printf("writeconfig, connectUsingAuthorization: to started: median %.2f ms over %d runs\n", toolMedian, runs);
  std::printf("  one password check alone (yescrypt, the store's cost): median %.2f ms\n", median(hashes));
  std::printf("/bin/true, launch to exit through the same launcher:          median %.2f ms over %d runs\n", peerMedian,
              runs);
  std::printf("ratio: %.1f\n", toolMedian / peerMedian);
  const bool met = toolMedian < kTargetMilliseconds;
  std::printf("target: under %.0f ms: %s\n", kTargetMilliseconds, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
