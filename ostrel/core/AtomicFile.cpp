#include "ostrel/core/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/RandomTag.h"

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

}  // namespace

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

  const std::string temporary =
      (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + name + "." + randomTag() + ".tmp";
  FileDescriptor fd(
      ::openat(options.directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(error, temporary, errno);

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
  if (!fd.close()) return abandon("close " + temporary);
  if (::renameat(options.directoryFd, temporary.c_str(), options.directoryFd, path.c_str()) != 0) {
    return abandon("rename " + path);
  }
  // The rename is durable only once the folder itself is synced.
  FileDescriptor dir(::openat(options.directoryFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

std::optional<std::string> readWholeFile(const std::string& path, std::string* error) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fail(error, path, errno);
    return std::nullopt;
  }
  struct stat st {};
  std::size_t expected = 0;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expected = static_cast<std::size_t>(st.st_size);
  }
  // Read straight into the string; a file that grows meanwhile (or reports no size) is read on.
  std::string contents(expected + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == contents.size()) contents.resize(contents.size() * 2 + 65536);
    const ssize_t n = ::read(fd.get(), contents.data() + used, contents.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(error, path, errno);
      return std::nullopt;
    }
    used += static_cast<std::size_t>(n);
  }
  contents.resize(used);
  return contents;
}

}  // namespace ostrel
