// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/RandomTag.h"
#include "ostrel/core/ScopedDir.h"

namespace ostrel {

namespace {

bool fail(std::string* error, const std::string& what, int code) {
  if (error) *error = what + ": " + std::strerror(code);
  return false;
}

bool writeAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryTagLength = 8;
// A sweeper can unlink a temporary in the instant between its creation and its writer's lock; the
// writer then starts over with a new name. Only a sweep on every attempt could exhaust this.
constexpr int kTemporaryAttempts = 8;

// Why a temporary can be proved abandoned. The writer takes an exclusive flock on its temporary
// right after creating it and keeps that descriptor open until the rename (or the unlink of a
// failed write). The kernel drops the lock only when the last descriptor of that open file is
// closed, so while the writer (or a child that inherited the descriptor) lives, nobody else can
// take it, and once it is gone, anybody can. The one window is between the creation and the
// lock: a sweeper that takes the lock there unlinks a file whose writer is still alive. So the
// writer, once it holds the lock, checks that its file is still linked and otherwise starts over
// under a new name; and the sweeper unlinks only while it holds the lock and only the file it
// locked (same device and inode under the name), so it can never remove a temporary whose writer
// has already locked it. A file system without flock refuses the lock to both sides, and then
// nothing is removed.
bool lockAsWriter(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    // Without flock support the temporary is written unlocked; sweepers cannot lock it either.
    if (errno != EINTR) return true;
  }
  // Unlinked: a sweep took it before the lock. (A failed fstat proves nothing; a rename would tell.)
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isAtomicWriteTemporary(std::string_view fileName) noexcept {
  // "." + target name (at least one byte) + "." + tag + ".tmp"
  const std::size_t tail = 1 + kTemporaryTagLength + kTemporarySuffix.size();
  if (fileName.size() < 2 + tail || fileName[0] != '.' || !fileName.ends_with(kTemporarySuffix)) return false;
  const std::string_view tag =
      fileName.substr(fileName.size() - kTemporarySuffix.size() - kTemporaryTagLength, kTemporaryTagLength);
  return fileName[fileName.size() - tail] == '.' && std::all_of(tag.begin(), tag.end(), isHexDigit);
}

std::size_t removeAbandonedTemporaries(const std::string& folder) {
  FileDescriptor dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd) return 0;
  std::vector<std::string> candidates;
  {
    ScopedDir dir = ScopedDir::duplicating(dirFd.get());
    if (!dir) return 0;
    while (const dirent* entry = dir.next()) {
      if (isAtomicWriteTemporary(entry->d_name)) candidates.emplace_back(entry->d_name);
    }
  }
  std::size_t removed = 0;
  for (const std::string& name : candidates) {
    // O_NONBLOCK: a FIFO under such a name must not hang the sweep; it is skipped below.
    FileDescriptor fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0 || !S_ISREG(locked.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live writer holds it
    struct stat named {};
    if (::fstatat(dirFd.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != locked.st_dev ||
        named.st_ino != locked.st_ino) {
      continue;
    }
    if (::unlinkat(dirFd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

bool writeFileAtomically(const std::string& path, std::string_view contents, const AtomicWriteOptions& options,
                         std::string* error) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return fail(error, path, EISDIR);

  // Replacing a device, folder or socket with a regular file is never what a caller means (as root,
  // "/dev/null" would quietly become a file): only regular files and links are replaced.
  struct stat existing {};
  if (::fstatat(options.directoryFd, path.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(existing.st_mode) &&
      !S_ISLNK(existing.st_mode)) {
    if (error) *error = path + ": not a regular file";
    return false;
  }

  const std::string prefix = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + name + ".";
  std::string temporary;
  FileDescriptor fd;
  for (int attempt = 1;; ++attempt) {
    temporary = prefix + randomTag() + std::string(kTemporarySuffix);
    fd.reset(
        ::openat(options.directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(error, temporary, errno);
    if (lockAsWriter(fd.get())) break;
    if (attempt == kTemporaryAttempts) return fail(error, temporary, ENOENT);
  }

  auto abandon = [&](const std::string& what) {
    const int code = errno;
    ::unlinkat(options.directoryFd, temporary.c_str(), 0);
    return fail(error, what, code);
  };
  if (!writeAll(fd.get(), contents)) return abandon("write " + temporary);
  if (options.owner || options.group) {
    if (::fchown(fd.get(), options.owner.value_or(static_cast<uid_t>(-1)),
                 options.group.value_or(static_cast<gid_t>(-1))) != 0) {
      return abandon("chown " + temporary);
    }
  }
  if (::fchmod(fd.get(), options.mode) != 0) return abandon("chmod " + temporary);
  if (::fsync(fd.get()) != 0) return abandon("fsync " + temporary);
  // The descriptor, and with it the lock, stays open through the rename, so no sweeper takes the
  // temporary for abandoned before it is in place. A close after a successful fsync loses nothing.
  if (::renameat(options.directoryFd, temporary.c_str(), options.directoryFd, path.c_str()) != 0) {
    return abandon("rename " + path);
  }
  (void)fd.close();
  // The rename is durable only once the folder itself is synced.
  FileDescriptor dir(::openat(options.directoryFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

bool readWholeDescriptor(int fd, std::string& contents, const struct stat* st) {
  struct stat own {};
  if (!st && ::fstat(fd, &own) == 0) st = &own;
  // Only a regular file's size is what a read will give; a file that reports none (or grows
  // meanwhile) is read on to the end.
  const bool sized = st && S_ISREG(st->st_mode) && st->st_size > 0;
  const std::size_t expected = sized ? static_cast<std::size_t>(st->st_size) : 0;
  // Room for one byte more than the file holds: a read that comes back short of it, having got
  // every byte fstat counted, has reached the end, which saves the read that would return 0.
  contents.resize(expected + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == contents.size()) contents.resize(contents.size() * 2 + 4096);
    const std::size_t wanted = contents.size() - used;
    const ssize_t n = ::read(fd, contents.data() + used, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      contents.resize(used);
      errno = error;
      return false;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (sized && static_cast<std::size_t>(n) < wanted && used >= expected) break;
  }
  contents.resize(used);
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path, std::string* error) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fail(error, path, errno);
    return std::nullopt;
  }
  std::string contents;
  if (!readWholeDescriptor(fd.get(), contents)) {
    fail(error, path, errno);
    return std::nullopt;
  }
  return contents;
}

}  // namespace ostrel
