// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/PasswordCheckGate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <thread>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::platform {

namespace {

constexpr std::size_t kRecordSize = sizeof(FaillockRecord);
// Past the longest lock-out of the default rule a streak changes nothing, so the oldest record
// gives way to the newest once a file holds this many.
constexpr std::size_t kMaxKeptRecords = 32;
// pam_faillock keeps a handful of records; a larger file is read no further than this.
constexpr std::size_t kMaxReadRecords = 4096;
// Record times beyond this (the year 36812) are taken as this, so no sum overflows.
constexpr std::int64_t kLatestTime = std::int64_t{1} << 40;

std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Whether a file the gate relies on is this process's own and nobody else may change it. A
// group-writable file (faillock --reset leaves mode 0660) is safe only in root's group.
bool isOwnAndSafe(const struct stat& st) {
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  return (st.st_mode & S_IWGRP) == 0 || st.st_gid == 0;
}

// An fcntl lock on the whole tally file, which pam_faillock takes (with lockf) around its own
// reads and writes, so the two never interleave. Released when the object goes.
class TallyLock {
 public:
  explicit TallyLock(int fd) : fd_(fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (;;) {
      held_ = ::fcntl(fd_, F_SETLKW, &lock) == 0;
      if (held_ || errno != EINTR) break;
    }
  }
  ~TallyLock() {
    if (!held_) return;
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    (void)::fcntl(fd_, F_SETLK, &lock);
  }
  TallyLock(const TallyLock&) = delete;
  TallyLock& operator=(const TallyLock&) = delete;
  [[nodiscard]] bool held() const noexcept { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

// Every whole record of a tally file, valid or not, in file order.
std::optional<std::vector<FaillockRecord>> readAllRecords(int fd) {
  std::vector<FaillockRecord> records;
  for (std::size_t i = 0; i < kMaxReadRecords; ++i) {
    FaillockRecord record{};
    ssize_t got;
    do {
      got = ::pread(fd, &record, kRecordSize, static_cast<off_t>(i * kRecordSize));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    // A partial record at the end is what a writer interrupted mid-record leaves: not a record.
    if (static_cast<std::size_t>(got) < kRecordSize) break;
    records.push_back(record);
  }
  return records;
}

std::vector<std::int64_t> validTimes(const std::vector<FaillockRecord>& records) {
  std::vector<std::int64_t> times;
  for (const FaillockRecord& record : records) {
    if ((record.status & kFaillockStatusValid) == 0) continue;
    times.push_back(static_cast<std::int64_t>(std::min<std::uint64_t>(record.time, kLatestTime)));
  }
  return times;
}

// Where a new record goes: over a record that is no longer valid, else after the last one, else
// (the file is full) over the oldest.
std::size_t slotForNewRecord(const std::vector<FaillockRecord>& records) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if ((records[i].status & kFaillockStatusValid) == 0) return i;
  }
  if (records.size() < kMaxKeptRecords) return records.size();
  const auto oldest =
      std::min_element(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return static_cast<std::size_t>(oldest - records.begin());
}

bool writeAll(int fd, const void* bytes, std::size_t size, off_t offset) {
  ssize_t written;
  do {
    written = ::pwrite(fd, bytes, size, offset);
  } while (written < 0 && errno == EINTR);
  return written == static_cast<ssize_t>(size);
}

FileDescriptor openFolder(const std::string& path, std::string* problem) {
  const bool made = ::mkdir(path.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) {
    *problem = failure("cannot make " + path);
    return {};
  }
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!folder || ::fstat(folder.get(), &st) != 0) {
    *problem = failure("cannot open " + path);
    return {};
  }
  // pam_faillock's folder mode, whatever the umask made of it.
  if (made) (void)::fchmod(folder.get(), 0755);
  if (!S_ISDIR(st.st_mode) || !isOwnAndSafe(st)) {
    *problem = path + " is not a folder of this process's own user that only it may change";
    return {};
  }
  return folder;
}

// Opens (creating) a file of the folder that must be this process's own; `privateMode` also
// keeps others from opening it at all.
FileDescriptor openOwnFile(int folder, const std::string& folderPath, const std::string& name, bool privateMode,
                           std::string* problem) {
  FileDescriptor file(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) {
    *problem = failure("cannot open " + folderPath + "/" + name);
    return {};
  }
  if (!S_ISREG(st.st_mode) || !isOwnAndSafe(st) || (privateMode && (st.st_mode & 077) != 0)) {
    *problem = folderPath + "/" + name + " is not a file of this process's own user that only it may " +
               (privateMode ? "open" : "change");
    return {};
  }
  return file;
}

}  // namespace

LockoutState lockoutState(std::vector<std::int64_t> failureTimes, const LockoutRule& rule) {
  std::sort(failureTimes.begin(), failureTimes.end());
  const int deny = std::max(rule.deny, 1);
  LockoutState state;
  std::int64_t continuesUntil = 0;
  for (std::int64_t time : failureTimes) {
    time = std::clamp<std::int64_t>(time, 0, kLatestTime);
    state.streak = state.streak > 0 && time <= continuesUntil ? state.streak + 1 : 1;
    state.lockedUntil = 0;
    if (state.streak >= deny) {
      std::int64_t span = std::max<std::int64_t>(rule.unlockTime, 0);
      for (int i = deny; i < state.streak && span < rule.maxUnlockTime; ++i) span *= 2;
      state.lockedUntil = time + std::min(span, rule.maxUnlockTime);
    }
    continuesUntil = (state.lockedUntil != 0 ? state.lockedUntil : time) + rule.failInterval;
  }
  return state;
}

std::optional<std::vector<FaillockRecord>> readFaillockRecords(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return std::nullopt;
  auto records = readAllRecords(file.get());
  if (!records) return std::nullopt;
  std::erase_if(*records, [](const FaillockRecord& record) { return (record.status & kFaillockStatusValid) == 0; });
  return records;
}

PasswordCheckGate::PasswordCheckGate(Options options) : options_(std::move(options)) {}

bool PasswordCheckGate::isTallyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f && c != '/';
  });
}

std::optional<std::string> PasswordCheckGate::localAccount(const std::string& userName) {
  native::StoredRecord record;
  if (native::localNodeStore(systemRoot())->readRecord(kDSStdRecordTypeUsers, userName, &record) != kDirectoryNoError)
    return std::nullopt;
  return record.name();
}

PasswordCheckGate::Result PasswordCheckGate::check(const std::optional<std::string>& account,
                                                   const std::function<bool()>& check) {
  Result result;
  const auto now = [this] { return options_.now ? options_.now() : static_cast<std::int64_t>(::time(nullptr)); };
  const auto pause = [this] {
    if (options_.wait) {
      options_.wait(options_.delay);
    } else {
      std::this_thread::sleep_for(options_.delay);
    }
  };
  if (account && !isTallyName(*account)) {
    result.problem = "no failure records can be kept for an account of that name";
    return result;
  }
  const std::string folderPath = options_.folder.empty() ? systemPath("/run/faillock") : options_.folder;
  const FileDescriptor folder = openFolder(folderPath, &result.problem);
  if (!folder) return result;
  const FileDescriptor lock = openOwnFile(folder.get(), folderPath, std::string(kLockFileName), true, &result.problem);
  if (!lock) return result;
  // Held until this function returns: through the lock-out test, the record, the delay, the
  // check and the clearing. A process that dies drops it with its descriptors.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    result.problem = failure("cannot lock " + folderPath + "/" + std::string(kLockFileName));
    return result;
  }

  FileDescriptor tally;
  if (account) {
    tally = openOwnFile(folder.get(), folderPath, *account, false, &result.problem);
    if (!tally) return result;
    bool lockedOut = false;
    {
      // Held only while the records are read and one is added, as pam_faillock holds it.
      const TallyLock tallyLock(tally.get());
      const auto records = tallyLock.held() ? readAllRecords(tally.get()) : std::nullopt;
      if (!records) {
        result.problem = failure("cannot read " + folderPath + "/" + *account);
        return result;
      }
      std::vector<std::int64_t> times = validTimes(*records);
      result.state = lockoutState(times, options_.rule);
      const std::int64_t at = now();
      lockedOut = result.state.lockedAt(at);
      if (!lockedOut) {
        // The failure is on record before the password is looked at: a caller that kills the
        // check from now on has spent its guess all the same.
        FaillockRecord record{};
        std::strncpy(record.source, options_.service.c_str(), sizeof record.source);
        record.status = kFaillockStatusValid;
        record.time = static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0));
        const std::size_t slot = slotForNewRecord(*records);
        if (!writeAll(tally.get(), &record, kRecordSize, static_cast<off_t>(slot * kRecordSize)) ||
            ::fdatasync(tally.get()) != 0) {
          result.problem = failure("cannot record a failure in " + folderPath + "/" + *account);
          return result;
        }
        times.push_back(at);
        result.state = lockoutState(std::move(times), options_.rule);
      }
    }
    if (lockedOut) {
      // No sooner than a checked answer, so a refusal shows nothing by its timing either.
      pause();
      result.outcome = Outcome::LockedOut;
      return result;
    }
  }
  pause();
  if (!check()) {
    result.outcome = Outcome::Failed;
    return result;
  }
  result.outcome = Outcome::Passed;
  if (tally) {
    // As pam_faillock after a successful login. A tally that cannot be cleared keeps counting
    // against the account; the right password stays right.
    const TallyLock tallyLock(tally.get());
    if (tallyLock.held()) (void)::ftruncate(tally.get(), 0);
  }
  return result;
}

}  // namespace ostrel::platform
