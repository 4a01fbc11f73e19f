// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/NotificationListener.h"

#include <string>
#include <utility>

#include "ostrel/platform/linux/BusHandles.h"
#include "ostrel/platform/linux/BusNotificationCenter.h"
#include "ostrel/platform/linux/BusValues.h"
#include "ostrel/platform/linux/lazy/LazySystemd.h"

namespace ostrel::platform::native {

// Collects notification signals from one D-Bus connection into a list. atAddress() and forReach()
// open a connection and hand it to subscribe(), which registers onPosted() with a pointer to the
// list in this State. Signals are dispatched only while waitFor() runs sd_bus_process(), so
// posts() does not grow between waits. State lives on the heap, which keeps the list's address
// valid when a NotificationListener is moved. An empty bus marks a listener whose setup failed.
struct NotificationListener::State {
  BusPtr bus;
  BusSlotPtr match;
  std::vector<PostedNotification> posts;
};

namespace {

// posts() returns a reference, so a moved-from listener, which has no State, needs a lasting empty
// list to refer to.
const std::vector<PostedNotification> kNone;

int onPosted(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* posts = static_cast<std::vector<PostedNotification>*>(userdata);
  // Anything else under this name is not a notification of ours: skipped, not guessed at.
  if (lazy::sd_bus_message_has_signature(message, kNotificationSignature) <= 0) return 0;
  PostedNotification post;
  const char* name = nullptr;
  // The name points into the message and is copied below. A post whose name or dictionary cannot
  // be read is dropped whole, and returning 0 lets dispatching go on.
  if (lazy::sd_bus_message_read_basic(message, 's', &name) <= 0 || !readBusDictionary(message, &post.payload)) return 0;
  post.name = name;
  const char* sender = lazy::sd_bus_message_get_sender(message);
  post.sender = sender ? sender : "";
  post.interface = lazy::sd_bus_message_get_interface(message) ? lazy::sd_bus_message_get_interface(message) : "";
  post.path = lazy::sd_bus_message_get_path(message) ? lazy::sd_bus_message_get_path(message) : "";
  // The 1 asks for the signature of the whole message, not of the container being read.
  post.signature = lazy::sd_bus_message_get_signature(message, 1);
  posts->push_back(std::move(post));
  return 0;
}

}  // namespace

NotificationListener::NotificationListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
NotificationListener::NotificationListener(NotificationListener&&) noexcept = default;
NotificationListener& NotificationListener::operator=(NotificationListener&&) noexcept = default;
NotificationListener::~NotificationListener() {
  // The slot refers to the connection: drop it first.
  if (state_) state_->match.reset();
}

NotificationListener NotificationListener::subscribe(sd_bus* raw) {
  BusPtr bus(raw);
  auto state = std::make_unique<State>();
  const std::string rule = std::string("type='signal',interface='") + kNotificationInterface + "',member='" +
                           kNotificationMember + "',path='" + kNotificationPath + "'";
  sd_bus_slot* slot = nullptr;
  // The synchronous form waits for the daemon's answer: the match is in force on return.
  if (lazy::sd_bus_add_match(bus.get(), &slot, rule.c_str(), onPosted, &state->posts) < 0) {
    // state->bus is still empty here, which is how the other methods recognise an unusable
    // listener.
    return NotificationListener(std::move(state));
  }
  state->match.reset(slot);
  state->bus = std::move(bus);
  return NotificationListener(std::move(state));
}

NotificationListener NotificationListener::atAddress(const std::string& address) {
  sd_bus* raw = nullptr;
  if (lazy::sd_bus_new(&raw) < 0) return NotificationListener(std::make_unique<State>());
  BusPtr bus(raw);
  // Address and client mode must be set before the start; client mode makes sd-bus say Hello to
  // the daemon, which assigns the unique name.
  if (lazy::sd_bus_set_address(raw, address.c_str()) < 0 || lazy::sd_bus_set_bus_client(raw, 1) < 0 ||
      lazy::sd_bus_start(raw) < 0) {
    return NotificationListener(std::make_unique<State>());
  }
  return subscribe(bus.release());
}

NotificationListener NotificationListener::forReach(NotificationReach reach) {
  sd_bus* raw = nullptr;
  const int r = reach == NotificationReach::allSessions ? lazy::sd_bus_open_system(&raw) : lazy::sd_bus_open_user(&raw);
  if (r < 0) return NotificationListener(std::make_unique<State>());
  return subscribe(raw);
}

bool NotificationListener::isListening() const {
  return state_ && state_->bus && lazy::sd_bus_is_open(state_->bus.get()) > 0;
}

std::string NotificationListener::uniqueName() const {
  const char* name = nullptr;
  if (!state_ || !state_->bus || lazy::sd_bus_get_unique_name(state_->bus.get(), &name) < 0 || !name) return "";
  return name;
}

bool NotificationListener::waitFor(std::size_t count, std::chrono::milliseconds bound) {
  if (!state_ || !state_->bus) return false;
  sd_bus* bus = state_->bus.get();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The count covers everything since the subscription: with 2 posts collected, waitFor(3) needs
  // one more. A positive result from sd_bus_process() means progress, so it is called again before
  // any sleep.
  while (state_->posts.size() < count) {
    const int processed = lazy::sd_bus_process(bus, nullptr);
    if (processed < 0) return false;
    if (processed > 0) continue;
    // Recomputed each round, so handled messages do not extend the bound: 200 ms into a bound of
    // 500 ms, the next wait lasts at most 300000 microseconds. The test for zero or less also
    // keeps a negative rest from becoming a huge unsigned timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    if (lazy::sd_bus_wait(bus, static_cast<std::uint64_t>(left)) < 0) return false;
  }
  return true;
}

const std::vector<PostedNotification>& NotificationListener::posts() const {
  return state_ ? state_->posts : kNone;
}

}  // namespace ostrel::platform::native
