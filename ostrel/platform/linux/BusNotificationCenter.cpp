// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/BusNotificationCenter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "ostrel/core/Log.h"
#include "ostrel/platform/linux/BusValues.h"
#include "ostrel/platform/linux/lazy/LazySystemd.h"

namespace ostrel::platform::native {
namespace {

using Clock = std::chrono::steady_clock;

// A bus daemon that accepts the socket but never answers must not stall the caller for long:
// sd-bus itself would wait 90 seconds for the authentication.
constexpr auto kConnectTimeout = std::chrono::seconds(5);
// A queued signal that the daemon does not take within this time is given up.
constexpr auto kFlushTimeout = std::chrono::seconds(5);
// After a bus kept a post waiting for a whole time-out, posts skip it for this long, so a hung
// daemon costs one wait per back-off and not one per post.
constexpr auto kUnreachableBackOff = std::chrono::seconds(30);

const char* busName(NotificationReach reach) {
  return reach == NotificationReach::allSessions ? "system bus" : "session bus";
}

std::uint64_t remainingMicroseconds(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<std::uint64_t>(left) : 0;
}

// Runs the connection until `done` holds, it fails, or the deadline passes. Returns 0 or -errno.
template <class Done>
int runUntil(sd_bus* bus, Clock::time_point deadline, Done done) {
  for (;;) {
    if (done()) return 0;
    if (lazy::sd_bus_is_open(bus) <= 0) return -ENOTCONN;
    const int processed = lazy::sd_bus_process(bus, nullptr);
    if (processed < 0) return processed;
    if (processed > 0) continue;
    const std::uint64_t left = remainingMicroseconds(deadline);
    if (left == 0) return -ETIMEDOUT;
    const int waited = lazy::sd_bus_wait(bus, left);
    if (waited < 0) return waited;
  }
}

// Connects to the bus of `reach` and waits until the daemon has accepted it. Returns 0 or -errno.
int openBus(NotificationReach reach, BusPtr* result) {
  sd_bus* raw = nullptr;
  const int r = reach == NotificationReach::allSessions ? lazy::sd_bus_open_system(&raw) : lazy::sd_bus_open_user(&raw);
  if (r < 0) return r;
  BusPtr bus(raw);
  const int ready =
      runUntil(bus.get(), Clock::now() + kConnectTimeout, [&] { return lazy::sd_bus_is_ready(bus.get()) > 0; });
  if (ready < 0) return ready;
  *result = std::move(bus);
  return 0;
}

// Writes out what the connection still has queued, within a bounded time. Returns 0 or -errno.
int flush(sd_bus* bus) {
  return runUntil(bus, Clock::now() + kFlushTimeout, [&] {
    std::uint64_t queued = 0;
    return lazy::sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0;
  });
}

}  // namespace

BusNotificationCenter::BusState& BusNotificationCenter::state(NotificationReach reach) {
  return reach == NotificationReach::allSessions ? system_ : session_;
}

sd_bus* BusNotificationCenter::connection(NotificationReach reach, bool* fresh) {
  BusState& state = this->state(reach);
  *fresh = false;
  const pid_t self = getpid();
  if (state.bus && state.owner != self) {
    // sd-bus refuses a connection of another process; the parent's is only forgotten here.
    (void)state.bus.release();
  }
  if (state.bus) {
    // Reads what came in meanwhile (a closed socket among it), so a lost connection shows now.
    while (lazy::sd_bus_process(state.bus.get(), nullptr) > 0) {
    }
    if (lazy::sd_bus_is_open(state.bus.get()) > 0) return state.bus.get();
    state.bus.reset();
  }
  if (state.retryAfter && Clock::now() < *state.retryAfter) return nullptr;
  state.retryAfter.reset();
  const int r = openBus(reach, &state.bus);
  if (r < 0) {
    noteFailure(reach, r);
    return nullptr;
  }
  state.owner = self;
  *fresh = true;
  return state.bus.get();
}

void BusNotificationCenter::noteFailure(NotificationReach reach, int error) {
  // A missing or refusing bus answers at once and is tried again at the next post (its daemon may
  // be restarting); only one that let the post wait for the whole time-out is skipped for a while.
  if (error == -ETIMEDOUT) state(reach).retryAfter = Clock::now() + kUnreachableBackOff;
  logDrop(reach, error);
}

void BusNotificationCenter::logDrop(NotificationReach reach, int error) {
  if (dropLogged_) return;
  dropLogged_ = true;
  OSTREL_LOG_MESSAGE(std::string("distributed notifications are dropped: the ") + busName(reach) +
                     " cannot be reached (" + std::strerror(-error) + ")");
}

void BusNotificationCenter::post(std::string_view name, const Dictionary* payload, NotificationReach reach) {
  const std::string text(name);
  if (text.find('\0') != std::string::npos) {
    logRefused();
    return;
  }
  const Dictionary none;
  bool fresh = false;
  for (;;) {
    sd_bus* bus = connection(reach, &fresh);
    if (!bus) return;
    sd_bus_message* raw = nullptr;
    int r = lazy::sd_bus_message_new_signal(bus, &raw, kNotificationPath, kNotificationInterface, kNotificationMember);
    BusMessagePtr message(raw);
    if (r >= 0) {
      if (lazy::sd_bus_message_append_basic(raw, 's', text.c_str()) < 0 ||
          !appendBusDictionary(raw, payload ? *payload : none)) {
        logRefused();
        return;
      }
      r = lazy::sd_bus_send(bus, raw, nullptr);
      if (r >= 0) r = flush(bus);
    }
    if (r >= 0) return;
    // The connection is unusable now. A kept one may simply be stale (its daemon restarted since
    // the last post): one fresh connection is tried at once.
    state(reach).bus.reset();
    if (fresh) {
      noteFailure(reach, r);
      return;
    }
  }
}

void BusNotificationCenter::logRefused() {
  OSTREL_LOG_MESSAGE("a distributed notification was not posted: its name or payload cannot cross the bus");
}

}  // namespace ostrel::platform::native
