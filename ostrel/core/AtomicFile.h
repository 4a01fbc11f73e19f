#pragma once

// The one atomic-write routine: the preference store, the directory store and the helper tools
// all replace files through it, so readers see the old file or the new one, never half of one.

#include <sys/types.h>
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

// Writes `contents` to a temporary file in the same folder, sets mode and owner on its descriptor,
// fsyncs it, renames it over `path` and fsyncs the folder. The temporary is unlinked on failure.
// Returns false with `*error` set (errno text) on failure; the old file is then untouched.
[[nodiscard]] OSTREL_EXPORT bool writeFileAtomically(const std::string& path, std::string_view contents,
                                                     const AtomicWriteOptions& options = {},
                                                     std::string* error = nullptr);

// Reads a whole file. Returns nullopt with `*error` set when it cannot be opened or read.
[[nodiscard]] OSTREL_EXPORT std::optional<std::string> readWholeFile(const std::string& path,
                                                                     std::string* error = nullptr);

}  // namespace ostrel
