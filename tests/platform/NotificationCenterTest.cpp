// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/platform/Services.h"

namespace ostrel::platform {
namespace {

// Exercises the notification center that services() hands out, by registering observers, posting,
// and comparing the calls made with the calls expected. Objects are told apart by address alone,
// which is why two constants of equal value can stand for two posters. The first test covers which
// posts reach an observer, the second what happens when observers register, unregister and post
// from within a callback.
const int kLiaison = 0, kOther = 0;  // two distinct identities

TEST(NotificationCenterTest, ObserversMatchByNameAndObjectEitherOfWhichMayBeAny) {
  NotificationCenter& center = *services().notificationCenter;
  struct Case {
    const char* label;
    std::optional<std::string> name;
    const void* object;
    std::vector<std::string> expected;  // of the four posts below
  };
  // A missing name or a null object matches everything, and the expected strings follow the order
  // of the posts. With any name and kLiaison two of the four posts match, started/liaison before
  // quit/liaison.
  const std::vector<Case> cases = {
      {"name and object", "started", &kLiaison, {"started/liaison"}},
      {"name, any object", "started", nullptr, {"started/liaison", "started/other"}},
      {"any name, object", std::nullopt, &kLiaison, {"started/liaison", "quit/liaison"}},
      {"anything", std::nullopt, nullptr, {"started/liaison", "started/other", "quit/liaison", "quit/null"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> seen;
    ScopedObserver observer(c.name, c.object, [&](const Notification& n) {
      const char* who = n.object == &kLiaison ? "liaison" : n.object == &kOther ? "other" : "null";
      seen.push_back(std::string(n.name) + "/" + who);
    });
    center.post("started", &kLiaison);
    center.post("started", &kOther);
    center.post("quit", &kLiaison);
    center.post("quit", nullptr);
    EXPECT_EQ(seen, c.expected);
  }
  // Every scoped observer is gone again.
  int calls = 0;
  const ObserverId id = center.addObserver(std::nullopt, nullptr, [&](const Notification&) { ++calls; });
  EXPECT_NE(id, 0u);
  center.removeObserver(id);
  // Removing an id a second time has no effect.
  center.removeObserver(id);
  center.post("started", &kLiaison);
  EXPECT_EQ(calls, 0);
}

TEST(NotificationCenterTest, ObserversMayChangeTheRegistryAndPostWhileAPostIsUnderWay) {
  NotificationCenter& center = *services().notificationCenter;
  std::vector<std::string> calls;
  ObserverId second = 0, self = 0;
  std::optional<ScopedObserver> added;
  center.addObserver("go", nullptr, [&](const Notification&) {
    calls.push_back("first");
    center.removeObserver(second);  // not called by this post any more
    added.emplace("go", nullptr, [&](const Notification&) { calls.push_back("added"); });
    center.post("nested", nullptr);  // delivered before this observer returns
  });
  second = center.addObserver("go", nullptr, [&](const Notification&) { calls.push_back("second"); });
  // The callback captures self by reference, so it sees the id that this assignment stores before
  // anything is posted.
  self = center.addObserver("go", nullptr, [&](const Notification&) {
    calls.push_back("self");
    center.removeObserver(self);
  });
  center.addObserver("nested", nullptr, [&](const Notification&) { calls.push_back("nested"); });
  center.post("go", nullptr);
  // The observer added during the post is missing here: a post does not reach observers registered
  // while it is under way.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "nested", "self"}));
  calls.clear();
  added.reset();
  center.post("go", nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "nested"})) << "removed observers stay removed";
}

}  // namespace
}  // namespace ostrel::platform
