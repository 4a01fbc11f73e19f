// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Sizes in the file system: the free space of the volume that holds a path, the logical and the
// physical size of a file, and the total logical size of a folder tree.
//
// How a file maps onto Linux: its data fork is its contents and it has no resource fork (size 0),
// so its logical size is st_size and its physical size the space allocated to it
// (st_blocks * 512). A folder's size is the sum of the logical sizes of every entry below it that
// is not a folder (regular files, symbolic links with their own size, devices, ...); folders add
// nothing, and a file reached through several hard links counts once per link.
//
// Failures are reported by a result of 0 and one log line "### Error:<status> File:FSUtilities
// Line:<n>", where the status is the errno value of the failed call (ENOENT = 2 for a missing path,
// EACCES = 13 for a folder that may not be read, EBADF = 9 for an empty reference). Nothing throws.
//
// Symbolic links: making a reference from a path follows a final link, so every function that takes
// a path measures what the link points to. Folder walks never follow a link: an entry inside the
// tree counts its own size unless it is itself a folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/Export.h"
#include "ostrel/core/FileDescriptor.h"

namespace ostrel {

// A reference to an existing file-system object: an O_PATH descriptor of it, shared by all copies
// (copying is cheap and the object stays the same one even if it is renamed or its path replaced).
// A default-made reference refers to nothing.
class OSTREL_EXPORT FSRef {
 public:
  FSRef() noexcept = default;

  // A reference to the object at `path` (a final symbolic link is followed; "~" is not expanded).
  // On failure returns an empty reference and stores the errno value in *status. When `isFolder`
  // is given, the object's type is read as well (a failure of that read fails the call) and
  // *isFolder tells whether it is a folder. Either pointer may be null.
  [[nodiscard]] static FSRef fromPath(const std::string& path, int* status = nullptr, bool* isFolder = nullptr);

  // Whether the reference refers to an object.
  [[nodiscard]] bool isValid() const noexcept { return fd_ != nullptr; }
  // The O_PATH descriptor, or -1 for an empty reference; valid while any copy of the reference lives.
  [[nodiscard]] int descriptor() const noexcept { return fd_ ? fd_->get() : -1; }

 private:
  explicit FSRef(std::shared_ptr<const FileDescriptor> fd) noexcept : fd_(std::move(fd)) {}
  std::shared_ptr<const FileDescriptor> fd_;
};

// Free bytes of the volume that holds `path`, as available to unprivileged users (statvfs
// f_bavail * f_frsize). The path is put into standard form first ("~" expanded, "." and ".."
// components and redundant separators removed, lexically) and must then name an existing object.
// The empty path names none (ENOENT). Failure: 0 and a log line.
[[nodiscard]] OSTREL_EXPORT std::uint64_t freeSpaceAtPath(const std::string& path);

// Logical size of the file at `path` (a leading "~" is expanded); 0 without a log line for a
// folder. Failure: 0 and a log line.
[[nodiscard]] OSTREL_EXPORT std::uint64_t fileLogicalSizeAtPath(const std::string& path);

// Logical size of the referenced object (for a folder, its own st_size). Failure: 0 and a log line.
[[nodiscard]] OSTREL_EXPORT std::uint64_t fileLogicalSizeAtFSRef(const FSRef& ref);

// Space allocated to the file at `path` (a leading "~" is expanded); 0 without a log line for a
// folder. Failure: 0 and a log line.
[[nodiscard]] OSTREL_EXPORT std::uint64_t filePhysicalSizeAtPath(const std::string& path);

// Space allocated to the referenced object. Failure: 0 and a log line.
[[nodiscard]] OSTREL_EXPORT std::uint64_t filePhysicalSizeAtFSRef(const FSRef& ref);

// Total logical size of the folder tree at `path` (a leading "~" is expanded); 0 without a log line
// for a file. Failure to reach the path: 0 and a log line. Otherwise as directorySizeForFSRef.
[[nodiscard]] OSTREL_EXPORT std::uint64_t directorySizeAtPath(const std::string& path);

// Total logical size of the files below the referenced folder, at any depth. A folder that cannot
// be opened logs and adds 0 (the top one gives 0: so does a reference to a file, with ENOTDIR); a
// batch of entries that cannot be read logs and ends that folder's walk, keeping what it had
// counted before the batch. A folder for which memory runs out adds 0 without a log line (the top
// one gives 0). The walk goes into volumes mounted below the folder. An entry removed while the
// walk runs is left out silently, unless the walk already knew it for a sub-folder: opening it then
// fails, which logs (ENOENT) and adds 0. A large walk uses up to kDefaultDirectoryWalkThreads
// threads, as below.
[[nodiscard]] OSTREL_EXPORT std::uint64_t directorySizeForFSRef(FSRef folder);

// Entries are read from a folder in batches of at most this many.
inline constexpr std::size_t kDirectoryBatchSize = 500;

// Live figures of a folder walk. The walk updates them as it goes (every few batches, and in full
// before it returns), so another thread may read them while it runs, for a progress display.
struct DirectoryWalkProgress {
  std::atomic<std::uint64_t> bytes{0};     // logical bytes counted
  std::atomic<std::uint64_t> files{0};     // entries counted that are not folders
  std::atomic<std::uint64_t> folders{0};   // folders opened, the top one included
  std::atomic<std::uint64_t> batches{0};   // batch reads, failed ones included
  std::atomic<std::uint64_t> failures{0};  // failures logged
};

// The threads a folder walk uses by default, and at most, the calling thread included. Beyond four
// a warm walk of a large tree gains little wall time and spends more CPU time in the file system's
// locks (bench/compare/du).
inline constexpr unsigned kDefaultDirectoryWalkThreads = 4;
inline constexpr unsigned kMaxDirectoryWalkThreads = 16;

// What a walk reports as it goes, how many threads it may use, and a fault hook for tests.
struct DirectoryWalkOptions {
  // Figures to keep up to date, or null.
  DirectoryWalkProgress* progress = nullptr;
  // Threads the walk may use in all, the calling one included: 1 keeps it on the calling thread,
  // 0 takes kDefaultDirectoryWalkThreads (fewer on a machine with fewer hardware threads). At most
  // kMaxDirectoryWalkThreads are used whatever is asked.
  unsigned threads = 0;
  // For tests: asked before every batch read, with the name of the folder's entry ("" for the
  // top folder) and the index of the batch within that folder. A non-zero errno value makes that
  // read fail with it. In a walk shared with workers it is called from several threads at once.
  std::function<int(std::string_view folder, std::uint64_t batch)> batchFault;
};

// directorySizeForFSRef with live figures, a thread count and a fault hook; the same results
// whatever the thread count. A small walk runs on the calling thread alone. Once it has opened a
// few hundred folders it shares the rest with worker threads (options.threads in all, no more
// than the machine has), all joined before it returns; the log lines of its failures may then come
// in any order. The descriptors it keeps open stay within about 50 + 20 per thread whatever the
// depth of the tree.
[[nodiscard]] OSTREL_EXPORT std::uint64_t directorySizeForFSRef(FSRef folder, const DirectoryWalkOptions& options);

}  // namespace ostrel
