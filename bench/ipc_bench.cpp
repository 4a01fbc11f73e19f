// SPDX-License-Identifier: LGPL-2.1-or-later
// Round trip of a two-way message through a typed proxy, next to a bare sd-bus peer-to-peer call
// on the same kind of connection to the same server, in one run. Prints both medians and their
// ratio (target: at most 1.2).

#include <benchmark/benchmark.h>
#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel/frame/MessageSet.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace {

using ostrel::frame::kNoDeadline;

#define BENCH_SET(M) M(ping, "ping:", Open, kNoDeadline, std::int32_t, std::int32_t)

class BenchSet {
  OSTREL_MESSAGE_SET_BODY(BenchSet, BENCH_SET)
  OSTREL_MESSAGE_SET_ALONE(BenchSet)
};
class BenchSetProxy final : public BenchSet, public ostrel::frame::ProxyHandle {
  OSTREL_MESSAGE_SET_PROXY(BenchSetProxy, BENCH_SET)
};
class BenchServer final : public BenchSet {
 public:
  std::int32_t ping(std::int32_t x) override { return x + 1; }
};

constexpr int kCalls = 10000;
double proxyMedian = 0, bareMedian = 0;

// A server in a process of its own, as the helper tools are.
struct Server {
  pid_t pid = -1;
  std::string root;
  Server() {
    char folder[] = "/tmp/ostrel-ipc-bench-XXXXXX";
    root = mkdtemp(folder);
    if (!ostrel::platform::initializeEmbeddedMachine(root)) std::abort();
    setenv("OSTREL_ROOT", root.c_str(), 1);
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      BenchServer server;
      ostrel::frame::MessageSetObject<BenchSet> object(server);
      auto connection = ostrel::platform::services().distributedObjects->registerConnection(
          "bench", object, ostrel::platform::Access::Private);
      const char byte = connection ? 1 : 0;
      if (write(ready[1], &byte, 1) != 1) _exit(1);
      for (;;) ostrel::platform::services().runLoop->runOnce(true);
    }
    close(ready[1]);
    char byte = 0;
    if (read(ready[0], &byte, 1) != 1 || byte != 1) std::abort();
    close(ready[0]);
  }
  ~Server() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::string command = "rm -rf '" + root + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root.c_str());
  }
};

// Destroyed at exit, which stops the server process.
Server& server() {
  static Server instance;
  return instance;
}

double median(std::vector<double> samples) {
  const auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), middle, samples.end());
  return samples[samples.size() / 2];
}

void report(benchmark::State& state, std::vector<double>& samples, double* into) {
  *into = median(samples);
  state.counters["median_us"] = *into;
  if (proxyMedian > 0 && bareMedian > 0) {
    std::printf("median round trip: proxy %.2f us, bare sd-bus %.2f us, ratio %.3f (target <= 1.2)\n", proxyMedian,
                bareMedian, proxyMedian / bareMedian);
  }
}

void BM_BareSdBusCall(benchmark::State& state) {
  server();
  const std::string path = ostrel::platform::connectionSocketPath("bench");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sd_bus* bus = nullptr;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || sd_bus_new(&bus) < 0 ||
      sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_start(bus) < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> samples;
  samples.reserve(kCalls);
  std::int32_t x = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    sd_bus_error error{};
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus, nullptr, "/", BenchSet::kInterfaceName, "ping", &error, &reply, "i", x) < 0 ||
        sd_bus_message_read(reply, "i", &x) <= 0) {
      state.SkipWithError("call failed");
      break;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  sd_bus_flush_close_unref(bus);
  if (!samples.empty()) report(state, samples, &bareMedian);
}

void BM_ProxyTwoWayMessage(benchmark::State& state) {
  server();
  BenchSetProxy proxy(ostrel::platform::services().distributedObjects->lookUpRootProxy("bench"));
  std::vector<double> samples;
  samples.reserve(kCalls);
  std::int32_t x = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t next = proxy.ping(x);
    if (next != x + 1) {
      state.SkipWithError("call failed");
      break;
    }
    x = next;
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  if (!samples.empty()) report(state, samples, &proxyMedian);
}

BENCHMARK(BM_BareSdBusCall)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProxyTwoWayMessage)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

}  // namespace
