// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/AccountFiles.h"

#include <fcntl.h>
#include <shadow.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"

extern char** environ;

namespace ostrel::platform::native {

namespace {

constexpr std::array<AccountFileKind, 6> kLockOrder = {AccountFileKind::Passwd, AccountFileKind::Shadow,
                                                       AccountFileKind::Group,  AccountFileKind::Gshadow,
                                                       AccountFileKind::Subuid, AccountFileKind::Subgid};

std::size_t fieldCount(AccountFileKind kind) {
  switch (kind) {
    case AccountFileKind::Passwd:
      return 7;
    case AccountFileKind::Shadow:
      return 9;
    case AccountFileKind::Group:
    case AccountFileKind::Gshadow:
      return 4;
    case AccountFileKind::Subuid:
    case AccountFileKind::Subgid:
      return 3;
  }
  return 0;
}

// Splits `line` at ':' into exactly `count` fields; false for any other number.
bool splitFields(std::string_view line, std::size_t count, std::string_view* fields) {
  std::size_t n = 0;
  while (true) {
    const auto colon = line.find(':');
    if (n == count) return false;
    fields[n++] = line.substr(0, colon);
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return n == count;
}

std::optional<std::uint32_t> parseId(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // (uid_t)-1 means "no change" to chown(2) and setreuid(2); the shadow tools never write it.
    if (value >= 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A subordinate range's start or count: decimal, at most 2^32 (the IDs are 32-bit).
std::optional<std::uint64_t> parseRangeNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0x100000000ull) return std::nullopt;
  return value;
}

bool isEntryName(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  return first != '+' && first != '-' && first != '#' && first != ' ' && first != '\t';
}

// The fields of an entry line of `kind`, or false when the line is not one.
bool entryFields(AccountFileKind kind, std::string_view line, std::string_view* fields) {
  if (!splitFields(line, fieldCount(kind), fields) || !isEntryName(fields[0])) return false;
  if (kind == AccountFileKind::Passwd) return parseId(fields[2]) && parseId(fields[3]);
  if (kind == AccountFileKind::Group) return parseId(fields[2]).has_value();
  if (kind == AccountFileKind::Subuid || kind == AccountFileKind::Subgid)
    return parseRangeNumber(fields[1]) && parseRangeNumber(fields[2]);
  return true;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  while (true) {
    const auto comma = text.find(',');
    items.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

void appendList(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
}

void wipe(std::string& secret) noexcept {
  secret.resize(secret.capacity());
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::string filePath(const std::string& root, AccountFileKind kind) {
  std::string path = root;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  path += accountFileName(kind);
  return path;
}

bool isRealRoot(const std::string& root) {
  return !root.empty() && root.find_first_not_of('/') == std::string::npos;
}

std::string errnoText(int error) {
  return std::strerror(error);
}

DirectoryStatus statusForWriteErrno(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? kDirectoryPermissionDenied : kDirectoryStoreWriteFailed;
}

// --- The lock ---------------------------------------------------------------------------------

std::optional<pid_t> parsePid(std::string_view text) {
  // The shadow tools write the pid with its terminating NUL.
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// When process `pid` started, in seconds since the epoch: /proc/<pid>/stat's starttime (clock
// ticks since boot) over /proc/stat's btime. nullopt when either cannot be read.
std::optional<long long> processStartTime(pid_t pid) {
  const auto stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const auto system = readWholeFile("/proc/stat");
  if (!stat || !system) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields are counted after its last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  std::string_view field;
  for (int index = 3; index <= 22; ++index) {
    const auto begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = rest.find(' ');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  unsigned long long ticks = 0;
  if (std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) return std::nullopt;
  const auto btime = system->find("\nbtime ");
  if (btime == std::string::npos) return std::nullopt;
  long long boot = 0;
  const char* begin = system->data() + btime + 7;
  if (std::from_chars(begin, system->data() + system->size(), boot).ec != std::errc()) return std::nullopt;
  const long hertz = ::sysconf(_SC_CLK_TCK);
  if (hertz <= 0) return std::nullopt;
  return boot + static_cast<long long>(ticks / static_cast<unsigned long long>(hertz));
}

// Why the lock file at `lockPath` (already examined as `st`) belongs to no running process, or
// nullopt when it may: its pid is gone, or the process with that pid started after the lock was
// made (the pid was reused). A lock without a readable pid is stale too: the protocol links only
// complete files.
std::optional<std::string> staleLockReason(const std::string& lockPath, const struct stat& st) {
  const auto contents = readWholeFile(lockPath);
  if (!contents) return std::nullopt;  // gone or unreadable: the next try finds out
  const auto pid = parsePid(*contents);
  if (!pid) return "it holds no process ID";
  if (::kill(*pid, 0) != 0 && errno == ESRCH) return "process " + std::to_string(*pid) + " is gone";
  const auto started = processStartTime(*pid);
  // btime is whole seconds and drifts by one against the clock: allow two seconds of slack.
  if (started && *started > static_cast<long long>(st.st_mtim.tv_sec) + 2) {
    return "process " + std::to_string(*pid) + " started after it was made";
  }
  return std::nullopt;
}

// Removes `lock` when it still holds our pid (a forked child inherits the object, and a lock
// taken over as stale by another process is that process's).
void unlinkOwnLock(const std::string& lock) noexcept {
  const auto contents = readWholeFile(lock);
  if (contents && parsePid(*contents) == ::getpid()) ::unlink(lock.c_str());
}

enum class LockTry { Taken, Busy, Failed };

// One try of the shadow tools' lock on `file`: "<file>.<pid>" holding the pid, hard-linked to
// "<file>.lock". A stale lock file is removed and the link tried again at once.
LockTry tryLockFile(const std::string& file, DirectoryStatus* status) {
  const std::string own = file + "." + std::to_string(::getpid());
  const std::string lock = file + ".lock";
  // No other live process has our pid, so a file of that name is a dead process's leftover.
  ::unlink(own.c_str());
  FileDescriptor fd(::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    const int error = errno;
    OSTREL_LOG_MESSAGE("cannot create lock file " + own + ": " + errnoText(error));
    *status = statusForWriteErrno(error);
    return LockTry::Failed;
  }
  const std::string pidText = std::to_string(::getpid());
  if (::write(fd.get(), pidText.data(), pidText.size()) != static_cast<ssize_t>(pidText.size()) || !fd.close()) {
    const int error = errno;
    ::unlink(own.c_str());
    OSTREL_LOG_MESSAGE("cannot write lock file " + own + ": " + errnoText(error));
    *status = statusForWriteErrno(error);
    return LockTry::Failed;
  }
  LockTry result = LockTry::Busy;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::link(own.c_str(), lock.c_str()) == 0) {
      struct stat st {};
      // As the shadow tools do: the link count proves the link is ours (NFS may report a failed
      // link as done, or a done one as failed).
      result = ::stat(own.c_str(), &st) == 0 && st.st_nlink == 2 ? LockTry::Taken : LockTry::Busy;
      if (result == LockTry::Busy) unlinkOwnLock(lock);
      break;
    }
    const int error = errno;
    if (error != EEXIST) {
      OSTREL_LOG_MESSAGE("cannot link lock file " + lock + ": " + errnoText(error));
      *status = statusForWriteErrno(error);
      result = LockTry::Failed;
      break;
    }
    struct stat st {};
    if (::lstat(lock.c_str(), &st) != 0) continue;  // released meanwhile: try again
    const auto stale = staleLockReason(lock, st);
    if (!stale) break;
    struct stat again {};
    // Remove only the lock file that was judged, not one a live process linked meanwhile.
    if (::lstat(lock.c_str(), &again) == 0 && again.st_ino == st.st_ino && again.st_dev == st.st_dev) {
      OSTREL_LOG_MESSAGE("removed stale lock file " + lock + ": " + *stale);
      ::unlink(lock.c_str());
    }
  }
  ::unlink(own.c_str());
  return result;
}

// --- Writing ----------------------------------------------------------------------------------

// The gid of group `name` in the root's own group file (never the host's), or nullopt.
std::optional<gid_t> rootGroupId(const std::string& root, std::string_view name) {
  const auto contents = readWholeFile(filePath(root, AccountFileKind::Group));
  if (!contents) return std::nullopt;
  const AccountFile file(AccountFileKind::Group, *contents);
  const auto index = file.find(name);
  if (!index) return std::nullopt;
  const auto entry = parseGroupLine(file.lines()[*index]);
  if (!entry) return std::nullopt;
  return entry->gid;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Runs `argv` (an absolute path, no shell, no PATH search) with its output discarded and waits
// for it. Only for telling caches: the result is not looked at.
void runQuietly(const std::vector<const char*>& argv) {
  if (::access(argv[0], X_OK) != 0) return;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  pid_t pid = 0;
  std::vector<char*> args;
  for (const char* arg : argv) args.push_back(const_cast<char*>(arg));
  args.push_back(nullptr);
  const char* const env[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, args.data(), const_cast<char* const*>(env));
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    OSTREL_LOG_MESSAGE(std::string("could not run ") + argv[0] + ": " + errnoText(error));
    return;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void tellNameServiceCaches(AccountFileKind kind) {
  const bool users = kind == AccountFileKind::Passwd || kind == AccountFileKind::Shadow;
  runQuietly({"/usr/sbin/nscd", "-i", users ? "passwd" : "group"});
  runQuietly({"/usr/sbin/sss_cache", "-E"});
}

}  // namespace

std::string_view accountFileName(AccountFileKind kind) noexcept {
  switch (kind) {
    case AccountFileKind::Passwd:
      return "etc/passwd";
    case AccountFileKind::Shadow:
      return "etc/shadow";
    case AccountFileKind::Group:
      return "etc/group";
    case AccountFileKind::Gshadow:
      return "etc/gshadow";
    case AccountFileKind::Subuid:
      return "etc/subuid";
    case AccountFileKind::Subgid:
      return "etc/subgid";
  }
  return {};
}

ShadowLine::~ShadowLine() {
  wipe(hash);
}
GshadowEntry::~GshadowEntry() {
  wipe(password);
}

std::optional<PasswdEntry> parsePasswdLine(std::string_view line) {
  std::string_view f[7];
  if (!entryFields(AccountFileKind::Passwd, line, f)) return std::nullopt;
  PasswdEntry entry;
  entry.name = f[0];
  entry.password = f[1];
  entry.uid = *parseId(f[2]);
  entry.gid = *parseId(f[3]);
  entry.gecos = f[4];
  entry.home = f[5];
  entry.shell = f[6];
  return entry;
}

std::optional<ShadowLine> parseShadowLine(std::string_view line) {
  std::string_view f[9];
  if (!entryFields(AccountFileKind::Shadow, line, f)) return std::nullopt;
  std::optional<ShadowLine> entry(std::in_place);
  entry->name = f[0];
  entry->hash = f[1];
  entry->rest.assign(f + 2, f + 9);
  return entry;
}

std::optional<GroupEntry> parseGroupLine(std::string_view line) {
  std::string_view f[4];
  if (!entryFields(AccountFileKind::Group, line, f)) return std::nullopt;
  GroupEntry entry;
  entry.name = f[0];
  entry.password = f[1];
  entry.gid = *parseId(f[2]);
  entry.members = splitList(f[3]);
  return entry;
}

std::optional<GshadowEntry> parseGshadowLine(std::string_view line) {
  std::string_view f[4];
  if (!entryFields(AccountFileKind::Gshadow, line, f)) return std::nullopt;
  std::optional<GshadowEntry> entry(std::in_place);
  entry->name = f[0];
  entry->password = f[1];
  entry->administrators = splitList(f[2]);
  entry->members = splitList(f[3]);
  return entry;
}

std::string formatLine(const PasswdEntry& entry) {
  return entry.name + ':' + entry.password + ':' + std::to_string(entry.uid) + ':' + std::to_string(entry.gid) + ':' +
         entry.gecos + ':' + entry.home + ':' + entry.shell;
}

std::string formatLine(const ShadowLine& entry) {
  std::string line = entry.name + ':' + entry.hash;
  for (std::size_t i = 0; i < 7; ++i) {
    line += ':';
    if (i < entry.rest.size()) line += entry.rest[i];
  }
  return line;
}

std::string formatLine(const GroupEntry& entry) {
  std::string line = entry.name + ':' + entry.password + ':' + std::to_string(entry.gid) + ':';
  appendList(line, entry.members);
  return line;
}

std::string formatLine(const GshadowEntry& entry) {
  std::string line = entry.name + ':' + entry.password + ':';
  appendList(line, entry.administrators);
  line += ':';
  appendList(line, entry.members);
  return line;
}

std::string_view entryName(AccountFileKind kind, std::string_view line) {
  std::string_view fields[9];
  return entryFields(kind, line, fields) ? fields[0] : std::string_view();
}

AccountFile::AccountFile(AccountFileKind kind, std::string_view contents) : kind_(kind) {
  // "" has no lines, "\n" one empty line; a last line without its line feed is a line.
  if (contents.empty()) return;
  finalNewline_ = contents.back() == '\n';
  if (finalNewline_) contents.remove_suffix(1);
  while (true) {
    const auto end = contents.find('\n');
    lines_.emplace_back(contents.substr(0, end));
    if (end == std::string_view::npos) break;
    contents.remove_prefix(end + 1);
  }
}

std::optional<std::size_t> AccountFile::find(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (entryName(kind_, lines_[i]) == name) return i;
  }
  return std::nullopt;
}

void AccountFile::replace(std::size_t index, std::string line) {
  if (index >= lines_.size()) return;
  lines_[index] = std::move(line);
  if (index + 1 == lines_.size()) finalNewline_ = true;
}

void AccountFile::append(std::string line) {
  lines_.push_back(std::move(line));
  finalNewline_ = true;
}

void AccountFile::erase(std::size_t index) {
  if (index >= lines_.size()) return;
  lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
  if (index == lines_.size()) finalNewline_ = true;
}

std::string AccountFile::text() const {
  std::size_t size = lines_.size();
  for (const std::string& line : lines_) size += line.size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || finalNewline_) out += '\n';
  }
  return out;
}

AccountFilesLock::AccountFilesLock(AccountFilesLock&& other) noexcept
    : root_(std::move(other.root_)),
      lockFiles_(std::move(other.lockFiles_)),
      kinds_(std::move(other.kinds_)),
      lckpwdf_(std::exchange(other.lckpwdf_, false)) {
  other.root_.clear();
  other.lockFiles_.clear();
  other.kinds_.clear();
}

AccountFilesLock& AccountFilesLock::operator=(AccountFilesLock&& other) noexcept {
  if (this != &other) {
    release();
    root_ = std::exchange(other.root_, {});
    lockFiles_ = std::exchange(other.lockFiles_, {});
    kinds_ = std::exchange(other.kinds_, {});
    lckpwdf_ = std::exchange(other.lckpwdf_, false);
  }
  return *this;
}

AccountFilesLock::~AccountFilesLock() {
  release();
}

void AccountFilesLock::release() noexcept {
  for (auto it = lockFiles_.rbegin(); it != lockFiles_.rend(); ++it) unlinkOwnLock(*it);
  lockFiles_.clear();
  kinds_.clear();
  root_.clear();
  if (std::exchange(lckpwdf_, false)) ::ulckpwdf();
}

bool AccountFilesLock::holds(AccountFileKind kind) const noexcept {
  return std::find(kinds_.begin(), kinds_.end(), kind) != kinds_.end();
}

DirectoryStatus AccountFilesLock::acquire(const std::string& root, std::vector<AccountFileKind> kinds,
                                          AccountFilesLock* lock, int timeoutSeconds) {
  if (lock == nullptr || root.empty()) return kDirectoryInvalidArgument;
  lock->release();
  AccountFilesLock taken;
  taken.root_ = root;
  if (isRealRoot(root)) {
    // The C library's lock of every account file on this machine; it waits up to 15 s itself.
    if (::lckpwdf() != 0) {
      const int error = errno;
      OSTREL_LOG_MESSAGE("cannot lock the account files: " + errnoText(error));
      return statusForWriteErrno(error);
    }
    taken.lckpwdf_ = true;
  }
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += std::max(timeoutSeconds, 0);
  for (const AccountFileKind kind : kLockOrder) {
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) continue;
    const std::string file = filePath(root, kind);
    while (true) {
      DirectoryStatus status = kDirectoryStoreWriteFailed;
      const LockTry result = tryLockFile(file, &status);
      if (result == LockTry::Taken) break;
      if (result == LockTry::Failed) return status;  // `taken` releases what it holds
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
        OSTREL_LOG_MESSAGE("cannot lock " + file + ": locked by another process");
        return kDirectoryStoreWriteFailed;
      }
      // The shadow tools try once a second; trying more often costs a few system calls.
      const timespec pause{0, 25'000'000};
      ::nanosleep(&pause, nullptr);
    }
    taken.lockFiles_.push_back(file + ".lock");
    taken.kinds_.push_back(kind);
  }
  *lock = std::move(taken);
  return kDirectoryNoError;
}

DirectoryStatus readAccountFile(const std::string& root, AccountFileKind kind, AccountFileRead* read) {
  if (read == nullptr) return kDirectoryInvalidArgument;
  *read = {};
  const std::string path = filePath(root, kind);
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOENT) return kDirectoryNoError;
    if (error == EACCES || error == EPERM) return kDirectoryPermissionDenied;
    OSTREL_LOG_MESSAGE("cannot read " + path + ": " + errnoText(error));
    return kDirectoryStoreUnreadable;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (!readWholeDescriptor(fd.get(), read->contents, &st)) {
    error = errno;
  }
  if (error != 0) {
    wipe(read->contents);
    OSTREL_LOG_MESSAGE("cannot read " + path + ": " + errnoText(error));
    return kDirectoryStoreUnreadable;
  }
  read->present = true;
  read->stamp = std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
                std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
  return kDirectoryNoError;
}

std::string accountFileStamp(const std::string& root, AccountFileKind kind) {
  struct stat st {};
  if (::stat(filePath(root, kind).c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec);
}

DirectoryStatus writeAccountFile(const std::string& root, const AccountFilesLock& lock, AccountFileKind kind,
                                 std::string_view contents) {
  const std::string path = filePath(root, kind);
  if (lock.root() != root || !lock.holds(kind)) {
    OSTREL_LOG_MESSAGE("refused to write " + path + " without its lock");
    return kDirectoryInvalidArgument;
  }
  const std::string next = path + "+";
  const bool secret = kind == AccountFileKind::Shadow || kind == AccountFileKind::Gshadow;

  // The old file's owner and mode, else Debian's.
  mode_t mode = secret ? 0640 : 0644;
  uid_t owner = 0;
  gid_t group = secret ? rootGroupId(root, "shadow").value_or(0) : 0;
  std::optional<std::string> previous;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    owner = old.st_uid;
    group = old.st_gid;
    std::string error;
    previous = readWholeFile(path, &error);
    if (!previous) {
      OSTREL_LOG_MESSAGE("cannot read " + path + ": " + error);
      return kDirectoryStoreWriteFailed;
    }
  } else if (errno != ENOENT) {
    const int error = errno;
    OSTREL_LOG_MESSAGE("cannot examine " + path + ": " + errnoText(error));
    return statusForWriteErrno(error);
  }
  struct Wipe {
    std::optional<std::string>* text;
    ~Wipe() {
      if (*text) wipe(**text);
    }
  } wipePrevious{&previous};

  // A "+" file is a killed writer's leftover: we hold the lock, so no one else is writing it.
  ::unlink(next.c_str());
  // Called right after the failed call: errno is read before anything else runs.
  const auto fail = [&](const char* what, const std::string& file) {
    const int error = errno;
    ::unlink(next.c_str());
    OSTREL_LOG_MESSAGE(std::string("cannot ") + what + file + ": " + errnoText(error));
    return statusForWriteErrno(error);
  };
  // Made 0600 and opened up only once written, so no one reads a shadow file's hashes meanwhile.
  FileDescriptor fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create ", next);
  if (!writeAll(fd.get(), contents)) return fail("write ", next);
  if (::fchown(fd.get(), owner, group) != 0) {
    // An unprivileged writer of a root it owns keeps its own ownership; root must not fail here.
    if (errno != EPERM || ::geteuid() == 0) return fail("set the owner of ", next);
  }
  if (::fchmod(fd.get(), mode) != 0) return fail("set the mode of ", next);
  if (::fsync(fd.get()) != 0) return fail("flush ", next);
  if (!fd.close()) return fail("close ", next);

  if (previous) {
    // A copy, not a hard link: the shadow tools rewrite "<file>-" in place, which through a link
    // left by a writer killed before its rename would truncate the live file.
    AtomicWriteOptions options;
    options.mode = mode;
    if (::geteuid() == 0) {
      options.owner = owner;
      options.group = group;
    }
    std::string error;
    if (!writeFileAtomically(path + "-", *previous, options, &error)) {
      ::unlink(next.c_str());
      OSTREL_LOG_MESSAGE("cannot keep the previous " + path + " as " + path + "-: " + error);
      return kDirectoryStoreWriteFailed;
    }
  }

  if (::rename(next.c_str(), path.c_str()) != 0) return fail("replace ", path);
  const std::string folder = path.substr(0, path.rfind('/'));
  FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory || ::fsync(directory.get()) != 0) {
    // The new file is in place; only its durability across a crash is in doubt.
    OSTREL_LOG_MESSAGE("cannot flush folder " + folder + ": " + errnoText(errno));
  }
  if (isRealRoot(root) && kind != AccountFileKind::Subuid && kind != AccountFileKind::Subgid)
    tellNameServiceCaches(kind);
  return kDirectoryNoError;
}

std::optional<std::string> accountFileNameProblem(std::string_view name) {
  // Debian's shadow tools accept ^[^-~+:,\s][^:,\s]*$ of at most 32 bytes (all-digit names, "."
  // and ".." included); a control character passes their check but fails their write.
  if (name.empty()) return "the name is empty";
  if (name.size() > 32) return "the name is longer than 32 bytes";
  const char first = name.front();
  if (first == '-' || first == '~' || first == '+') return std::string("the name begins with '") + first + "'";
  // Accepted by useradd, but the C library reads such a line as a comment: the account would not exist.
  if (first == '#') return "the name begins with '#'";
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ':' || c == ',') return std::string("the name holds '") + c + "'";
    if (c == ' ' || (byte >= '\t' && byte <= '\r')) return "the name holds a blank";
    if (byte < 0x20 || byte == 0x7f) return "the name holds a control character";
  }
  return std::nullopt;
}

std::optional<std::string> fieldProblem(std::string_view text, bool gecosPart) {
  for (const char c : text) {
    if (c == ':') return "the text holds ':'";
    if (c == '\n') return "the text holds a line feed";
    if (c == '\0') return "the text holds a NUL byte";
    if (gecosPart && (c == ',' || c == '=')) return std::string("the text holds '") + c + "'";
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::native
