// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/ConfigFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/RandomTag.h"
#include "ostrel/core/TextLines.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::writeconfig {

namespace {

// Edits the text of two host-name configuration files and reads, replaces, links and removes files
// beneath the system root. The text editors are pure: they walk the lines, copy what they do not
// own and return a new string, so a caller reads, edits and writes back in separate steps. The
// file operations share one route: the path is split into components, the root is opened, and
// lookups go through openat2 with that root as their ceiling. Creating a file or link first opens
// its parent folder, making missing ones, and then works by bare name inside that descriptor.
// Failures come back as a return value, mostly with an error text.
bool isControl(char c) noexcept {
  // Where char is signed, the bytes of a UTF-8 letter are negative and would pass for values below
  // 0x20, so accented names would be refused without the cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The key of a "key=value" line, or nullopt for comments, blanks and lines without '='.
std::optional<std::string_view> keyOf(std::string_view line) {
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() == '#' || text.front() == ';') return std::nullopt;
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(0, equals));
}

// The name of a "[section]" line, or nullopt.
std::optional<std::string_view> sectionOf(std::string_view line) {
  // Text after the closing bracket is ignored: "[server] # main" gives "server".
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(1, close - 1));
}

// Opens `relative` resolved inside the folder `rootFd`: ".." and links, absolute ones included, stop
// at that folder.
int openInRoot(int rootFd, const std::string& relative, int flags) {
  // Zeroed because openat2 rejects a call whose mode is set without a flag that creates a file.
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // Magic links, such as those under /proc/self/fd, jump straight to an object instead of being
  // resolved by path, so they are refused outright.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

// The path's components, or an empty list for a path that is not absolute or holds "." or "..".
std::vector<std::string> componentsOf(std::string_view absolutePath) {
  // Repeated and trailing slashes vanish: "/etc//avahi/" gives "etc", "avahi". The path "/" gives
  // an empty list too, so callers treat it as not being a file path and may rely on parts.back()
  // once the list is not empty.
  std::vector<std::string> parts;
  if (absolutePath.empty() || absolutePath.front() != '/') return parts;
  std::string_view rest = absolutePath.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part == "." || part == "..") return {};
    parts.emplace_back(part);
  }
  return parts;
}

// Joins the first `count` components to a path relative to the root: "etc", "machine-info" with a
// count of 1 gives "./etc". A count of 0 gives ".", the root itself, which is the folder of a file
// directly beneath it.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path = ".";
  for (std::size_t i = 0; i < count; ++i) path += "/" + parts[i];
  return path;
}

FileDescriptor openSystemRoot(std::string* error) {
  const std::string root = platform::systemRoot();
  // O_PATH is enough for a descriptor that serves only as the starting point of lookups, and it
  // needs no read permission on the folder.
  FileDescriptor fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) *error = root + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

bool isValidComputerName(std::string_view name) noexcept {
  return !name.empty() && std::none_of(name.begin(), name.end(), isControl);
}

std::string quotedEnvironmentValue(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    // For example, a"b$c becomes "a\"b\$c", outer quotes included.
    if (c == '"' || c == '\\' || c == '`' || c == '$') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string withPrettyHostname(std::string_view machineInfo, std::string_view name) {
  const std::string line = "PRETTY_HOSTNAME=" + quotedEnvironmentValue(name);
  std::string out;
  bool written = false;
  for (const std::string_view existing : linesOf(machineInfo)) {
    // A commented-out line has no key, so it compares unequal and is kept as text. The comparison
    // respects case.
    if (keyOf(existing) == std::optional<std::string_view>("PRETTY_HOSTNAME")) {
      if (!written) out += line + '\n';
      written = true;
      continue;
    }
    out.append(existing);
    out += '\n';
  }
  if (!written) out += line + '\n';
  return out;
}

bool isValidZeroConfName(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxZeroConfName) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    return isControl(c) || c == ' ' || c == '.' || c == '=' || c == '\\' || c == '#' || c == ';';
  });
}

std::string withAvahiHostName(std::string_view conf, std::string_view name) {
  struct Line {
    std::string_view text;
    bool serverHeader = false;
    bool hostNameKey = false;  // a host-name line of a [server] section
  };
  // Two passes are needed: whether to insert the key after a [server] header depends on whether a
  // host-name line follows anywhere later, perhaps in a second [server] section.
  std::vector<Line> lines;
  bool inServer = false;
  for (const std::string_view text : linesOf(conf)) {
    Line line{text};
    if (const auto section = sectionOf(text)) {
      // Any other section header ends the [server] state, so a host-name key in another section is
      // left alone.
      inServer = equalsIgnoringCase(*section, "server");
      line.serverHeader = inServer;
    } else if (const auto key = keyOf(text); inServer && key && equalsIgnoringCase(*key, "host-name")) {
      line.hostNameKey = true;
    }
    lines.push_back(line);
  }
  const std::string setting = "host-name=" + std::string(name);
  const bool hasKey = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.hostNameKey; });
  const bool hasSection = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.serverHeader; });
  std::string out;
  bool written = false;
  for (const Line& line : lines) {
    if (line.hostNameKey) {
      if (!written) out += setting + '\n';
      written = true;
      continue;
    }
    out.append(line.text);
    out += '\n';
    // Reached only when no live host-name line exists. "[server]", "#host-name=foo" with the name
    // "box" becomes "[server]", "host-name=box", "#host-name=foo".
    if (line.serverHeader && !hasKey && !written) {
      out += setting + '\n';
      written = true;
    }
  }
  if (!hasSection) {
    // The blank line sets the new section apart from earlier text; an empty file starts directly
    // with the header.
    if (!out.empty()) out += '\n';
    out += "[server]\n" + setting + '\n';
  }
  return out;
}

std::optional<std::string> readSystemFile(std::string_view absolutePath, bool* missing, std::string* error) {
  *missing = false;
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  if (parts.empty()) {
    *error = std::string(absolutePath) + ": not a system file path";
    return std::nullopt;
  }
  const FileDescriptor root = openSystemRoot(error);
  if (!root) return std::nullopt;
  // Non-blocking, so that a pipe planted in place of the file cannot stall the tool.
  const FileDescriptor fd(openInRoot(root.get(), joined(parts, parts.size()), O_RDONLY | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    // A missing parent folder or a dangling link also ends here, and `*error` is then left as it
    // was, so callers must look at `*missing` first.
    if (errno == ENOENT) {
      *missing = true;
    } else {
      *error = std::string(absolutePath) + ": " + std::strerror(errno);
    }
    return std::nullopt;
  }
  struct stat st {};
  // Checked on the open descriptor, so the file examined is the very one read below, even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = std::string(absolutePath) + ": not a regular file";
    return std::nullopt;
  }
  std::string contents;
  if (!readWholeDescriptor(fd.get(), contents, &st)) {
    *error = std::string(absolutePath) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return contents;
}

namespace {

// The folder of an absolute system path, opened inside the root (made, mode 0755, when `make`).
FileDescriptor openParentInRoot(const std::vector<std::string>& parts, bool make, std::string* error) {
  const FileDescriptor root = openSystemRoot(error);
  if (!root) return FileDescriptor();
  // The root is opened again for reading because the folder returned may be passed to fsync, which
  // does not work on an O_PATH descriptor.
  FileDescriptor folder(openInRoot(root.get(), ".", O_RDONLY | O_DIRECTORY));
  // Stops before the last component: for "/etc/avahi/avahi-daemon.conf" it opens "./etc" and then
  // "./etc/avahi".
  for (std::size_t i = 0; folder && i + 1 < parts.size(); ++i) {
    const std::string path = joined(parts, i + 1);
    // Looked up from the root each time, not from `folder`: openat2 takes the descriptor it is
    // given as the root, so an absolute link would otherwise resolve against the wrong folder.
    FileDescriptor next(openInRoot(root.get(), path, O_RDONLY | O_DIRECTORY));
    if (!next && errno == ENOENT && make) {
      // EEXIST is accepted because another process may have made the folder since the failed open;
      // the second open decides whether it is usable.
      if (::mkdirat(folder.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        *error = path.substr(1) + ": " + std::strerror(errno);
        return FileDescriptor();
      }
      next.reset(openInRoot(root.get(), path, O_RDONLY | O_DIRECTORY));
    }
    if (!next) {
      *error = path.substr(1) + ": " + std::strerror(errno);
      return FileDescriptor();
    }
    folder = std::move(next);
  }
  // Only a failed open of "." gets here without a folder, since failures inside the loop return at
  // once.
  if (!folder && error->empty()) *error = platform::systemRoot() + ": " + std::strerror(errno);
  return folder;
}

// Makes `name` in `folder` a link to `target` in one step: made under a temporary name and renamed
// over whatever was there, so no reader ever finds the name missing; both by name inside the folder
// already opened, so neither can land outside the root.
bool placeLink(int folder, const std::string& name, std::string_view target, std::string_view absolutePath,
               std::string* error) {
  const std::string temporary = "." + name + "." + randomTag() + ".tmp";
  if (::symlinkat(std::string(target).c_str(), folder, temporary.c_str()) != 0) {
    *error = std::string(absolutePath) + ": " + std::strerror(errno);
    return false;
  }
  // AT_SYMLINK_NOFOLLOW changes the owner of the link, not of its target. Ownership is set before
  // the rename, so the final name never shows a link with the wrong owner.
  if ((::geteuid() == 0 && ::fchownat(folder, temporary.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0) ||
      ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    *error = std::string(absolutePath) + ": " + std::strerror(errno);
    (void)::unlinkat(folder, temporary.c_str(), 0);
    return false;
  }
  (void)::fsync(folder);
  return true;
}

}  // namespace

bool replaceSystemFile(std::string_view absolutePath, std::string_view contents, std::string* error, unsigned mode,
                       unsigned group) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  if (parts.empty()) {
    *error = std::string(absolutePath) + ": not a system file path";
    return false;
  }
  const FileDescriptor folder = openParentInRoot(parts, true, error);
  if (!folder) return false;
  AtomicWriteOptions options;
  options.mode = mode;
  options.directoryFd = folder.get();
  // Only root may give a file to another owner, so for other users `group` is ignored.
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = static_cast<gid_t>(group);
  }
  std::string failure;
  if (!writeFileAtomically(parts.back(), contents, options, &failure)) {
    *error = std::string(absolutePath) + ": " + failure;
    return false;
  }
  return true;
}

bool removeSystemFile(std::string_view absolutePath, std::string* error) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  if (parts.empty()) {
    *error = std::string(absolutePath) + ": not a system file path";
    return false;
  }
  const FileDescriptor root = openSystemRoot(error);
  if (!root) return false;
  const FileDescriptor folder(openInRoot(root.get(), joined(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
  if (!folder) {
    // Without the folder there can be no file, so the removal counts as done.
    if (errno == ENOENT) return true;
    *error = std::string(absolutePath) + ": " + std::strerror(errno);
    return false;
  }
  // With flags of 0, unlinkat refuses folders, and it removes a link itself instead of its target.
  if (::unlinkat(folder.get(), parts.back().c_str(), 0) != 0 && errno != ENOENT) {
    *error = std::string(absolutePath) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool systemFileModeAndGroup(std::string_view absolutePath, unsigned* mode, unsigned* group) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  std::string error;
  if (parts.empty()) return false;
  const FileDescriptor root = openSystemRoot(&error);
  if (!root) return false;
  // O_PATH allows fstat without read permission and without really opening a pipe or device. A
  // link in last place is followed, so the values are those of its target.
  const FileDescriptor fd(openInRoot(root.get(), joined(parts, parts.size()), O_PATH));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *mode = st.st_mode & 07777;
  *group = st.st_gid;
  return true;
}

// Unlike linkSystemFile, this does not look at what is there: a regular file is replaced too,
// while a folder makes the rename fail.
bool replaceSystemLink(std::string_view absolutePath, std::string_view target, std::string* error) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  if (parts.empty()) {
    *error = std::string(absolutePath) + ": not a system file path";
    return false;
  }
  const FileDescriptor folder = openParentInRoot(parts, true, error);
  if (!folder) return false;
  return placeLink(folder.get(), parts.back(), target, absolutePath, error);
}

bool linkSystemFile(std::string_view absolutePath, std::string_view target, std::string* error) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  if (parts.empty()) {
    *error = std::string(absolutePath) + ": not a system file path";
    return false;
  }
  const FileDescriptor folder = openParentInRoot(parts, true, error);
  if (!folder) return false;
  const std::string& name = parts.back();
  char current[PATH_MAX];
  const ssize_t length = ::readlinkat(folder.get(), name.c_str(), current, sizeof current);
  // readlinkat adds no terminator, so the length bounds the comparison. A link that is already
  // right is left untouched.
  if (length >= 0 && std::string_view(current, static_cast<std::size_t>(length)) == target) return true;
  // EINVAL means the name exists but is not a link; ENOENT falls through and the link is made.
  if (length < 0 && errno != ENOENT) {
    *error = std::string(absolutePath) + ": " + (errno == EINVAL ? "not a link" : std::strerror(errno));
    return false;
  }
  return placeLink(folder.get(), name, target, absolutePath, error);
}

bool systemFileExists(std::string_view absolutePath) {
  const std::vector<std::string> parts = componentsOf(platform::linuxPath(absolutePath));
  std::string error;
  if (parts.empty()) return false;
  // Passing false keeps a mere question from creating folders.
  const FileDescriptor folder = openParentInRoot(parts, false, &error);
  struct stat st {};
  return folder && ::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace ostrel::writeconfig
