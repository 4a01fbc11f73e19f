// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/StandInService.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace ostrel::test {
namespace {

// Opens bus connections and runs a recording service on its own thread. That thread claims the bus
// name and dispatches calls until the destructor sets stop_; handle() records a matching call,
// then replies with a refusal, the custom answer or an empty reply. mutex_ guards the state, stop
// flag, calls and refusals, which both threads use. The constructor returns once startup has
// succeeded or failed, and serving() tells which.
sd_bus* connectTo(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  // As a bus client, the connection introduces itself with the Hello call, which a message bus
  // requires before it routes other messages.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// The call as the stand-in records it; stops at the first argument that is no basic type.
std::string recorded(sd_bus_message* message, bool signature) {
  std::string call = sd_bus_message_get_member(message);
  if (signature) call += std::string(" ") + sd_bus_message_get_signature(message, 1);
  // Each branch reads the argument it peeked at; otherwise the loop would meet the same one again.
  for (char type = 0; sd_bus_message_peek_type(message, &type, nullptr) > 0;) {
    if (type == 's' || type == 'o') {
      const char* text = nullptr;
      sd_bus_message_read_basic(message, type, &text);
      call += std::string(" ") + text;
    } else if (type == 'b') {
      int value = 0;
      sd_bus_message_read_basic(message, 'b', &value);
      call += value ? " true" : " false";
    } else if (type == 'x' || type == 't') {
      // One signed variable serves both types, and the cast prints the same bits as unsigned: the
      // largest 't' is recorded as 18446744073709551615, not -1.
      std::int64_t value = 0;
      sd_bus_message_read_basic(message, type, &value);
      call += " " + (type == 'x' ? std::to_string(value) : std::to_string(static_cast<std::uint64_t>(value)));
    } else if (type == 'i' || type == 'u') {
      std::int32_t value = 0;
      sd_bus_message_read_basic(message, type, &value);
      call += " " + (type == 'i' ? std::to_string(value) : std::to_string(static_cast<std::uint32_t>(value)));
    } else {
      break;
    }
  }
  // A complete rewind lets the answer function read the arguments from the first one.
  sd_bus_message_rewind(message, 1);
  return call;
}

}  // namespace

platform::native::BusPtr busAt(const std::string& address) {
  return platform::native::BusPtr(connectTo(address));
}

// thread_ is the last member declared, so everything serve() touches is constructed before the
// thread starts.
StandInService::StandInService(const std::string& address, Service service, Answer answer)
    : service_(std::move(service)), answer_(std::move(answer)), thread_([this, address] { serve(address); }) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return state_ != State::Starting; });
}

StandInService::~StandInService() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The join must finish before the members are destroyed, since the serving thread uses them
  // until it leaves its loop.
  thread_.join();
}

bool StandInService::serving() const {
  std::lock_guard lock(mutex_);
  return state_ == State::Serving;
}

StandInService::Calls StandInService::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(calls_, {});
}

// A later refusal for the same member replaces the earlier one, and an empty error name acts as no
// refusal.
void StandInService::refuse(const std::string& member, const std::string& error) {
  std::lock_guard lock(mutex_);
  refusals_[member] = error;
}

void StandInService::serve(const std::string& address) {
  sd_bus* bus = connectTo(address);
  sd_bus_slot* slot = nullptr;
  // The object is added before the name is requested, so a caller that finds the name also finds
  // the object.
  const bool ok = bus && sd_bus_add_object(bus, &slot, service_.path.c_str(), &StandInService::handle, this) >= 0 &&
                  sd_bus_request_name(bus, service_.busName.c_str(), 0) >= 0;
  {
    std::lock_guard lock(mutex_);
    state_ = ok ? State::Serving : State::Failed;
  }
  ready_.notify_all();
  while (ok) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // A positive result means there may be more queued work, so the loop waits only once nothing
    // is left to process.
    if (sd_bus_process(bus, nullptr) > 0) continue;
    // Woken at least every 50 ms to see whether the test is done; no result depends on it.
    (void)sd_bus_wait(bus, 50'000);
  }
  sd_bus_slot_unref(slot);
  if (bus) sd_bus_close_unref(bus);
}

int StandInService::handle(sd_bus_message* message, void* self, sd_bus_error*) {
  auto& service = *static_cast<StandInService*>(self);
  const char* interface = sd_bus_message_get_interface(message);
  // Returning 0 leaves the message unhandled and unrecorded, so sd-bus can go on with its other
  // handlers.
  if (interface == nullptr || std::string_view(interface) != service.service_.interface) return 0;
  const std::string member = sd_bus_message_get_member(message);
  std::string refusal;
  {
    const std::string call = recorded(message, service.service_.signatures);
    std::lock_guard lock(service.mutex_);
    service.calls_.push_back(call);
    // The error name is copied out so that the reply is made without the lock; the answer function
    // may therefore call take() or refuse().
    if (const auto it = service.refusals_.find(member); it != service.refusals_.end()) refusal = it->second;
  }
  if (!refusal.empty()) return sd_bus_reply_method_errorf(message, refusal.c_str(), "refused by the stand-in");
  if (service.answer_) {
    if (const std::optional<int> reply = service.answer_(message, member)) return *reply;
  }
  return sd_bus_reply_method_return(message, "");
}

}  // namespace ostrel::test
