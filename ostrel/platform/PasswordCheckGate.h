// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The gate for every password check a privileged program makes on behalf of an unprivileged
// caller, so that it is no faster an oracle than su with pam_faildelay and pam_faillock:
// - one check at a time on the whole machine: an flock on a root-only file, held from before the
//   lock-out test until the answer exists;
// - a per-account record of failures in pam_faillock's tally files under <root>/run/faillock
//   (`faillock --user NAME` shows them, `faillock --reset` clears them), each failure written
//   before the password is checked, so a caller that kills the check still pays for its guess;
// - a lock-out by the failures (LockoutRule), during which no password is checked at all;
// - a fixed delay before every answer, taken before the check itself, so the answer's timing
//   carries nothing and cutting a run short gains nothing.
// Declared in the platform layer because every privileged checker (the helper tool, later the
// directory service) must share the one lock and the one set of records.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// One record of a pam_faillock tally file, in the machine's byte order. A file per user, named
// after the user, holds a sequence of them.
struct FaillockRecord {
  char source[52];         // the tty, remote host or service of the failure; not always terminated
  std::uint16_t reserved;  // 0
  std::uint16_t status;    // kFaillockStatus* bits
  std::uint64_t time;      // seconds since 1970
};
static_assert(sizeof(FaillockRecord) == 64, "pam_faillock's tally records are 64 bytes");

inline constexpr std::uint16_t kFaillockStatusValid = 0x1;
// The source names a remote host or a tty; with neither, it names a service.
inline constexpr std::uint16_t kFaillockStatusRhost = 0x2;
inline constexpr std::uint16_t kFaillockStatusTty = 0x4;

// When failures lock an account out. Failures form a streak: a failure continues the streak when
// it comes at most `failInterval` seconds after the previous one, or, once the streak has locked
// the account, at most `failInterval` seconds after that lock-out ended; otherwise it starts a new
// streak. A streak of n >= deny failures locks the account from its last failure for
// unlockTime * 2^(n - deny) seconds, at most maxUnlockTime.
//
// The defaults: pam_faillock's deny and fail_interval (3 failures within 15 minutes), a first
// lock-out of one minute, short for an administrator who mistyped, doubling with every further
// failure up to a day. A guesser who keeps going gets about log2(time / 1 min) more guesses; one
// who waits out the streak gets 3 guesses per 16 minutes, about what pam_faillock's defaults
// allow (unlock_time 600 s).
struct LockoutRule {
  int deny = 3;
  std::int64_t failInterval = 900;
  std::int64_t unlockTime = 60;
  std::int64_t maxUnlockTime = 86400;
};

// What a streak of failures means under a rule.
struct LockoutState {
  int streak = 0;                // failures in the current streak
  std::int64_t lockedUntil = 0;  // when the lock-out ends (seconds since 1970), 0 when none
  [[nodiscard]] bool lockedAt(std::int64_t now) const noexcept { return now < lockedUntil; }
};

// The state that failures at `failureTimes` (seconds since 1970, in any order) leave.
[[nodiscard]] LockoutState lockoutState(std::vector<std::int64_t> failureTimes, const LockoutRule& rule);

// The valid records of a tally file, in file order; nullopt when it cannot be read.
[[nodiscard]] std::optional<std::vector<FaillockRecord>> readFaillockRecords(const std::string& path);

class PasswordCheckGate {
 public:
  // The delay before every answer: that of pam_unix and su.
  static constexpr std::chrono::milliseconds kDelay{2000};
  // The name of the lock file in the tally folder (a name no account can have).
  static constexpr std::string_view kLockFileName = ".ostrel-check.lock";

  struct Options {
    // The tally folder; empty: systemPath("/run/faillock"), as pam_faillock's default.
    std::string folder;
    // Written as the failure's source (a service name).
    std::string service = "ostrel";
    LockoutRule rule;
    std::chrono::milliseconds delay = kDelay;
    // Test hooks; empty: the real clock (seconds since 1970) and a real sleep.
    std::function<std::int64_t()> now;
    std::function<void(std::chrono::milliseconds)> wait;
  };

  enum class Outcome {
    Passed,       // checked and right: the account's failures were cleared
    Failed,       // checked and wrong: the failure stays recorded
    LockedOut,    // not checked: the account is locked out
    Unavailable,  // not checked: the lock or the records could not be used safely (`problem`)
  };
  struct Result {
    Outcome outcome = Outcome::Unavailable;
    LockoutState state;   // the account's streak after this check (before clearing on Passed)
    std::string problem;  // for Unavailable: what failed, for a log line
  };

  explicit PasswordCheckGate(Options options);

  // Runs `check`, which answers whether the password is right, behind the gate: takes the
  // machine-wide lock (waiting for it); when `account` is locked out, waits the delay and answers
  // LockedOut without calling `check`; otherwise records a failure for `account`, waits the
  // delay, calls `check`, and on a right password clears the account's records, as pam_faillock
  // does after a successful login. `account` is the account's own name (the record name, not the
  // name as the caller typed it), or nullopt when the name names no account: that check still
  // waits its turn and the delay, but nothing is recorded. The folder, the lock file and the
  // account's tally file must be this process's own and not writable by others, and are never
  // followed through a link; when they are not, or an account name cannot name a tally file,
  // nothing is checked: Unavailable.
  [[nodiscard]] Result check(const std::optional<std::string>& account, const std::function<bool()>& check);

  // Whether `name` can name a tally file: 1 to 255 bytes without '/' or control characters, not
  // starting with '.'.
  [[nodiscard]] static bool isTallyName(std::string_view name) noexcept;

  // The record name of the user that `userName` names in the local node of the system root
  // (names match without regard to case), or nullopt when there is none: the account a check
  // of that name counts against.
  [[nodiscard]] static std::optional<std::string> localAccount(const std::string& userName);

 private:
  Options options_;
};

}  // namespace ostrel::platform
