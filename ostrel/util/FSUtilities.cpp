#include "ostrel/util/FSUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ostrel/core/Log.h"
#include "ostrel/platform/Paths.h"

namespace ostrel {

namespace {

// Library functions report by result and log line; running out of memory is the one failure that
// C++ reports by exception (from the path strings), and it gives 0 without a line.
template <typename F>
std::uint64_t withoutExceptions(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The reference of a path function's path, made in the same step that tells whether it is a
// folder. A failure is logged with the caller's line and gives an empty reference.
FSRef referenceForSizeFunction(const std::string& path, bool* isFolder, int line) {
  int status = 0;
  FSRef ref = FSRef::fromPath(platform::expandTilde(path), &status, isFolder);
  if (!ref.isValid()) log::status(status, OSTREL_LOG_UNIT, line);
  return ref;
}

}  // namespace

FSRef FSRef::fromPath(const std::string& path, int* status, bool* isFolder) {
  auto report = [status](int error) {
    if (status != nullptr) *status = error;
    return FSRef();
  };
  // O_PATH: a reference needs no read permission on the object, only search on the way to it,
  // and it can stand for a file, a folder or a device alike.
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return report(errno);
  if (isFolder != nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return report(errno);
    *isFolder = S_ISDIR(st.st_mode);
  }
  try {
    auto shared = std::make_shared<const FileDescriptor>(std::move(fd));
    if (status != nullptr) *status = 0;
    return FSRef(std::move(shared));
  } catch (const std::bad_alloc&) {
    return report(ENOMEM);
  }
}

std::uint64_t freeSpaceAtPath(const std::string& path) {
  return withoutExceptions([&]() -> std::uint64_t {
    int status = 0;
    const FSRef ref = FSRef::fromPath(platform::standardizePath(path), &status);
    if (!ref.isValid()) {
      OSTREL_LOG_STATUS(status);
      return 0;
    }
    struct stat st {};
    if (::fstat(ref.descriptor(), &st) != 0) {
      OSTREL_LOG_STATUS(errno);
      return 0;
    }
    // The descriptor itself names the volume (st_dev); fstatvfs asks that volume directly, so a
    // mount made over the path in the meantime cannot change the answer.
    struct statvfs volume {};
    if (::fstatvfs(ref.descriptor(), &volume) != 0) {
      OSTREL_LOG_STATUS(errno);
      return 0;
    }
    return static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize;
  });
}

std::uint64_t fileLogicalSizeAtFSRef(const FSRef& ref) {
  struct stat st {};
  if (::fstat(ref.descriptor(), &st) != 0) {
    OSTREL_LOG_STATUS(errno);
    return 0;
  }
  // The data fork only: Linux files have no resource fork.
  return static_cast<std::uint64_t>(st.st_size);
}

std::uint64_t filePhysicalSizeAtFSRef(const FSRef& ref) {
  struct stat st {};
  if (::fstat(ref.descriptor(), &st) != 0) {
    OSTREL_LOG_STATUS(errno);
    return 0;
  }
  // st_blocks is in 512-byte units whatever the file system's block size.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::uint64_t fileLogicalSizeAtPath(const std::string& path) {
  return withoutExceptions([&]() -> std::uint64_t {
    bool isFolder = false;
    const FSRef ref = referenceForSizeFunction(path, &isFolder, __LINE__);
    if (!ref.isValid() || isFolder) return 0;
    return fileLogicalSizeAtFSRef(ref);
  });
}

std::uint64_t filePhysicalSizeAtPath(const std::string& path) {
  return withoutExceptions([&]() -> std::uint64_t {
    bool isFolder = false;
    const FSRef ref = referenceForSizeFunction(path, &isFolder, __LINE__);
    if (!ref.isValid() || isFolder) return 0;
    return filePhysicalSizeAtFSRef(ref);
  });
}

std::uint64_t directorySizeAtPath(const std::string& path) {
  return withoutExceptions([&]() -> std::uint64_t {
    bool isFolder = false;
    FSRef ref = referenceForSizeFunction(path, &isFolder, __LINE__);
    if (!ref.isValid() || !isFolder) return 0;
    return directorySizeForFSRef(std::move(ref));
  });
}

// ---------------------------------------------------------------------------------------------
// Folder walks.
//
// A walk goes depth first with an explicit stack of levels, one per folder on the current path,
// so neither a deep tree nor a wide one touches the native stack, and memory follows the depth of
// the tree: a level keeps its descriptor, where its next batch starts and the names of the folders
// of its current batch that are still to be walked. The entries of a batch that are not folders
// are counted while the batch is read (getdents64, then fstatat relative to the folder), so a
// batch that fails part-way adds nothing, and its folders are walked only once the whole batch has
// been read.
//
// One thread is enough: with the folders' entries telling sub-folders apart (d_type), only the
// other entries need an fstatat, and a warm tree of 200,000 files takes about four fifths of the
// time `du -sb` does (bench/compare/du).

namespace {

// Bytes for one getdents64 call, shared by all levels. A batch takes at most kDirectoryBatchSize
// entries from it; when more came back and the level then descends, the level seeks back to where
// it stopped (d_off) before its next read instead of keeping a copy.
constexpr std::size_t kReadBufferSize = 32 * 1024;
// A walk keeps the descriptors of at most this many levels below its top open (and always the top
// folder's). Deeper ancestors give theirs up and reopen it through ".." of the child on the way
// back, so a tree 100,000 folders deep needs no more descriptors than one 50 deep.
constexpr std::size_t kOpenLevels = 48;
// Figures are published every so many batches: they are for display, and a reader on another
// thread then costs the walk next to nothing.
constexpr std::uint64_t kBatchesPerPublish = 32;

struct Figures {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t batches = 0;
  std::uint64_t failures = 0;
};

class Walker {
 public:
  explicit Walker(const DirectoryWalkOptions& options) : options_(options) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() { publish(); }

  // Makes the read buffer; false when there is no memory for it.
  bool prepare() noexcept {
    buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
    return buffer_ != nullptr;
  }

  // The total of the folder open on `fd`. Logs its failures.
  std::uint64_t walk(FileDescriptor fd);

 private:
  struct Level {
    FileDescriptor fd;
    std::string name;
    std::uint64_t total = 0;
    std::uint64_t batch = 0;  // index of the next batch
    off_t resume = 0;         // d_off of the last entry taken: where the next batch starts
    bool seek = false;        // the descriptor is not at `resume`
    bool atEnd = false;       // no more batches: the folder has been read, or failed
    dev_t dev = 0;            // identity, saved when the descriptor is given up
    ino_t ino = 0;
    std::string pending;   // folder names of the current batch, each followed by a NUL
    std::size_t next = 0;  // offset of the next pending name
  };

  void push(FileDescriptor fd, std::string_view name);
  void reopen(std::size_t index);
  void readBatch(std::size_t index);
  void fail(Level& level, int error, int line) noexcept;
  void publish() noexcept;

  const DirectoryWalkOptions& options_;
  std::unique_ptr<char[]> buffer_;
  // The level whose entries the buffer holds from bufferAt_ to bufferEnd_, or npos.
  std::size_t bufferOwner_ = npos;
  std::size_t bufferAt_ = 0;
  std::size_t bufferEnd_ = 0;
  // Levels stay allocated when popped: the next folder at the same depth reuses their buffers.
  std::vector<Level> levels_;
  std::size_t depth_ = 0;
  std::size_t lowestOpen_ = 1;  // levels 1 .. lowestOpen_-1 have given up their descriptors
  Figures figures_;
  Figures published_;

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

void Walker::fail(Level& level, int error, int line) noexcept {
  log::status(error, OSTREL_LOG_UNIT, line);
  ++figures_.failures;
  level.atEnd = true;
  level.pending.clear();
  level.next = 0;
}

void Walker::publish() noexcept {
  DirectoryWalkProgress* progress = options_.progress;
  if (progress == nullptr) return;
  progress->bytes.fetch_add(figures_.bytes - published_.bytes, std::memory_order_relaxed);
  progress->files.fetch_add(figures_.files - published_.files, std::memory_order_relaxed);
  progress->folders.fetch_add(figures_.folders - published_.folders, std::memory_order_relaxed);
  progress->batches.fetch_add(figures_.batches - published_.batches, std::memory_order_relaxed);
  progress->failures.fetch_add(figures_.failures - published_.failures, std::memory_order_relaxed);
  published_ = figures_;
}

void Walker::push(FileDescriptor fd, std::string_view name) {
  if (depth_ == levels_.size()) {
    std::string owned(name);  // `name` may lie in a level that growing the stack moves
    levels_.emplace_back();
    levels_.back().name = std::move(owned);
  } else {
    levels_[depth_].name.assign(name);
  }
  Level& level = levels_[depth_];
  level.fd = std::move(fd);
  level.total = 0;
  level.batch = 0;
  level.resume = 0;
  level.seek = false;
  level.atEnd = false;
  level.pending.clear();
  level.next = 0;
  ++depth_;
  ++figures_.folders;
  // Give up the descriptor of the deepest ancestor beyond the window; its identity lets the way
  // back notice a folder that was moved in the meantime.
  if (depth_ - lowestOpen_ > kOpenLevels + 1) {
    Level& ancestor = levels_[lowestOpen_];
    struct stat st {};
    if (::fstat(ancestor.fd.get(), &st) == 0) {
      ancestor.dev = st.st_dev;
      ancestor.ino = st.st_ino;
      ancestor.fd.reset();
      ancestor.seek = true;
      ++lowestOpen_;
    }
  }
}

// Reopens the descriptor of levels_[index], which it gave up, through ".." of its child. A folder
// that is not the same one any more (its child was moved away meanwhile, or could not be reopened
// itself) ends its walk there, with a line if it had more to read.
void Walker::reopen(std::size_t index) {
  lowestOpen_ = index;
  Level& level = levels_[index];
  const Level& child = levels_[index + 1];
  int error = ENOENT;
  FileDescriptor fd;
  if (child.fd) {
    fd.reset(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) error = errno;
  }
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      error = errno;
      fd.reset();
    } else if (st.st_dev != level.dev || st.st_ino != level.ino) {
      fd.reset();
    }
  }
  if (!fd) {
    if (!level.atEnd || level.next < level.pending.size()) fail(level, error, __LINE__);
    level.atEnd = true;
    return;
  }
  level.fd = std::move(fd);
  level.seek = true;
}

void Walker::readBatch(std::size_t index) {
  Level& level = levels_[index];
  level.pending.clear();
  level.next = 0;
  if (++figures_.batches - published_.batches >= kBatchesPerPublish) publish();
  const std::uint64_t batch = level.batch++;
  if (options_.batchFault) {
    if (const int error = options_.batchFault(level.name, batch); error != 0) {
      if (bufferOwner_ == index) bufferOwner_ = npos;
      fail(level, error, __LINE__);
      return;
    }
  }
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::size_t taken = 0;
  const int fd = level.fd.get();
  while (taken < kDirectoryBatchSize) {
    if (bufferOwner_ != index || bufferAt_ == bufferEnd_) {
      bufferOwner_ = npos;
      if (level.seek) {
        if (::lseek(fd, level.resume, SEEK_SET) < 0) {
          fail(level, errno, __LINE__);
          return;
        }
        level.seek = false;
      }
      const ssize_t got = ::getdents64(fd, buffer_.get(), kReadBufferSize);
      if (got < 0) {
        fail(level, errno, __LINE__);
        return;
      }
      if (got == 0) {
        level.atEnd = true;
        break;
      }
      bufferOwner_ = index;
      bufferAt_ = 0;
      bufferEnd_ = static_cast<std::size_t>(got);
    }
    const auto* entry = reinterpret_cast<const struct dirent64*>(buffer_.get() + bufferAt_);
    bufferAt_ += entry->d_reclen;
    level.resume = entry->d_off;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    ++taken;
    if (entry->d_type == DT_DIR) {
      level.pending.append(name, std::strlen(name) + 1);
      continue;
    }
    struct stat st {};
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Removed since the folder was read: it is no longer an entry to count.
      if (errno == ENOENT) continue;
      bufferOwner_ = npos;
      fail(level, errno, __LINE__);
      return;
    }
    if (S_ISDIR(st.st_mode)) {  // DT_UNKNOWN, on file systems that do not fill in d_type
      level.pending.append(name, std::strlen(name) + 1);
      continue;
    }
    bytes += static_cast<std::uint64_t>(st.st_size);
    ++files;
  }
  level.total += bytes;
  figures_.bytes += bytes;
  figures_.files += files;
}

std::uint64_t Walker::walk(FileDescriptor fd) {
  try {
    push(std::move(fd), std::string_view());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  while (depth_ > 0) {
    const std::size_t top = depth_ - 1;
    Level& level = levels_[top];
    if (level.next < level.pending.size()) {
      const std::string_view child(level.pending.c_str() + level.next);
      level.next += child.size() + 1;
      // O_NOFOLLOW: the entry said folder, but if a link has taken its place since, it is not
      // followed.
      FileDescriptor childFd(::openat(level.fd.get(), child.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!childFd) {
        log::status(errno, OSTREL_LOG_UNIT, __LINE__);
        ++figures_.failures;
        continue;
      }
      if (bufferOwner_ == top) {
        bufferOwner_ = npos;
        level.seek = true;
      }
      try {
        push(std::move(childFd), child);
      } catch (const std::bad_alloc&) {
        // No memory for this folder's level: it adds 0, without a line.
      }
      continue;
    }
    if (!level.atEnd) {
      try {
        readBatch(top);
      } catch (const std::bad_alloc&) {
        // No memory for the batch's names: the folder adds 0, without a line.
        level.total = 0;
        level.atEnd = true;
        level.pending.clear();
        level.next = 0;
        if (bufferOwner_ == top) bufferOwner_ = npos;
      }
      continue;
    }
    // The folder is done: its total goes to its parent, whose descriptor may need reopening.
    if (bufferOwner_ == top) bufferOwner_ = npos;
    if (top == 0) {
      level.fd.reset();
      depth_ = 0;
      return level.total;
    }
    levels_[top - 1].total += level.total;
    if (top - 1 >= 1 && top - 1 < lowestOpen_) reopen(top - 1);
    levels_[top].fd.reset();
    --depth_;
  }
  return 0;
}

}  // namespace

std::uint64_t directorySizeForFSRef(FSRef folder, const DirectoryWalkOptions& options) {
  return withoutExceptions([&]() -> std::uint64_t {
    FileDescriptor top(::openat(folder.descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
      OSTREL_LOG_STATUS(errno);
      if (options.progress != nullptr) options.progress->failures.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
    Walker walker(options);
    if (!walker.prepare()) return 0;
    return walker.walk(std::move(top));
  });
}

std::uint64_t directorySizeForFSRef(FSRef folder) {
  return directorySizeForFSRef(std::move(folder), DirectoryWalkOptions{});
}

}  // namespace ostrel
