// The start-up of writeconfig as the first privileged operation waits for it: from launching the
// tool to its answer to authenticateUsingAuthorization: (read the name, connect, wakeup:, verify
// an administrator's password against the directory), beside launching /bin/true through the
// same process launcher and waiting for it to end. Prints both medians and their ratio, and
// fails when the tool's median misses its target.
//
//   writeconfig_startup_bench [RUNS]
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

#include "ostrel/frame/HelperCallbackProtocol.h"
#include "ostrel/frame/WriteConfigProtocol.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMilliseconds = 50;
constexpr const char* kName = "writeconfig-bench";
constexpr const char* kAdmin = "ada";
constexpr const char* kPassword = "bench-sandbox-pass";  // of the benchmark's own sandbox machine

// Answers the call-back the way the tool liaison does: authenticates before wakeup: returns.
class Liaison final : public frame::HelperCallbackProtocol {
 public:
  void wakeup(const platform::ObjectReference& tool) override {
    wokeAt = Clock::now();
    proxy = frame::WriteConfigProtocolProxy(tool.proxy());
    const std::string password = kPassword;
    accepted =
        proxy.authenticateUsingAuthorization({kAdmin, 501, "password", Data(password.begin(), password.end()), {}});
    answeredAt = Clock::now();
    answered = true;
  }
  void reset() {
    proxy = frame::WriteConfigProtocolProxy();
    accepted = answered = false;
  }
  frame::WriteConfigProtocolProxy proxy;
  bool accepted = false;
  bool answered = false;
  Clock::time_point wokeAt;
  Clock::time_point answeredAt;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// One start-up of the tool: milliseconds to its answer, or a negative value on failure;
// `*wakeup` the part until its wakeup: arrived.
double startTool(platform::Connection& connection, Liaison& liaison, double* wakeup) {
  liaison.reset();
  platform::LaunchOptions options;
  options.executable = platform::resourcePath("writeconfig");
  options.standardInputPipe = true;
  const Clock::time_point start = Clock::now();
  const auto child = platform::services().processLauncher->launch(options);
  if (!child) return -1;
  child->writeInput(kName);
  child->closeInput();
  const auto result =
      platform::services().runLoop->serveAlone(connection, {.done = [&] { return liaison.answered; },
                                                            .pidfd = child->pidfd(),
                                                            .deadline = start + std::chrono::seconds(30)});
  const double elapsed = milliseconds(liaison.answeredAt - start);
  *wakeup = milliseconds(liaison.wokeAt - start);
  liaison.proxy.quit();
  const bool ended = child->wait().success();
  return result == platform::WaitResult::Done && liaison.accepted && ended ? elapsed : -1;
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
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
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

  Liaison liaison;
  frame::HelperCallbackProtocolObject object(liaison);
  const auto connection =
      platform::services().distributedObjects->registerConnection(kName, object, platform::Access::Private);
  if (!connection) return 2;
  std::vector<double> tool, wakeups, peer, hashes;
  for (int i = 0; i < runs; ++i) {
    double wakeup = 0;
    const double t = startTool(*connection, liaison, &wakeup);
    const double p = startTrue();
    const double h = checkPassword();
    if (t < 0 || p < 0 || h < 0) {
      std::fprintf(stderr, "run %d failed (is %s built?)\n", i, platform::resourcePath("writeconfig").c_str());
      return 2;
    }
    tool.push_back(t);
    wakeups.push_back(wakeup);
    peer.push_back(p);
    hashes.push_back(h);
  }
  const double toolMedian = median(tool);
  const double peerMedian = median(peer);
  std::printf("writeconfig, launch to answered authenticateUsingAuthorization: median %.2f ms over %d runs\n",
              toolMedian, runs);
  std::printf("  of which launch to wakeup: median %.2f ms, the authorization's check the rest\n", median(wakeups));
  std::printf("  one password check alone (yescrypt, the store's cost): median %.2f ms\n", median(hashes));
  std::printf("/bin/true, launch to exit through the same launcher:          median %.2f ms over %d runs\n", peerMedian,
              runs);
  std::printf("ratio: %.1f\n", toolMedian / peerMedian);
  const bool met = toolMedian < kTargetMilliseconds;
  std::printf("target: under %.0f ms: %s\n", kTargetMilliseconds, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
