// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/HomeArchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/RandomTag.h"
#include "ostrel/core/ScopedDir.h"

namespace ostrel::writeconfig {

namespace {

constexpr std::size_t kReadChunk = 128 * 1024;
// Progress is reported by the first chunk that brings the count this far past the last report:
// with full 128 KiB chunks, on every 32nd.
constexpr std::uint64_t kProgressStep = 4 * 1024 * 1024;
// Deeper trees are refused rather than walked: each level holds a descriptor open.
constexpr int kMaxDepth = 512;

std::string errnoText(int error) {
  return std::strerror(error);
}

}  // namespace

// Rebuilds the path relative to rootFd, because RESOLVE_BENEATH refuses an absolute one:
// "//home//x/" becomes "home/x" and "/" becomes ".". Returns a descriptor the caller must close,
// or -1 with errno set.
int openBeneathRoot(int rootFd, const std::string& absolutePath, int flags) {
  std::string relative;
  std::size_t i = 0;
  while (i < absolutePath.size()) {
    while (i < absolutePath.size() && absolutePath[i] == '/') ++i;
    // After the last part find gives npos, and the minimum turns that into the end of the string.
    const std::size_t end = std::min(absolutePath.find('/', i), absolutePath.size());
    const std::string part = absolutePath.substr(i, end - i);
    i = end;
    if (part.empty()) continue;
    // Refused before the kernel sees them, with the error RESOLVE_BENEATH itself gives for a path
    // that leaves the root.
    if (part == "." || part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!relative.empty()) relative += '/';
    relative += part;
  }
  if (relative.empty()) relative = ".";
  open_how how{};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  // A symbolic link anywhere in the path makes the open fail, not just one in the last part, which
  // is all O_NOFOLLOW covers.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
}

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// Walks depth first: folder calls member for each entry, and member calls folder again for a
// subfolder. The first false ends the whole walk with its reason in error_. The archive and the
// options are borrowed and must outlive the walker.
class Walker {
 public:
  Walker(archive* out, const HomeArchiveOptions& options) : out_(out), options_(options), buffer_(kReadChunk) {}

  bool folder(int dirFd, const struct stat& st, const std::string& name, int depth) {
    // The source folder has depth 0, so depth 512 is still archived and 513 is refused.
    if (depth > kMaxDepth) return fail(name + ": folders nested too deep");
    // The folder's own entry is written before those of its members, so on unpacking it comes
    // ahead of what goes into it.
    if (!header(st, name, nullptr)) return false;
    ScopedDir dir = ScopedDir::duplicating(dirFd);
    if (!dir) return fail(name + ": " + errnoText(errno));
    while (const dirent* entry = dir.next()) {
      const std::string child = entry->d_name;
      if (child == "." || child == "..") continue;
      if (!member(dirFd, child, name + "/" + child, depth + 1)) return false;
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool member(int dirFd, const std::string& child, const std::string& name, int depth) {
    struct stat st {};
    if (::fstatat(dirFd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return true;  // gone since the folder was read
      return fail(name + ": " + errnoText(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // A name swapped for a symbolic link or a file since the fstatat makes this open fail, so
      // the walk does not leave the tree.
      FileDescriptor sub(::openat(dirFd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // Only an entry that has vanished is passed over. Other errors, such as EACCES, fail the
        // whole archive.
        if (errno == ENOENT) return true;
        return fail(name + ": " + errnoText(errno));
      }
      // What was opened is what is archived, whatever the name pointed to a moment before.
      if (::fstat(sub.get(), &st) != 0) return fail(name + ": " + errnoText(errno));
      return folder(sub.get(), st, name, depth);
    }
    if (S_ISREG(st.st_mode)) {
      // O_NONBLOCK: a file swapped for a FIFO after the fstatat must not hang the archive.
      FileDescriptor file(::openat(dirFd, child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) {
        if (errno == ENOENT) return true;
        return fail(name + ": " + errnoText(errno));
      }
      // Read again from the open file, because the size in the header must be that of the file
      // whose contents follow.
      if (::fstat(file.get(), &st) != 0) return fail(name + ": " + errnoText(errno));
      if (!S_ISREG(st.st_mode)) return header(st, name, nullptr);
      return regular(file.get(), st, name);
    }
    if (S_ISLNK(st.st_mode)) {
      // One byte more than the target needs: for a length of 11 the buffer has 12 bytes and
      // readlinkat returns 11. File systems that report a link size of 0 get 256 bytes. readlinkat
      // adds no terminator, so the resize below sets the length.
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      const ssize_t n = ::readlinkat(dirFd, child.c_str(), target.data(), target.size());
      if (n < 0) {
        if (errno == ENOENT) return true;
        return fail(name + ": " + errnoText(errno));
      }
      target.resize(static_cast<std::size_t>(n));
      return header(st, name, &target);
    }
    if (S_ISSOCK(st.st_mode)) return true;  // tar cannot hold a socket, and it means nothing at rest
    return header(st, name, nullptr);       // FIFO or device node: the entry alone, never opened
  }

  bool header(const struct stat& st, const std::string& name, const std::string* linkTarget) {
    EntryPtr entry(archive_entry_new());
    archive_entry_copy_stat(entry.get(), &st);
    archive_entry_set_pathname(entry.get(), name.c_str());
    if (linkTarget != nullptr) {
      archive_entry_set_symlink(entry.get(), linkTarget->c_str());
      // Must come after archive_entry_copy_stat, which took over st_size. For a link that is the
      // length of its target, and the header would promise data that is never written.
      archive_entry_set_size(entry.get(), 0);
    } else if (!S_ISREG(st.st_mode)) {
      archive_entry_set_size(entry.get(), 0);
    }
    // Every file is archived as its own contents: hard links inside the home become copies.
    archive_entry_set_nlink(entry.get(), 1);
    if (archive_write_header(out_, entry.get()) != ARCHIVE_OK) return fail(name + ": " + archive_error_string(out_));
    return true;
  }

  bool regular(int fd, const struct stat& st, const std::string& name) {
    if (!header(st, name, nullptr)) return false;
    // The header promised st_size bytes: a file that grows is cut there, one that shrinks is
    // padded with zeros, so the archive stays readable either way.
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    bool ended = false;
    while (left > 0) {
      // A file of 300 KiB goes through in chunks of 128, 128 and 44 KiB; a short read simply
      // leaves more for the next round.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer_.size()));
      ssize_t n = 0;
      if (!ended) {
        n = ::read(fd, buffer_.data(), want);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail(name + ": " + errnoText(errno));
        }
        if (n == 0) ended = true;
      }
      // If 10 bytes were promised and the file ends after 6, the next read returns 0 and this
      // round writes the missing 4 as zeros. Once ended is set the file is not read again.
      if (ended) {
        std::memset(buffer_.data(), 0, want);
        n = static_cast<ssize_t>(want);
      }
      if (archive_write_data(out_, buffer_.data(), static_cast<std::size_t>(n)) != n)
        return fail(name + ": " + archive_error_string(out_));
      left -= static_cast<std::uint64_t>(n);
      // Counted over all files of the walk, padding included, and before compression.
      read_ += static_cast<std::uint64_t>(n);
      if (options_.progress && read_ - reported_ >= kProgressStep) {
        reported_ = read_;
        options_.progress(read_);
      }
    }
    return true;
  }

  bool fail(const std::string& text) {
    error_ = text;
    return false;
  }

  archive* out_;
  const HomeArchiveOptions& options_;
  std::vector<char> buffer_;
  std::string error_;
  std::uint64_t read_ = 0;
  std::uint64_t reported_ = 0;
};

// Returns false so that callers can fail in one statement; a null error means the text is dropped.
bool setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

}  // namespace

// The archive is built under a temporary name in its own folder and gets its final name only after
// it is complete and flushed. On a false return before the rename, nothing of it stands under
// archivePath.
bool writeHomeArchive(int rootFd, const std::string& archivePath, const std::string& sourcePath,
                      const HomeArchiveOptions& options, std::string* error) {
  // "/backup/a.tar.gz" splits into "/backup" and "a.tar.gz". A path without a slash or ending in
  // one is refused, and a file directly under the root gets "/" as its folder.
  const auto slash = archivePath.rfind('/');
  if (slash == std::string::npos || slash + 1 >= archivePath.size())
    return setError(error, archivePath + ": not a file path");
  const std::string folderPath = slash == 0 ? "/" : archivePath.substr(0, slash);
  const std::string name = archivePath.substr(slash + 1);
  if (name == "." || name == "..") return setError(error, archivePath + ": not a file path");

  FileDescriptor source(openBeneathRoot(rootFd, sourcePath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!source) return setError(error, sourcePath + ": " + errnoText(errno));
  struct stat sourceStat {};
  if (::fstat(source.get(), &sourceStat) != 0) return setError(error, sourcePath + ": " + errnoText(errno));
  FileDescriptor folder(openBeneathRoot(rootFd, folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!folder) return setError(error, folderPath + ": " + errnoText(errno));
  struct stat existing {};
  // This early test spares the walk when the name is taken; the rename at the end decides for
  // good.
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return setError(error, archivePath + ": the name is taken");

  // Temporaries of writers killed before their rename; a live writer's flock keeps its own.
  (void)removeAbandonedTemporaries("/proc/self/fd/" + std::to_string(folder.get()));

  const std::string temporary = "." + name + "." + randomTag() + ".tmp";
  FileDescriptor out(
      ::openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return setError(error, folderPath + "/" + temporary + ": " + errnoText(errno));
  // Removes the temporary on every return taken while armed. It is declared after out and so
  // destroyed first: the file is unlinked while its lock is still held.
  struct Abandon {
    int folder;
    const std::string& name;
    bool armed = true;
    ~Abandon() {
      if (armed) ::unlinkat(folder, name.c_str(), 0);
    }
  } abandon{folder.get(), temporary};
  // Held until the descriptor closes, so a sweep by another run never takes a live archive.
  while (::flock(out.get(), LOCK_EX) != 0 && errno == EINTR) {
  }

  std::string walkError;
  {
    // The inner block frees the writer before the owner, mode and flush are dealt with. The writer
    // uses the descriptor of out but does not close it.
    ArchivePtr writer(archive_write_new());
    if (!writer || archive_write_add_filter_gzip(writer.get()) != ARCHIVE_OK ||
        archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(writer.get(), 1) != ARCHIVE_OK ||
        archive_write_open_fd(writer.get(), out.get()) != ARCHIVE_OK) {
      return setError(error, std::string("cannot start the archive: ") +
                                 (writer ? archive_error_string(writer.get()) : "out of memory"));
    }
    std::string entryName = sourcePath;
    while (!entryName.empty() && entryName.back() == '/') entryName.pop_back();
    // "/home/u/" gives entries that start with "u". For "/" nothing is left after the slashes are
    // taken off, and "." is used.
    entryName = entryName.substr(entryName.rfind('/') + 1);  // npos + 1 is 0
    if (entryName.empty()) entryName = ".";
    Walker walker(writer.get(), options);
    if (!walker.folder(source.get(), sourceStat, entryName, 0)) return setError(error, walker.error());
    // Closing writes the end of the archive and what the compressor still holds. It is called here
    // because an error met in the deleter would go unnoticed.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
      return setError(error, std::string("cannot finish the archive: ") + archive_error_string(writer.get()));
  }
  // Without root a refused change of owner is tolerated and the archive keeps its creator as
  // owner. As root the same error fails the archive.
  if (::fchown(out.get(), options.owner, options.group) != 0 && !(errno == EPERM && ::geteuid() != 0))
    return setError(error, "cannot set the owner of the archive: " + errnoText(errno));
  // Until here the file has the 0600 it was created with. The mode follows the owner because a
  // chown can clear set-ID bits.
  if (::fchmod(out.get(), options.mode) != 0)
    return setError(error, "cannot set the mode of the archive: " + errnoText(errno));
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  if (::fsync(out.get()) != 0) return setError(error, "cannot flush the archive: " + errnoText(errno));
  // RENAME_NOREPLACE: an archive that appeared meanwhile under the name is never overwritten.
  if (::renameat2(folder.get(), temporary.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0)
    return setError(error, archivePath + ": " + errnoText(errno));
  // The temporary name no longer exists after the rename, so there is nothing left for the guard
  // to remove.
  abandon.armed = false;
  (void)::fsync(folder.get());
  return true;
}

}  // namespace ostrel::writeconfig
