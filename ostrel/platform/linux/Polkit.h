// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// polkit as the machine's authorization service: the rights the library asks for stand for the
// actions of the shipped policy file, and a process is checked against them by polkitd on the
// system bus.
//
// polkit of this generation names a process by its ID and start time (it has no process
// descriptors), so a process known by its descriptor is named by the ID the descriptor holds,
// checked alive after the start time is read and again after polkit answers: a process that
// ended and whose ID was reused fails the start-time comparison polkitd makes, or the liveness
// check after it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform::native {

// The polkit action a right stands for, or nullopt for a right with no action (refused).
[[nodiscard]] std::optional<std::string_view> polkitActionOfRight(std::string_view right) noexcept;

// Every right with its action, in the shipped policy file's order (for its test).
struct PolkitRight {
  std::string_view right;
  std::string_view action;
};
[[nodiscard]] const PolkitRight* polkitRights(std::size_t* count) noexcept;

// Whether this process's authorizations go through polkit: OSTREL_AUTHORITY=polkit in a process
// that is not elevated (tests on a private system bus), or the system root "/" with polkitd's name
// on the system bus. OSTREL_AUTHORITY=password turns it off. Decided once per process.
[[nodiscard]] bool polkitInUse();

enum class PolkitAnswer {
  Authorized,
  // Authentication would grant it, and no interaction was allowed (or no agent answered).
  Challenge,
  NotAuthorized,
  // polkitd could not be asked, or the process could not be named.
  Unavailable,
};

// Asks polkitd whether the process of `pidfd` (this process for -1), running as `uid`, may carry
// out `action`; with `allowInteraction` polkitd may ask the session's agent to authenticate the
// user (the call then waits for the person, up to five minutes). `*problem` says why for
// Unavailable.
[[nodiscard]] PolkitAnswer checkPolkitAuthorization(int pidfd, uid_t uid, std::string_view action,
                                                    bool allowInteraction, std::string* problem);

}  // namespace ostrel::platform::native
