// SPDX-License-Identifier: LGPL-2.1-or-later
// The machine's password gate on a temporary tally folder, with its clock and its delay replaced
// by the test (the real ones only sleep and tick): the lock-out rule, the records it keeps in
// pam_faillock's format (read by the real faillock), the lock that serialises checks across
// processes, and the files it refuses to trust.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ostrel/platform/PasswordCheckGate.h"
#include "tests/support/Faillock.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedObject.h"
#include "tests/support/SeededMachine.h"
#include "tests/support/TempDir.h"
#include "tests/support/Unprivileged.h"

namespace ostrel::test {
namespace {

using platform::FaillockRecord;
using platform::kFaillockStatusValid;
using platform::LockoutRule;
using platform::lockoutState;
using platform::PasswordCheckGate;
using platform::readFaillockRecords;
using Outcome = PasswordCheckGate::Outcome;

// A gate on a fresh folder whose clock the test sets and whose delay only notes that it was taken.
class GateFixture {
 public:
  // The clock and the delay capture this, so a test that changes now or onWait changes what the
  // next check sees. A copy of the fixture would still run on the members of the original.
  GateFixture() {
    options_.folder = folder();
    options_.service = "gate-test";
    options_.now = [this] { return now; };
    options_.wait = [this](std::chrono::milliseconds delay) {
      delays.push_back(delay);
      if (onWait) onWait();
    };
  }
  // This names the folder without creating it, so a test can put something else at that path
  // before the first check.
  [[nodiscard]] std::string folder() const { return dir_.file("faillock"); }
  [[nodiscard]] std::string tally(const std::string& user) const { return folder() + "/" + user; }
  // A tally that cannot be read counts as no records, so this gives 0 before an account's first
  // failure.
  [[nodiscard]] std::size_t records(const std::string& user) const {
    return readFaillockRecords(tally(user)).value_or(std::vector<FaillockRecord>{}).size();
  }
  // Builds a new gate for each call, so a streak carries over through the records in the folder
  // and not through the gate object. The password check is a callback that counts its runs, which
  // lets a test tell a refusal made without checking from a wrong password.
  PasswordCheckGate::Result check(const std::optional<std::string>& account, bool right) {
    return PasswordCheckGate(options_).check(account, [this, right] {
      ++checks;
      if (onCheck) onCheck();
      return right;
    });
  }

  std::int64_t now = 1'700'000'000;
  std::vector<std::chrono::milliseconds> delays;
  int checks = 0;
  std::function<void()> onWait;
  std::function<void()> onCheck;

 private:
  TempDir dir_;
  PasswordCheckGate::Options options_;
};

TEST(PasswordCheckGateTest, TheLockOutFollowsTheRule) {
  // The expected values show the default rule in seconds: the third failure of a streak locks for
  // 60, each further one doubles that, and a gap of more than 900 starts a new streak. In the
  // eighth case the lock-out ends at 1080, so a failure at 1980 is exactly 900 later and still the
  // fourth, locked until 1980 + 120; at 1981 the streak is back to 1. A lockedUntil of 0 means no
  // lock-out.
  const struct {
    const char* what;
    std::vector<std::int64_t> failures;
    int streak;
    std::int64_t lockedUntil;
  } cases[] = {
      {"no failure", {}, 0, 0},
      {"two failures", {1000, 1010}, 2, 0},
      {"the third within the interval locks for a minute", {1000, 1010, 1020}, 3, 1080},
      {"in any order", {1020, 1000, 1010}, 3, 1080},
      {"a fourth after the lock-out doubles it", {1000, 1010, 1020, 1080}, 4, 1200},
      {"a fifth doubles it again", {1000, 1010, 1020, 1080, 1200}, 5, 1440},
      {"failures further apart than the interval never lock", {0, 901, 1802, 2703}, 1, 0},
      {"the interval runs from the end of a lock-out", {1000, 1010, 1020, 1080 + 900}, 4, 1980 + 120},
      {"after that a failure starts a new streak", {1000, 1010, 1020, 1080 + 901}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto state = lockoutState(c.failures, LockoutRule{});
    EXPECT_EQ(state.streak, c.streak);
    EXPECT_EQ(state.lockedUntil, c.lockedUntil);
  }
  // Each failure as soon as the last lock-out ends: the lock-out doubles up to a day, and stays.
  std::vector<std::int64_t> failures;
  std::vector<std::int64_t> spans;
  // The time moves to the end of the lock-out just computed, or on by one second when there is
  // none. Failures at 0 and 1 lock nothing, the one at 2 locks until 62, the one at 62 until 182,
  // so sixteen failures give fourteen spans. The eleventh span is 61440; doubled it would be
  // 122880, which the rule cuts to 86400.
  for (std::int64_t at = 0; failures.size() < 16;) {
    failures.push_back(at);
    const auto state = lockoutState(failures, LockoutRule{});
    if (state.lockedUntil != 0) spans.push_back(state.lockedUntil - at);
    at = std::max(at + 1, state.lockedUntil);
  }
  EXPECT_EQ(spans, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 30720, 61440, 86400,
                                              86400, 86400}));
}

// Step by step through a lock-out and its end: what each check answers, what is on record when
// the delay and the check run, and that every answer waits the same delay.
TEST(PasswordCheckGateTest, RecordsEachFailureBeforeTheDelayAndTheCheck) {
  GateFixture gate;
  std::size_t recordsDuringDelay = 0;
  std::size_t recordsDuringCheck = 0;
  gate.onWait = [&] { recordsDuringDelay = gate.records("ada"); };
  gate.onCheck = [&] { recordsDuringCheck = gate.records("ada"); };
  // The right password at 1200 passes because a lock-out until 1200 is over at that second. The
  // attempt was put on record as a fifth failure before the check, so the state still shows 1200 +
  // 240 = 1440, while the success clears the tally to 0 and the failure at 1201 starts a new
  // streak.
  const struct {
    std::int64_t at;
    bool right;
    Outcome outcome;
    std::size_t records;  // after the step
    std::int64_t lockedUntil;
  } steps[] = {
      {1000, false, Outcome::Failed, 1, 0},    {1010, false, Outcome::Failed, 2, 0},
      {1020, false, Outcome::Failed, 3, 1080}, {1050, true, Outcome::LockedOut, 3, 1080},
      {1080, false, Outcome::Failed, 4, 1200}, {1199, true, Outcome::LockedOut, 4, 1200},
      {1200, true, Outcome::Passed, 0, 1440},  {1201, false, Outcome::Failed, 1, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE("at " + std::to_string(step.at));
    // Step time 1000 becomes 1'700'000'000, so the last step, 1201, is recorded as that plus 201.
    gate.now = step.at + 1'700'000'000 - 1000;
    const std::size_t before = gate.records("ada");
    const int checksBefore = gate.checks;
    gate.delays.clear();
    const auto result = gate.check("ada", step.right);
    EXPECT_EQ(result.outcome, step.outcome) << result.problem;
    EXPECT_EQ(gate.records("ada"), step.records);
    EXPECT_EQ(result.state.lockedUntil, step.lockedUntil == 0 ? 0 : step.lockedUntil + 1'700'000'000 - 1000);
    // Exactly one delay of the same length, whatever the outcome, so the wait does not tell a
    // lock-out from a wrong password.
    EXPECT_EQ(gate.delays, std::vector<std::chrono::milliseconds>{PasswordCheckGate::kDelay});
    if (step.outcome == Outcome::LockedOut) {
      EXPECT_EQ(gate.checks, checksBefore) << "a password was checked during a lock-out";
      EXPECT_EQ(recordsDuringDelay, before) << "a refusal in a lock-out is not a failure";
    } else {
      EXPECT_EQ(gate.checks, checksBefore + 1);
      EXPECT_EQ(recordsDuringDelay, before + 1) << "the failure was not on record before the delay";
      EXPECT_EQ(recordsDuringCheck, before + 1) << "the failure was not on record before the check";
    }
  }
  const auto records = readFaillockRecords(gate.tally("ada"));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_STREQ(records->front().source, "gate-test");
  EXPECT_EQ(records->front().status, kFaillockStatusValid);
  EXPECT_EQ(records->front().time, 1'700'000'000u + 201);
  // A name that names no account waits its turn and the delay too, and leaves no record.
  gate.delays.clear();
  EXPECT_EQ(gate.check(std::nullopt, false).outcome, Outcome::Failed);
  EXPECT_EQ(gate.delays, std::vector<std::chrono::milliseconds>{PasswordCheckGate::kDelay});
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(gate.folder())) {
    files.push_back(entry.path().filename().string());
  }
  // A directory is listed in no particular order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{std::string(PasswordCheckGate::kLockFileName), "ada"}));
}

TEST(PasswordCheckGateTest, FaillockShowsTheRecordsAndResetsThem) {
  GateFixture gate;
  gate.now = 1'700'000'000;
  ASSERT_EQ(gate.check("ada", false).outcome, Outcome::Failed);
  gate.now += 5;
  ASSERT_EQ(gate.check("ada", false).outcome, Outcome::Failed);
  struct stat st {};
  ASSERT_EQ(::stat(gate.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(gate.tally("ada").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  int status = -1;
  const std::string shown = runFaillock({"--dir", gate.folder(), "--user", "ada"}, &status);
  EXPECT_EQ(status, 0) << shown;
  std::istringstream lines(shown);
  int failures = 0;
  for (std::string line; std::getline(lines, line);) {
    // Counts the rows of faillock's table for a service named gate-test that end in V, its mark
    // for a valid record.
    if (line.find("SVC") != std::string::npos && line.find("gate-test") != std::string::npos && line.ends_with(" V")) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2) << shown;

  runFaillock({"--dir", gate.folder(), "--user", "ada", "--reset"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(gate.records("ada"), 0u);
  // The streak starts again.
  gate.now += 5;
  // A third failure only 10 seconds after the first would make the streak 3; it is 1 because
  // faillock's reset emptied the tally that the gate reads.
  EXPECT_EQ(gate.check("ada", false).state.streak, 1);
}

// Checks of "ADA" and "Ada" count against ada: letter case buys no further guesses.
TEST(PasswordCheckGateTest, FailuresCountAgainstTheAccountWhateverTheNameAsTyped) {
  SeededMachine machine;
  EXPECT_EQ(PasswordCheckGate::localAccount("ADA"), std::optional<std::string>("ada"));
  EXPECT_EQ(PasswordCheckGate::localAccount("nobody-here"), std::nullopt);
  GateFixture gate;
  // The clock stands still here, so the three failures fall in the same second and still count as
  // three. The right password is then refused under a fourth spelling.
  for (const char* typed : {"ada", "ADA", "Ada"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(gate.check(PasswordCheckGate::localAccount(typed), false).outcome, Outcome::Failed);
  }
  EXPECT_EQ(gate.check(PasswordCheckGate::localAccount("aDA"), true).outcome, Outcome::LockedOut);
}

// Whether the kernel lists `pid` as waiting for an flock on the file with inode `inode`.
bool waitsForFlock(pid_t pid, ino_t inode) {
  // Each row of /proc/locks is split at white space. A row with -> in the second place is a
  // blocked request, while a held lock has its type there, so the process that owns the lock is
  // not reported.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    // "1: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"
    if (words.size() < 7 || words[1] != "->" || words[2] != "FLOCK") continue;
    const std::string& where = words[6];
    // The inode follows the last colon; the device numbers before it are not compared.
    if (words[5] == std::to_string(pid) && where.substr(where.rfind(':') + 1) == std::to_string(inode)) return true;
  }
  return false;
}

TEST(PasswordCheckGateTest, ASecondCheckerWaitsWhileTheFirstHoldsTheLock) {
  TempDir dir;
  const std::string folder = dir.file("faillock");
  const std::string release = dir.file("release");
  // Opening a FIFO to read blocks until a writer opens it, and reading blocks until a byte
  // arrives, which keeps the first checker in its check without a timed sleep.
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  const auto gate = [folder] {
    PasswordCheckGate::Options options;
    options.folder = folder;
    options.wait = [](std::chrono::milliseconds) {};
    return PasswordCheckGate(options);
  };
  // The first checker stays inside its check, holding the lock, until the test writes to the FIFO.
  PeerProcess first([&] {
    const auto result = gate().check("ada", [&] {
      PeerProcess::signalReady();
      std::ifstream(release).get();
      return false;
    });
    return result.outcome == Outcome::Failed ? 0 : 1;
  });
  // The first checker signals from inside its check, so the lock is held and its file exists
  // before the second one starts. Started together, either could get the lock first.
  ASSERT_TRUE(first.waitReady());
  // Another account's check: the lock is the machine's, not the account's.
  PeerProcess second([&] {
    const auto result = gate().check("bob", [] {
      PeerProcess::signalReady();
      return true;
    });
    return result.outcome == Outcome::Passed ? 0 : 1;
  });
  struct stat lock {};
  ASSERT_EQ(::stat((folder + "/" + std::string(PasswordCheckGate::kLockFileName)).c_str(), &lock), 0);
  // A safety net only: the second checker blocks at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls until the kernel shows the second checker blocked. Leaving early when it ends or the
  // time runs out lets the expectations below report the failure.
  while (!waitsForFlock(second.pid(), lock.st_ino) && !hasEnded(second.pidfd()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waitsForFlock(second.pid(), lock.st_ino)) << "the second checker is not waiting for the lock";
  EXPECT_FALSE(hasEnded(second.pidfd())) << "the second checker went past the lock";
  std::ofstream(release) << 'x';
  EXPECT_EQ(first.wait(), 0);
  // The second checker signals from its own check, which it reaches once the first has let go of
  // the lock.
  EXPECT_TRUE(second.waitReady());
  EXPECT_EQ(second.wait(), 0);
}

TEST(PasswordCheckGateTest, UsesNoFileItCannotTrust) {
  const std::string lockName(PasswordCheckGate::kLockFileName);
  // open() applies the umask, which may clear bits such as the write bit for others in 0602, so
  // chmod sets the mode exactly. O_EXCL makes an existing file an error, and close() then fails on
  // the -1.
  const auto make = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::close(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode)), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Each prepare function leaves one thing wrong at the place the gate will use. The last two
  // cases prepare nothing, as the trouble is in the account name: ../ada points outside the
  // folder, and the lock's own name would make the tally and the lock one file.
  const struct {
    const char* what;
    std::function<void(const std::string& folder, const std::string& elsewhere)> prepare;
    std::string account;
  } cases[] = {
      {"the folder is a link",
       [](const std::string& folder, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
       },
       "ada"},
      {"others may change the folder",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
       },
       "ada"},
      {"the lock is a link",
       [&](const std::string& folder, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         make(elsewhere, 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (folder + "/" + lockName).c_str()), 0);
       },
       "ada"},
      {"others may open the lock",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         make(folder + "/" + lockName, 0644);
       },
       "ada"},
      {"the tally is a link",
       [&](const std::string& folder, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         make(elsewhere, 0600);
         ASSERT_EQ(::symlink(elsewhere.c_str(), (folder + "/ada").c_str()), 0);
       },
       "ada"},
      {"others may change the tally",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         make(folder + "/ada", 0602);
       },
       "ada"},
      {"the tally is another user's",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         make(folder + "/ada", 0600);
         ASSERT_EQ(::chown((folder + "/ada").c_str(), kNobody, static_cast<gid_t>(-1)), 0);
       },
       "ada"},
      {"a name that leaves the folder", [](const std::string&, const std::string&) {}, "../ada"},
      {"the lock's name", [](const std::string&, const std::string&) {}, lockName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file to another user takes root, so this case is left out for everyone else.
    if (std::string_view(c.what) == "the tally is another user's" && ::geteuid() != 0) continue;
    GateFixture gate;
    const std::string elsewhere = gate.folder() + ".elsewhere";
    c.prepare(gate.folder(), elsewhere);
    // The password is right, so a wrong one cannot be what stops the check.
    const auto result = gate.check(c.account, true);
    EXPECT_EQ(result.outcome, Outcome::Unavailable);
    EXPECT_FALSE(result.problem.empty());
    EXPECT_EQ(gate.checks, 0) << "a password was checked";
    struct stat st {};
    // In the first case elsewhere is a directory, and several cases do not create it; the size
    // matters where it is the plain file that a link points to.
    if (::lstat(elsewhere.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 0) << "written through a link";
    }
  }
}

}  // namespace
}  // namespace ostrel::test
