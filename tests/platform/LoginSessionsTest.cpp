// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine's login sessions from logind on the root "/". logind itself is never called: a
// STAND-IN (labelled as such below) owns its bus name on a private bus that this process takes
// for its system bus, and answers ListSessions and the sessions' Class and State properties.

#include "ostrel/platform/LoginSessions.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/util/UserUtilities.h"
#include "tests/support/PrivateBus.h"

namespace ostrel::platform {
namespace {

struct FakeSession {
  std::string id;
  std::string user;
  std::string sessionClass;
  std::string state;
  [[nodiscard]] std::string path() const { return "/org/freedesktop/login1/session/_" + id; }
};

// A STAND-IN for logind's manager and session objects (the real logind cannot be called on a build
// machine): owns org.freedesktop.login1 on the bus at `address`, served by a thread of its own so
// that the code under test may block in its calls.
class StandInLogind {
 public:
  StandInLogind(const std::string& address, std::vector<FakeSession> sessions)
      : sessions_(std::move(sessions)), thread_([this, address] { serve(address); }) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return state_ != State::Starting; });
  }
  ~StandInLogind() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    thread_.join();
  }
  StandInLogind(const StandInLogind&) = delete;
  StandInLogind& operator=(const StandInLogind&) = delete;
  [[nodiscard]] bool serving() const { return state_ == State::Serving; }

 private:
  enum class State { Starting, Serving, Failed };

  void serve(const std::string& address) {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    const bool ok = sd_bus_new(&bus) >= 0 && sd_bus_set_address(bus, address.c_str()) >= 0 &&
                    sd_bus_set_bus_client(bus, 1) >= 0 && sd_bus_start(bus) >= 0 &&
                    sd_bus_add_fallback(bus, &slot, "/org/freedesktop/login1", &StandInLogind::handle, this) >= 0 &&
                    sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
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
      if (sd_bus_process(bus, nullptr) > 0) continue;
      // Woken at least every 50 ms to see whether the test is done; no result depends on it.
      (void)sd_bus_wait(bus, 50'000);
    }
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  static int handle(sd_bus_message* message, void* self, sd_bus_error*) {
    const auto& logind = *static_cast<StandInLogind*>(self);
    const std::string interface = sd_bus_message_get_interface(message) ? sd_bus_message_get_interface(message) : "";
    const std::string member = sd_bus_message_get_member(message) ? sd_bus_message_get_member(message) : "";
    if (interface == "org.freedesktop.login1.Manager" && member == "ListSessions") {
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(message, &reply) < 0) return -ENOMEM;
      sd_bus_message_open_container(reply, 'a', "(susso)");
      for (const FakeSession& session : logind.sessions_) {
        sd_bus_message_append(reply, "(susso)", session.id.c_str(), 1000u, session.user.c_str(), "seat0",
                              session.path().c_str());
      }
      sd_bus_message_close_container(reply);
      const int r = sd_bus_send(nullptr, reply, nullptr);
      sd_bus_message_unref(reply);
      return r;
    }
    if (interface == "org.freedesktop.DBus.Properties" && member == "Get") {
      const char* propertyInterface = nullptr;
      const char* property = nullptr;
      if (sd_bus_message_read(message, "ss", &propertyInterface, &property) < 0) return -EINVAL;
      for (const FakeSession& session : logind.sessions_) {
        if (session.path() != sd_bus_message_get_path(message)) continue;
        const std::string name = property;
        if (name == "Class") return sd_bus_reply_method_return(message, "v", "s", session.sessionClass.c_str());
        if (name == "State") return sd_bus_reply_method_return(message, "v", "s", session.state.c_str());
      }
      return sd_bus_reply_method_errorf(message, "org.freedesktop.DBus.Error.UnknownProperty", "no such property");
    }
    return 0;
  }

  const std::vector<FakeSession> sessions_;
  std::mutex mutex_;
  std::condition_variable ready_;
  State state_ = State::Starting;
  bool stop_ = false;
  std::thread thread_;
};

// The private bus taken for the system bus while the object lives.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = previous;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_.c_str(), 1); }
  SystemBusAt(const SystemBusAt&) = delete;
  SystemBusAt& operator=(const SystemBusAt&) = delete;

 private:
  std::string previous_;
};

TEST(LoginSessionsTest, OnTheRootLogindsUserSessionsThatAreActiveOrOnlineAreCompletedLogins) {
  ::unsetenv("OSTREL_ROOT");
  test::PrivateBus buses;
  const SystemBusAt systemBus(buses.sessionAddress());
  const struct {
    const char* name;
    std::vector<FakeSession> sessions;
    std::vector<bool> loginDone;
    bool others;
  } cases[] = {
      {"the caller's session alone, beside a greeter and a lock screen",
       {{"1", "ada", "user", "active"}, {"c1", "gdm", "greeter", "online"}, {"c2", "ada", "lock-screen", "active"}},
       {true, false, false},
       false},
      {"a second user logged in in the background",
       {{"1", "ada", "user", "active"}, {"2", "bob", "user", "online"}},
       {true, true},
       true},
      {"a second user who has logged out and lingers",
       {{"1", "ada", "user", "active"}, {"2", "bob", "user", "closing"}, {"3", "cron", "background", "active"}},
       {true, false, false},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StandInLogind logind(buses.sessionAddress(), c.sessions);
    ASSERT_TRUE(logind.serving());
    const auto sessions = copyLoginSessions();
    ASSERT_TRUE(sessions);
    ASSERT_EQ(sessions->size(), c.sessions.size());
    for (std::size_t i = 0; i < c.sessions.size(); ++i) {
      EXPECT_EQ((*sessions)[i].id, c.sessions[i].id);
      EXPECT_EQ((*sessions)[i].userName, c.sessions[i].user);
      EXPECT_EQ((*sessions)[i].loginDone, c.loginDone[i]);
    }
    EXPECT_EQ(UserUtilities::hasOtherConsolerUsers(), c.others);
  }
}

}  // namespace
}  // namespace ostrel::platform
