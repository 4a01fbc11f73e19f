// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/util/FSUtilities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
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
    // The standard form of "" is ".", but an empty path names no object at all, as open() agrees.
    if (path.empty()) {
      OSTREL_LOG_STATUS(ENOENT);
      return 0;
    }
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
// A walker goes depth first with an explicit stack of levels, one per folder on its current path,
// so neither a deep tree nor a wide one touches the native stack, and memory follows the depth of
// the tree: a level keeps its descriptor, where its next batch starts and the names of the folders
// of its current batch that are still to be walked. The entries of a batch that are not folders
// are counted while the batch is read (getdents64, then fstatat relative to the folder), so a
// batch that fails part-way adds nothing, and its folders are walked only once the whole batch has
// been read.
//
// One thread leaves too thin a margin over `du -sb` on a large tree (bench/compare/du), and the
// fstatat calls of different folders are independent, so a large walk is shared: once the calling
// thread has opened kFoldersBeforeThreads folders, it starts the workers the options allow. From
// then on every walker offers each sub-folder it is about to enter to a small shared queue; an idle
// walker takes the oldest one (the highest in the tree, so the biggest share of work) and walks it
// as the top of its own stack. When the queue is full the walker enters the sub-folder itself, so
// the queue bounds what is waiting and each stack stays bounded by the depth. The calling thread,
// done with its own stack, takes from the queue too until every walker is idle, then joins them.
// A small walk, the common library call, never starts a thread.
//
// A folder's total is the sum of what its levels counted, wherever they ran, so a sub-folder
// handed to another walker reports its total through a Share of the level that handed it off;
// the share passes what it collected on to its parent once that level and everything it handed
// off are done. This keeps "a folder with no memory for its entries adds 0" exact even for the
// parts of it that other threads walked.

namespace {

// Bytes for one getdents64 call, shared by all levels of a walker. A batch takes at most
// kDirectoryBatchSize entries from it; when more came back and the level then descends, the level
// seeks back to where it stopped (d_off) before its next read instead of keeping a copy.
constexpr std::size_t kReadBufferSize = 32 * 1024;
// The calling thread's walker keeps the descriptors of at most this many levels below its top
// open (and always the top folder's). Deeper ancestors give theirs up and reopen it through ".."
// of the child on the way back, so a tree 100,000 folders deep needs no more descriptors than one
// 50 deep.
constexpr std::size_t kOpenLevels = 48;
// The same for each worker: the whole walk stays within about 50 + 20 descriptors per thread
// (48 + 18 a worker + 2 queued a thread), whatever the depth.
constexpr std::size_t kWorkerOpenLevels = 16;
// Figures are published every so many batches: they are for display, and a reader on another
// thread then costs the walk next to nothing.
constexpr std::uint64_t kBatchesPerPublish = 32;
// Starting the workers costs a fraction of a millisecond; a few hundred folders take several.
constexpr std::uint64_t kFoldersBeforeThreads = 256;
// Queued sub-folders per thread: enough that an idle walker rarely finds the queue empty, few
// enough that queued descriptors stay a handful.
constexpr std::size_t kQueuedPerThread = 2;
// An entry name is at most 255 bytes on Linux.
constexpr std::size_t kNameCapacity = 256;

struct Figures {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::uint64_t folders = 0;
  std::uint64_t batches = 0;
  std::uint64_t failures = 0;
};

// Bytes of sub-folders that a level handed to other walkers, on their way to the level's parent.
// A share is held once by the level that made it (until that level is done) and once by each
// sub-folder or child share reporting to it; the last release passes the bytes on.
struct Share {
  Share* parent = nullptr;  // set when the level is done; null if its total was dropped
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint32_t> holds{1};
  bool dropped = false;  // written by the level's walker before it releases its hold
  bool heap = true;      // the walk's result share lives on the caller's stack
};

void hold(Share* share) noexcept {
  share->holds.fetch_add(1, std::memory_order_relaxed);
}

void release(Share* share) noexcept {
  // acq_rel: whoever releases last sees every byte the other holders added before they let go.
  while (share != nullptr && share->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    Share* parent = share->parent;
    if (!share->dropped && parent != nullptr) {
      parent->bytes.fetch_add(share->bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    if (share->heap) delete share;
    share = parent;
  }
}

// A sub-folder waiting in the queue: its descriptor, its entry name and the share it reports to.
// The name is kept inline so that queueing allocates nothing.
struct Task {
  FileDescriptor fd;
  Share* parent = nullptr;
  std::size_t length = 0;
  char name[kNameCapacity] = {};
};

// The threads a walk may use in all: what the options ask (the default for 0), no more than the
// machine has and never more than kMaxDirectoryWalkThreads.
unsigned walkThreads(const DirectoryWalkOptions& options) noexcept {
  const unsigned asked = options.threads == 0 ? kDefaultDirectoryWalkThreads : options.threads;
  const unsigned machine = std::max(std::thread::hardware_concurrency(), 1u);
  return std::min({asked, machine, kMaxDirectoryWalkThreads});
}

class Pool;

class Walker {
 public:
  // `window`: levels below the top that keep their descriptors. `starter`: the pool to start once
  // the walk is large enough (the calling thread's walker), or null. `pool`: the started pool to
  // offer sub-folders to (a worker's walker), or null.
  Walker(const DirectoryWalkOptions& options, std::size_t window, Pool* starter, Pool* pool)
      : options_(options), window_(window), starter_(starter), pool_(pool) {}
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;
  ~Walker() { publish(); }

  // Makes the read buffer; false when there is no memory for it.
  bool prepare() noexcept {
    buffer_.reset(new (std::nothrow) char[kReadBufferSize]);
    return buffer_ != nullptr;
  }

  // Walks the folder open on `fd`, whose entry is `name`, adds its total to `parent` and gives up
  // the hold on `parent` that the caller had. Logs its failures.
  void run(FileDescriptor fd, std::string_view name, Share* parent) noexcept;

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
    std::string pending;     // folder names of the current batch, each followed by a NUL
    std::size_t next = 0;    // offset of the next pending name
    Share* share = nullptr;  // made when the level first hands a sub-folder off
  };

  void push(FileDescriptor fd, std::string_view name);
  void reopen(std::size_t index);
  void readBatch(std::size_t index);
  bool handOff(std::size_t index, FileDescriptor& fd, std::string_view name) noexcept;
  void settle(std::size_t index) noexcept;
  void fail(Level& level, int error, int line) noexcept;
  void publish() noexcept;

  const DirectoryWalkOptions& options_;
  const std::size_t window_;
  Pool* starter_;
  Pool* pool_;
  Share* taskParent_ = nullptr;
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

// The workers and the queue of sub-folders they take from. Nothing is started, and nothing
// allocated, until start().
class Pool {
 public:
  explicit Pool(const DirectoryWalkOptions& options) noexcept : options_(options) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { stop(); }

  // Starts the workers; false, with none running, when there would be no second thread or none
  // could be made (the calling thread then walks alone).
  bool start() noexcept;

  // Queues a sub-folder for the first idle walker, holding `parent` for it; false, leaving `fd`
  // as it was, when the queue is full.
  bool offer(FileDescriptor& fd, std::string_view name, Share* parent) noexcept;

  // On the calling thread, once its own walk is done: walks queued sub-folders with `walker`
  // until every walker is idle and the queue empty, then stops and joins the workers.
  void finish(Walker& walker) noexcept;

 private:
  void work() noexcept;
  // Takes the oldest queued sub-folder. A worker waits for one until the pool stops; the calling
  // thread waits until every worker is idle. False when there is nothing more to take.
  bool take(Task& task, bool caller) noexcept;
  void done() noexcept;
  void stop() noexcept;

  const DirectoryWalkOptions& options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Task> queue_;  // a ring of queued_ tasks from head_
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::atomic<std::size_t> queuedHint_{0};  // queued_, read without the lock to skip a full queue
  std::size_t busy_ = 0;                    // walkers running a queued sub-folder
  bool stopping_ = false;
  std::vector<std::thread> threads_;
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
  level.share = nullptr;
  ++depth_;
  ++figures_.folders;
  // Give up the descriptor of the deepest ancestor beyond the window; its identity lets the way
  // back notice a folder that was moved in the meantime.
  if (depth_ - lowestOpen_ > window_ + 1) {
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

bool Walker::handOff(std::size_t index, FileDescriptor& fd, std::string_view name) noexcept {
  Level& level = levels_[index];
  if (level.share == nullptr) {
    level.share = new (std::nothrow) Share;
    // Without memory for a share the sub-folder is simply walked here.
    if (level.share == nullptr) return false;
  }
  return pool_->offer(fd, name, level.share);
}

// Passes the share of levels_[index], which is done, on to the level above (or to the walk's
// parent), where the level's own total goes too.
void Walker::settle(std::size_t index) noexcept {
  Level& level = levels_[index];
  Share* share = std::exchange(level.share, nullptr);
  if (share == nullptr) return;
  if (!share->dropped) {
    Share* to = taskParent_;
    if (index > 0) {
      Level& above = levels_[index - 1];
      if (above.share == nullptr) above.share = new (std::nothrow) Share;
      if (above.share != nullptr) {
        to = above.share;
      } else {
        // No memory for the level above's share: the nearest one further up takes the bytes. Only
        // that level's "adds 0 without memory" could then miss them.
        for (std::size_t i = index - 1; i-- > 0;) {
          if (levels_[i].share != nullptr) {
            to = levels_[i].share;
            break;
          }
        }
      }
    }
    hold(to);
    share->parent = to;
  }
  release(share);
}

void Walker::run(FileDescriptor fd, std::string_view name, Share* parent) noexcept {
  taskParent_ = parent;
  depth_ = 0;
  lowestOpen_ = 1;
  bufferOwner_ = npos;
  try {
    push(std::move(fd), name);
  } catch (const std::bad_alloc&) {
    release(parent);
    return;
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
      if (starter_ != nullptr && figures_.folders > kFoldersBeforeThreads) {
        if (starter_->start()) pool_ = starter_;
        starter_ = nullptr;
      }
      // The level's last sub-folder stays here: this walker would only go idle handing it off.
      // Handed off, a sub-folder leaves this level's place in the buffer as it was.
      const bool last = level.atEnd && level.next == level.pending.size();
      if (pool_ != nullptr && !last && handOff(top, childFd, child)) continue;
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
        // No memory for the batch's names: the folder adds 0, without a line, and so do the
        // sub-folders it handed off.
        level.total = 0;
        if (level.share != nullptr) level.share->dropped = true;
        level.atEnd = true;
        level.pending.clear();
        level.next = 0;
        if (bufferOwner_ == top) bufferOwner_ = npos;
      }
      continue;
    }
    // The folder is done: its total goes to its parent, whose descriptor may need reopening.
    if (bufferOwner_ == top) bufferOwner_ = npos;
    settle(top);
    if (top == 0) {
      level.fd.reset();
      depth_ = 0;
      parent->bytes.fetch_add(level.total, std::memory_order_relaxed);
      release(parent);
      return;
    }
    levels_[top - 1].total += level.total;
    if (top - 1 >= 1 && top - 1 < lowestOpen_) reopen(top - 1);
    levels_[top].fd.reset();
    --depth_;
  }
}

bool Pool::start() noexcept {
  const unsigned threads = walkThreads(options_);
  if (threads < 2) return false;
  try {
    queue_ = std::vector<Task>(threads * kQueuedPerThread);
    threads_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) threads_.emplace_back(&Pool::work, this);
  } catch (const std::system_error&) {
    // Fewer workers, or none: the walkers there are share the work.
  } catch (const std::bad_alloc&) {
  }
  return !threads_.empty();
}

bool Pool::offer(FileDescriptor& fd, std::string_view name, Share* parent) noexcept {
  if (queuedHint_.load(std::memory_order_relaxed) >= queue_.size() || name.size() >= kNameCapacity) return false;
  {
    std::lock_guard lock(mutex_);
    if (queued_ == queue_.size()) return false;
    Task& task = queue_[(head_ + queued_) % queue_.size()];
    task.fd = std::move(fd);
    task.parent = parent;
    task.length = name.size();
    std::memcpy(task.name, name.data(), name.size());
    hold(parent);
    queuedHint_.store(++queued_, std::memory_order_relaxed);
  }
  wake_.notify_one();
  return true;
}

bool Pool::take(Task& task, bool caller) noexcept {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [&] { return queued_ > 0 || (caller ? busy_ == 0 : stopping_); });
  if (queued_ == 0) return false;
  Task& queued = queue_[head_];
  task.fd = std::move(queued.fd);
  task.parent = queued.parent;
  task.length = queued.length;
  std::memcpy(task.name, queued.name, queued.length);
  head_ = (head_ + 1) % queue_.size();
  queuedHint_.store(--queued_, std::memory_order_relaxed);
  ++busy_;
  return true;
}

void Pool::done() noexcept {
  bool idle = false;
  {
    std::lock_guard lock(mutex_);
    idle = --busy_ == 0 && queued_ == 0;
  }
  // The calling thread may be waiting for the last walker to go idle.
  if (idle) wake_.notify_all();
}

void Pool::work() noexcept {
  Walker walker(options_, kWorkerOpenLevels, nullptr, this);
  // A worker without a buffer takes nothing; the others do its part.
  if (!walker.prepare()) return;
  Task task;
  while (take(task, false)) {
    walker.run(std::move(task.fd), std::string_view(task.name, task.length), task.parent);
    done();
  }
}

void Pool::finish(Walker& walker) noexcept {
  if (threads_.empty()) return;
  Task task;
  while (take(task, true)) {
    walker.run(std::move(task.fd), std::string_view(task.name, task.length), task.parent);
    done();
  }
  stop();
}

void Pool::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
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
    Share result;
    result.heap = false;
    Pool pool(options);
    // One thread in all: the pool is never started.
    Walker walker(options, kOpenLevels, walkThreads(options) > 1 ? &pool : nullptr, nullptr);
    if (!walker.prepare()) return 0;
    walker.run(std::move(top), std::string_view(), &result);
    pool.finish(walker);
    // Every walker is idle and every share has passed its bytes on.
    return result.bytes.load(std::memory_order_relaxed);
  });
}

std::uint64_t directorySizeForFSRef(FSRef folder) {
  return directorySizeForFSRef(std::move(folder), DirectoryWalkOptions{});
}

}  // namespace ostrel
