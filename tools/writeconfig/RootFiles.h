// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// File operations confined to the tool's system root, for the messages that create, copy, move,
// remove and re-own files at paths a client names.
//
// A machine path is an absolute path as the library writes it ("/Users/ann/Public"); it is mapped
// by the places table (platform::linuxPath) and resolved under the system root with openat2:
// RESOLVE_IN_ROOT, so ".." and absolute links inside the tree are taken relative to the root and
// never reach past it, and RESOLVE_NO_MAGICLINKS. A path at or below a home folder (the place of
// "/Users/<name>", or the home of any account of the root's etc/passwd other than "/") is resolved
// with RESOLVE_NO_SYMLINKS as well: no link in it is followed at all, so a user cannot point the
// tool at another user's tree or at a system file through a link in his own. A path with "." or
// ".." components, a relative path, one with a NUL byte and the root itself are refused before
// anything is opened. Owners and modes are set on descriptors (fchown, fchmod, or for an O_PATH
// descriptor through its /proc/self/fd entry, which names that very object), never by path.
//
// Trees are walked through descriptors (openat with O_NOFOLLOW from the folder's own descriptor),
// so a folder renamed or replaced by a link during the walk takes the walk nowhere else.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Value.h"

namespace ostrel::writeconfig {

// A machine path checked and mapped: the components of its place under the root (never empty).
struct MachinePath {
  std::vector<std::string> parts;
  // Whether it lies at or below a home folder (see above).
  bool inHome = false;
  // The place as text ("/home/ann/Public"), for log lines.
  std::string place;

  [[nodiscard]] const std::string& name() const { return parts.back(); }
};

// The owner, group and mode a file attributes dictionary asks for (keys in
// ostrel/util/UserUtilities.h). Absent values stay nullopt.
struct FileAttributes {
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  std::optional<mode_t> mode;
};

class RootFiles {
 public:
  // Opens the system root (platform::systemRoot()) and reads the homes of its etc/passwd.
  RootFiles();

  // Whether the root could be opened; error() says why not.
  [[nodiscard]] bool valid() const { return static_cast<bool>(root_); }
  // The text of the last failure ("<place>: <reason>"), for the caller's log line.
  [[nodiscard]] const std::string& error() const { return error_; }

  // Checks and maps a machine path (see above); nullopt with error() set when refused.
  [[nodiscard]] std::optional<MachinePath> check(std::string_view path);
  // Whether `place` (a path under the root as the machine names it) is at or below a home folder.
  [[nodiscard]] bool isInHome(std::string_view place) const;

  // The object at `path` (the first `count` components; all when count is npos), opened with
  // `flags` (O_CLOEXEC added) by openat2 as described above. Invalid with errno and error() set.
  [[nodiscard]] FileDescriptor open(const MachinePath& path, int flags, std::size_t count = std::string::npos);
  // The folder that holds `path` (O_DIRECTORY). Invalid with error() set.
  [[nodiscard]] FileDescriptor openParent(const MachinePath& path);
  // Makes the missing folders of `path` (the first `count` components), each mode 0755 owned by
  // the tool's user, the existing ones resolved as open() does; returns the last one opened, or
  // invalid with error() set.
  [[nodiscard]] FileDescriptor makeFolders(const MachinePath& path, std::size_t count);

  // Reads an attributes dictionary: IDs as given, names looked up in the root's etc/passwd and
  // etc/group (group names through platform::linuxGroupName). nullopt with error() set for an
  // unknown name, a value of the wrong kind, an ID out of range or a mode with bits beyond 01777.
  [[nodiscard]] std::optional<FileAttributes> readAttributes(const std::optional<Dictionary>& attributes);
  // The user ID of an owner value: an integer ID or a name of etc/passwd; nullopt with error() set.
  [[nodiscard]] std::optional<uid_t> userID(const Value& owner);
  // The group ID of a group value: an integer ID or a name of etc/group; nullopt with error() set.
  [[nodiscard]] std::optional<gid_t> groupID(const Value& group);

  // The root's etc/login.defs value of `key`, or nullopt.
  [[nodiscard]] std::optional<std::string> loginDefinition(std::string_view key);

  [[nodiscard]] int rootDescriptor() const { return root_.get(); }

 private:
  bool fail(const std::string& place, int error);
  std::optional<std::string> readRootFile(const char* relative);

  FileDescriptor root_;
  std::vector<std::string> homes_;
  std::string error_;
};

// ---- Operations on descriptors (all fail with errno set) ----

// Sets owner and group of the object `fd` refers to (any kind of descriptor, O_PATH included).
// -1 for an ID leaves it.
[[nodiscard]] bool setOwnerOf(int fd, uid_t owner, gid_t group);
// Sets the mode of the object `fd` refers to (O_PATH included; never on a link).
[[nodiscard]] bool setModeOf(int fd, mode_t mode);

// Removes the entry `name` of the folder `folderFd` and, for a folder, everything below it,
// never following a link. False with errno set at the first entry that could not be removed.
[[nodiscard]] bool removeTree(int folderFd, const std::string& name);

// How copyTree treats what it copies.
struct CopyOptions {
  // The owner and group every created entry gets; nullopt keeps the source's (the tool must be
  // root for either to differ from its own).
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // An entry whose name is taken in the destination is left as it is there (not merged), instead
  // of failing with EEXIST.
  bool keepExisting = false;
  // Called with every entry skipped (FIFOs, sockets, devices) as "<relative path>".
  std::function<void(const std::string&)> skipped;
};

// Copies the entry `sourceName` of `sourceFolder` to the new entry `destinationName` of
// `destinationFolder` (which must not exist), and for a folder everything below it: regular
// files with their contents, folders, symbolic links as links (never followed), each created
// with O_EXCL|O_NOFOLLOW (mkdirat, symlinkat for the others) and given its mode (the source's
// permission bits without set-user-ID and set-group-ID) and owner on its descriptor. FIFOs,
// sockets and device nodes are skipped. A hard link is copied as a file of its own. On failure
// (errno set) what was copied so far is left for the caller to remove.
[[nodiscard]] bool copyTree(int sourceFolder, const std::string& sourceName, int destinationFolder,
                            const std::string& destinationName, const CopyOptions& options);

// Copies the entries of the folder `sourceFolder` into the existing folder `destinationFolder`,
// as copyTree does for each. Entries already present in the destination fail with EEXIST.
[[nodiscard]] bool copyFolderContents(int sourceFolder, int destinationFolder, const CopyOptions& options,
                                      const std::string& prefix = "");

// Gives the object `fd` (a folder, or anything else) and, for a folder, everything below it to
// `owner` and `group` (-1 leaves it), links themselves re-owned and never followed.
[[nodiscard]] bool setOwnerOfTree(int fd, uid_t owner, gid_t group);

}  // namespace ostrel::writeconfig
