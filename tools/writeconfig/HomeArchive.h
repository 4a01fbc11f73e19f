// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The archive of a deleted account's home folder: a gzip-compressed tar (POSIX pax format, which
// `tar -xzf` reads) of the folder and everything in it, streamed from the files to the archive so
// that memory stays flat whatever the home's size.
//
// Safety: both paths are resolved inside the system root (openat2 RESOLVE_IN_ROOT) with no
// symbolic link followed on the way (RESOLVE_NO_SYMLINKS), and nothing inside the home is
// followed either: links are archived as links, FIFOs and device nodes as bare entries (their
// contents are never opened), sockets are skipped. The archive is written under a temporary name
// in its folder (".<name>.<8 hex digits>.tmp", held under an exclusive flock while it is written)
// and renamed to its name only once complete and flushed, never over an existing file. A writer
// killed halfway leaves only that temporary; the next archive written in the folder removes every
// such temporary whose writer is gone (removeAbandonedTemporaries).

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace ostrel::writeconfig {

// Opens an absolute path inside the root open as `rootFd` (openat2 RESOLVE_BENEATH), refusing
// ".." components and every symbolic link on the way (EXDEV, ELOOP); -1 with errno set on failure.
[[nodiscard]] int openBeneathRoot(int rootFd, const std::string& absolutePath, int flags);

struct HomeArchiveOptions {
  // The archive's owner and group, and its mode (set on the descriptor before the rename).
  uid_t owner = 0;
  gid_t group = 0;
  unsigned mode = 0640;
  // Called now and then with the bytes of file contents read so far (may be empty).
  std::function<void(std::uint64_t)> progress;
};

// Writes the archive of the folder `sourcePath` to `archivePath`, both absolute paths inside the
// system root open as `rootFd`. Entries are named after the folder's last component
// ("bob/Documents/a.txt"). False with `*error` set when a path leaves the root or crosses a link,
// the source is not a folder, the archive's name is taken, or a read or write fails; nothing is
// then left under the archive's name. Files that vanish while the folder is read are skipped.
[[nodiscard]] bool writeHomeArchive(int rootFd, const std::string& archivePath, const std::string& sourcePath,
                                    const HomeArchiveOptions& options, std::string* error);

}  // namespace ostrel::writeconfig
