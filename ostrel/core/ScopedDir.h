// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Owns a directory stream (DIR*) and closes it once.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrel {

class ScopedDir {
 public:
  ScopedDir() noexcept = default;
  // Takes ownership of `dir` (nullptr allowed: a failed opendir).
  explicit ScopedDir(DIR* dir) noexcept : dir_(dir) {}
  ScopedDir(ScopedDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  ScopedDir& operator=(ScopedDir&& other) noexcept {
    if (this != &other) reset(std::exchange(other.dir_, nullptr));
    return *this;
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  ~ScopedDir() { reset(); }

  // Opens `path` with opendir(3); the result is empty (errno set) when that fails.
  [[nodiscard]] static ScopedDir open(const char* path) noexcept { return ScopedDir(::opendir(path)); }
  // Opens a stream on a duplicate of `fd` (close-on-exec), so `fd` stays the caller's; empty (errno
  // set) when that fails.
  [[nodiscard]] static ScopedDir duplicating(int fd) noexcept {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return ScopedDir();
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
      const int error = errno;
      ::close(copy);
      errno = error;
    }
    return ScopedDir(dir);
  }

  [[nodiscard]] DIR* get() const noexcept { return dir_; }
  explicit operator bool() const noexcept { return dir_ != nullptr; }
  // The next entry, or nullptr at the end (readdir(3)).
  [[nodiscard]] const dirent* next() noexcept { return ::readdir(dir_); }
  void reset(DIR* dir = nullptr) noexcept {
    if (dir_) ::closedir(dir_);
    dir_ = dir;
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace ostrel
