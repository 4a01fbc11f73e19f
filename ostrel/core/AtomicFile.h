// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The one atomic-write routine: the preference store, the directory store and the helper tools
// all replace files through it, so readers see the old file or the new one, never half of one.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel {

struct AtomicWriteOptions {
  unsigned mode = 0644;
  // Owner and group set on the temporary file's descriptor before it is renamed; nullopt keeps
  // the process's own.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // Directory descriptor the path is relative to (AT_FDCWD for an ordinary path).
  int directoryFd = -100;  // AT_FDCWD
};

// Writes `contents` to a temporary file in the same folder (".<name>.<8 hex digits>.tmp"), sets
// mode and owner on its descriptor, fsyncs it, renames it over `path` and fsyncs the folder. The
// temporary is unlinked on failure; from its creation to its rename the writer holds an exclusive
// flock(2) on it, which is what lets removeAbandonedTemporaries tell a live writer's temporary
// from one whose writer was killed. Returns false with `*error` set (errno text) on failure; the
// old file is then untouched.
[[nodiscard]] OSTREL_EXPORT bool writeFileAtomically(const std::string& path, std::string_view contents,
                                                     const AtomicWriteOptions& options = {},
                                                     std::string* error = nullptr);

// Whether `fileName` (a name without folder) has the form of writeFileAtomically's temporaries.
[[nodiscard]] OSTREL_EXPORT bool isAtomicWriteTemporary(std::string_view fileName) noexcept;

// Removes from `folder` the temporaries that writers killed between creating and renaming them
// left behind: those whose flock can be taken, so that no live process holds it. A live writer's
// temporary, and any file that is not a regular temporary the caller may open, are left alone.
// Returns the number of files removed (0 also when the folder cannot be read).
[[nodiscard]] OSTREL_EXPORT std::size_t removeAbandonedTemporaries(const std::string& folder);

// Reads `fd` from its offset to its end into `contents`, whose capacity is reused. `st`, when given,
// is the descriptor's fstat(2) result (so a caller that checked it saves the call); a regular file
// is then read in as few read(2) calls as its size allows. Returns false with errno set when a read
// fails; `contents` then holds what was read.
[[nodiscard]] OSTREL_EXPORT bool readWholeDescriptor(int fd, std::string& contents, const struct stat* st = nullptr);

// Reads a whole file. Returns nullopt with `*error` set when it cannot be opened or read.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> readWholeFile(const std::string& path,
                                                                     std::string* error = nullptr);

}  // namespace ostrel
