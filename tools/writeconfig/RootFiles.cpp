// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/RootFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/util/UserUtilities.h"

namespace ostrel::writeconfig {
namespace {

constexpr std::uint64_t kMaxID = 4294967294u;  // (uid_t)-1 means "unchanged" to the kernel

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path = ".";
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) path += "/" + parts[i];
  return path;
}

int openat2InRoot(int rootFd, const std::string& relative, int flags, bool noSymlinks) {
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | (noSymlinks ? RESOLVE_NO_SYMLINKS : 0);
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
    // The kernel asks for a retry when a rename elsewhere raced the lookup.
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// The /proc/self/fd entry of a descriptor: the object itself, whatever its path now is.
std::string procEntry(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The fields of `line` split at ':'.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = line.find(':', start);
    out.push_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

std::optional<std::uint32_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > kMaxID) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The ID of `name` in an account file's text (field 0 the name, field 2 the ID).
std::optional<std::uint32_t> idInAccountFile(const std::string& text, std::string_view name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto f = fields(line);
    if (f.size() >= 3 && f[0] == name) return decimal(f[2]);
  }
  return std::nullopt;
}

DIR* openDirectoryStream(int folderFd) {
  // fdopendir takes the descriptor over: hand it a fresh one on the same folder.
  const int copy = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return nullptr;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) ::close(copy);
  return dir;
}

struct DirClose {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

bool isDots(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool copyRegularFile(int source, int destination) {
  struct stat st {};
  if (::fstat(source, &st) != 0) return false;
  off_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(source, nullptr, destination, nullptr, static_cast<std::size_t>(left), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    if (n < 0) return false;
    if (n == 0) return true;  // the file shrank meanwhile
    left -= n;
  }
  if (left == 0) return true;
  // copy_file_range cannot serve this pair: plain reads and writes from where it stopped.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(source, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(destination, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      done += w;
    }
  }
}

mode_t copiedMode(mode_t sourceMode) {
  return sourceMode & 01777;
}

}  // namespace

RootFiles::RootFiles() {
  const std::string root = platform::systemRoot();
  root_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_) {
    fail(root, errno);
    return;
  }
  if (const auto passwd = readRootFile("etc/passwd")) {
    std::istringstream in(*passwd);
    for (std::string line; std::getline(in, line);) {
      const auto f = fields(line);
      if (f.size() < 6 || f[5].empty() || f[5].front() != '/') continue;
      std::string home = platform::standardizePath(std::string(f[5]));
      if (home != "/") homes_.push_back(std::move(home));
    }
  }
}

bool RootFiles::fail(const std::string& place, int error) {
  error_ = place + ": " + std::strerror(error);
  errno = error;
  return false;
}

std::optional<std::string> RootFiles::readRootFile(const char* relative) {
  const FileDescriptor fd(openat2InRoot(root_.get(), relative, O_RDONLY | O_NOCTTY | O_NONBLOCK, false));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  if (!readWholeDescriptor(fd.get(), text, &st)) return std::nullopt;
  return text;
}

bool RootFiles::isInHome(std::string_view place) const {
  const auto under = [&](std::string_view folder) {
    return place == folder ||
           (place.size() > folder.size() && place.starts_with(folder) && place[folder.size()] == '/');
  };
  // The standard place of every home, whatever etc/passwd says.
  const std::string standard = platform::linuxPath("/Users");
  if (place.size() > standard.size() + 1 && under(standard)) return true;
  for (const std::string& home : homes_) {
    if (under(home)) return true;
  }
  return false;
}

std::optional<MachinePath> RootFiles::check(std::string_view path) {
  error_.clear();
  const std::string shown = [&] {
    std::string text(path);
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return text;
  }();
  if (path.empty() || path.front() != '/') {
    error_ = "\"" + shown + "\" is not an absolute path";
    return std::nullopt;
  }
  if (path.find('\0') != std::string_view::npos) {
    error_ = "\"" + shown + "\" holds a NUL byte";
    return std::nullopt;
  }
  // Components are checked before the places table maps them, so "/Users/.." cannot become a
  // different place of the table.
  std::string_view rest = path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "." || part == "..") {
      error_ = "\"" + shown + "\" has a \".\" or \"..\" component";
      return std::nullopt;
    }
  }
  MachinePath mapped;
  mapped.place = platform::linuxPath(path);
  rest = std::string_view(mapped.place).substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (!part.empty()) mapped.parts.emplace_back(part);
  }
  if (mapped.parts.empty()) {
    error_ = "\"" + shown + "\" is the root itself";
    return std::nullopt;
  }
  mapped.place.clear();
  for (const std::string& part : mapped.parts) mapped.place += "/" + part;
  mapped.inHome = isInHome(mapped.place);
  return mapped;
}

FileDescriptor RootFiles::open(const MachinePath& path, int flags, std::size_t count) {
  const std::size_t n = std::min(count, path.parts.size());
  const std::string relative = joined(path.parts, n);
  // A prefix of a home path above the home itself (/home) is resolved as any system path.
  std::string prefixPlace;
  for (std::size_t i = 0; i < n; ++i) prefixPlace += "/" + path.parts[i];
  const bool noSymlinks = path.inHome && isInHome(prefixPlace);
  FileDescriptor fd(openat2InRoot(root_.get(), relative, flags, noSymlinks));
  if (!fd) fail(prefixPlace.empty() ? "/" : prefixPlace, errno);
  return fd;
}

FileDescriptor RootFiles::openParent(const MachinePath& path) {
  return open(path, O_RDONLY | O_DIRECTORY, path.parts.size() - 1);
}

FileDescriptor RootFiles::makeFolders(const MachinePath& path, std::size_t count) {
  FileDescriptor folder = open(path, O_RDONLY | O_DIRECTORY, 0);
  for (std::size_t i = 0; folder && i < count && i < path.parts.size(); ++i) {
    FileDescriptor next = open(path, O_RDONLY | O_DIRECTORY, i + 1);
    if (!next && errno == ENOENT) {
      // Made by name inside the folder just opened, so it cannot land anywhere else.
      if (::mkdirat(folder.get(), path.parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        fail(joined(path.parts, i + 1).substr(1), errno);
        return FileDescriptor();
      }
      next = open(path, O_RDONLY | O_DIRECTORY, i + 1);
    }
    if (!next) return FileDescriptor();
    folder = std::move(next);
  }
  return folder;
}

std::optional<std::string> RootFiles::loginDefinition(std::string_view key) {
  const auto text = readRootFile("etc/login.defs");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string name, value;
    if (words >> name >> value && name == key) return value;
  }
  return std::nullopt;
}

std::optional<uid_t> RootFiles::userID(const Value& owner) {
  if (const auto number = owner.integerValue()) {
    if (*number < 0 || static_cast<std::uint64_t>(*number) > kMaxID) {
      error_ = "owner ID " + std::to_string(*number) + " is out of range";
      return std::nullopt;
    }
    return static_cast<uid_t>(*number);
  }
  if (const auto* name = owner.stringValue()) {
    if (const auto passwd = readRootFile("etc/passwd")) {
      if (const auto id = idInAccountFile(*passwd, *name)) return *id;
    }
    error_ = "no user \"" + *name + "\"";
    return std::nullopt;
  }
  error_ = "an owner is a user ID or a user name";
  return std::nullopt;
}

std::optional<gid_t> RootFiles::groupID(const Value& group) {
  if (const auto number = group.integerValue()) {
    if (*number < 0 || static_cast<std::uint64_t>(*number) > kMaxID) {
      error_ = "group ID " + std::to_string(*number) + " is out of range";
      return std::nullopt;
    }
    return static_cast<gid_t>(*number);
  }
  if (const auto* name = group.stringValue()) {
    if (const auto groups = readRootFile("etc/group")) {
      if (const auto id = idInAccountFile(*groups, platform::linuxGroupName(*name))) return *id;
    }
    error_ = "no group \"" + *name + "\"";
    return std::nullopt;
  }
  error_ = "a group is a group ID or a group name";
  return std::nullopt;
}

std::optional<FileAttributes> RootFiles::readAttributes(const std::optional<Dictionary>& attributes) {
  FileAttributes out;
  if (!attributes) return out;
  const Value* ownerID = attributes->find(kFileOwnerAccountID);
  const Value* ownerName = attributes->find(kFileOwnerAccountName);
  if (ownerID != nullptr || ownerName != nullptr) {
    out.owner = userID(ownerID != nullptr ? *ownerID : *ownerName);
    if (!out.owner) return std::nullopt;
  }
  const Value* groupNumber = attributes->find(kFileGroupOwnerAccountID);
  const Value* groupName = attributes->find(kFileGroupOwnerAccountName);
  if (groupNumber != nullptr || groupName != nullptr) {
    out.group = groupID(groupNumber != nullptr ? *groupNumber : *groupName);
    if (!out.group) return std::nullopt;
  }
  if (const Value* mode = attributes->find(kFilePosixPermissions)) {
    const auto number = mode->integerValue();
    if (!number || *number < 0 || (*number & ~01777) != 0) {
      error_ = "permissions are an integer within 01777 (no set-user-ID or set-group-ID bit)";
      return std::nullopt;
    }
    out.mode = static_cast<mode_t>(*number);
  }
  return out;
}

bool setOwnerOf(int fd, uid_t owner, gid_t group) {
  return ::fchownat(fd, "", owner, group, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0;
}

bool setModeOf(int fd, mode_t mode) {
  if (::fchmod(fd, mode) == 0) return true;
  if (errno != EBADF) return false;
  // An O_PATH descriptor: its /proc entry is the object itself (a link has no mode of its own
  // on Linux, so the caller never passes one).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  return ::chmod(procEntry(fd).c_str(), mode) == 0;
}

bool removeTree(int folderFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(folderFd, name.c_str(), 0) == 0;
  const FileDescriptor sub(::openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return false;
  {
    const DirPtr dir(openDirectoryStream(sub.get()));
    if (!dir) return false;
    // Names first: removing while reading may make readdir skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (!isDots(entry->d_name)) names.emplace_back(entry->d_name);
    }
    for (const std::string& child : names) {
      if (!removeTree(sub.get(), child) && errno != ENOENT) return false;
    }
  }
  return ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool copyTree(int sourceFolder, const std::string& sourceName, int destinationFolder,
              const std::string& destinationName, const CopyOptions& options) {
  // O_PATH first: opening a FIFO or a device for reading could block or act on the device.
  const FileDescriptor object(::openat(sourceFolder, sourceName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!object) return false;
  struct stat st {};
  if (::fstat(object.get(), &st) != 0) return false;
  const uid_t owner = options.owner.value_or(st.st_uid);
  const gid_t group = options.group.value_or(st.st_gid);
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(object.get(), "", target.data(), target.size());
    if (n < 0) return false;
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), destinationFolder, destinationName.c_str()) != 0) return false;
    const FileDescriptor link(::openat(destinationFolder, destinationName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return link && setOwnerOf(link.get(), owner, group);
  }
  if (S_ISREG(st.st_mode)) {
    const FileDescriptor source(
        ::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat again {};
    if (!source || ::fstat(source.get(), &again) != 0) return false;
    if (again.st_ino != st.st_ino || again.st_dev != st.st_dev) {
      errno = EAGAIN;  // replaced between the two opens
      return false;
    }
    const FileDescriptor copy(::openat(destinationFolder, destinationName.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return false;
    return copyRegularFile(source.get(), copy.get()) && ::fchown(copy.get(), owner, group) == 0 &&
           ::fchmod(copy.get(), copiedMode(st.st_mode)) == 0;
  }
  if (S_ISDIR(st.st_mode)) {
    const FileDescriptor source(
        ::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!source) return false;
    if (::mkdirat(destinationFolder, destinationName.c_str(), 0700) != 0) return false;
    const FileDescriptor copy(
        ::openat(destinationFolder, destinationName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy) return false;
    // Filled while only the tool may enter it; given away at the end.
    if (!copyFolderContents(source.get(), copy.get(), options, destinationName + "/")) return false;
    return ::fchown(copy.get(), owner, group) == 0 && ::fchmod(copy.get(), copiedMode(st.st_mode)) == 0;
  }
  if (options.skipped) options.skipped(sourceName);
  return true;
}

bool copyFolderContents(int sourceFolder, int destinationFolder, const CopyOptions& options,
                        const std::string& prefix) {
  const DirPtr dir(openDirectoryStream(sourceFolder));
  if (!dir) return false;
  CopyOptions inner = options;
  if (options.skipped) inner.skipped = [&](const std::string& name) { options.skipped(prefix + name); };
  while (const dirent* entry = ::readdir(dir.get())) {
    if (isDots(entry->d_name)) continue;
    if (!copyTree(sourceFolder, entry->d_name, destinationFolder, entry->d_name, inner)) {
      if (errno == EEXIST && options.keepExisting) continue;
      return false;
    }
  }
  return true;
}

bool setOwnerOfTree(int fd, uid_t owner, gid_t group) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    const FileDescriptor folder(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return false;
    const DirPtr dir(openDirectoryStream(folder.get()));
    if (!dir) return false;
    while (const dirent* entry = ::readdir(dir.get())) {
      if (isDots(entry->d_name)) continue;
      const FileDescriptor child(::openat(folder.get(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return false;
      }
      if (!setOwnerOfTree(child.get(), owner, group)) return false;
    }
  }
  return setOwnerOf(fd, owner, group);
}

}  // namespace ostrel::writeconfig
