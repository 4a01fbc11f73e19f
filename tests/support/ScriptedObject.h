// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// An exported object whose messages are answered by functions a test sets, by member name, and
// a few helpers for sending the test's own messages through proxies.

#include <glib-unix.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "ostrel/platform/DistributedObjects.h"
#include "ostrel/platform/RunLoop.h"
#include "ostrel/platform/Services.h"

namespace ostrel::test {

inline constexpr const char* kScriptedInterface = "test.Scripted";
// increment(i) -> i, note(s) one-way, callBack(o) -> i
inline constexpr platform::MessageSpec kIncrement{kScriptedInterface, "increment", "i", "i", false, 0};
inline constexpr platform::MessageSpec kNote{kScriptedInterface, "note", "s", "", true, 0};
inline constexpr platform::MessageSpec kCallBack{kScriptedInterface, "callBack", "o", "i", false, 0};
inline constexpr platform::MessageSpec kUnknown{kScriptedInterface, "noSuchMessage", "", "", false, 0};

class ScriptedObject final : public platform::ExportedObject {
 public:
  using Handler =
      std::function<void(const platform::IncomingMessage&, platform::MessageReader&, platform::MessageWriter*)>;
  std::map<std::string, Handler> handlers;

  [[nodiscard]] std::string introspection() const override { return " <interface name=\"test.Scripted\"/>\n"; }
  platform::Handling handle(const platform::IncomingMessage& message, platform::MessageReader& in,
                            platform::MessageWriter* out) override {
    const auto it = handlers.find(std::string(message.member));
    if (it == handlers.end()) return platform::Handling::UnknownMessage;
    it->second(message, in, out);
    return platform::Handling::Answered;
  }
};

// An object answering increment(x) with x + step.
inline void answerIncrement(ScriptedObject& object, int step) {
  object.handlers["increment"] = [step](const auto&, platform::MessageReader& in, platform::MessageWriter* out) {
    std::int32_t x = 0;
    if (in.readInt32(&x) && out) out->writeInt32(x + step);
  };
}

// increment(x) through `proxy`; -1 when nothing came back.
inline int increment(const platform::Proxy& proxy, std::int32_t x) {
  std::int32_t result = -1;
  const bool sent = proxy.send(
      kIncrement, [x](platform::MessageWriter& out) { return out.writeInt32(x); },
      [&result](platform::MessageReader& in) { return in.readInt32(&result); });
  return sent ? result : -1;
}

inline bool note(const platform::Proxy& proxy, const std::string& text) {
  return proxy.send(
      kNote, [&text](platform::MessageWriter& out) { return out.writeString(text); },
      [](platform::MessageReader&) { return true; });
}

// Whether the process behind a pidfd has ended, without waiting.
inline bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Runs the thread-default context until the process behind `pidfd` has ended; a source on the
// pidfd wakes the loop for it. Returns whether it ended before `deadline`.
inline bool runUntilEnded(int pidfd, std::chrono::steady_clock::time_point deadline) {
  const guint watch = g_unix_fd_add(
      pidfd, G_IO_IN, [](gint, GIOCondition, gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
  const bool ended = platform::services().runLoop->runUntil(deadline, [pidfd] { return hasEnded(pidfd); });
  if (!ended) g_source_remove(watch);
  return ended;
}

}  // namespace ostrel::test
