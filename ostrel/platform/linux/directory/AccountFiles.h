// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The Linux account files of a system root (etc/passwd, etc/shadow, etc/group, etc/gshadow):
// their lines, read and edited without losing anything a line holds, and written the way the
// shadow tools write them, so that this library, useradd, passwd and vipw never interleave.
//
// Lock protocol (the shadow tools'): on the root "/" lckpwdf() first; then for each file, in the
// order passwd, shadow, group, gshadow, "<file>.<pid>" is made holding the pid and hard-linked
// to "<file>.lock"; a lock file whose pid no longer runs (or was started after the lock was
// made, a reused pid: /proc/<pid>/stat's start time against the lock file's mtime) is stale and
// removed. Writing: "<file>+" is written and flushed with the
// old file's owner and mode (Debian's when new), the old file is kept as "<file>-", and "<file>+"
// is renamed into place.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/DirectoryService.h"

namespace ostrel::platform::native {

// Subuid and Subgid are the subordinate ID files (etc/subuid, etc/subgid), locked after the other
// four as useradd locks them; their lines are edited in SubordinateIDs.h.
enum class AccountFileKind { Passwd, Shadow, Group, Gshadow, Subuid, Subgid };

// "etc/passwd" and so on, relative to the system root.
[[nodiscard]] std::string_view accountFileName(AccountFileKind kind) noexcept;

// One entry of each file. A line is an entry when it has the file's number of ':'-separated
// fields, a non-empty name that does not begin with '+', '-', '#' or a blank (the C library skips
// leading blanks and reads '#' lines as comments), and (passwd, group) decimal IDs below 2^32-1;
// every other line (comments, NIS "+" lines, blank or broken lines) is kept as it is. A list
// field ("a,b") is split at each ','; an empty field is an empty list.
struct PasswdEntry {
  std::string name;
  std::string password;  // "x" when the hash is in shadow
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
  bool operator==(const PasswdEntry&) const = default;
};
struct ShadowLine {
  std::string name;
  std::string hash;  // "!" or "*" locked, "!<hash>" locked with a hash kept, "" no password
  // Fields 3 to 9 (last change, min, max, warn, inactive, expire, reserved) as they stand.
  std::vector<std::string> rest;
  ShadowLine() = default;
  ShadowLine(const ShadowLine&) = default;
  ShadowLine& operator=(const ShadowLine&) = default;
  ~ShadowLine();  // wipes the hash
  bool operator==(const ShadowLine&) const = default;
};
struct GroupEntry {
  std::string name;
  std::string password;  // "x" when in gshadow
  std::uint32_t gid = 0;
  std::vector<std::string> members;
  bool operator==(const GroupEntry&) const = default;
};
struct GshadowEntry {
  std::string name;
  std::string password;
  std::vector<std::string> administrators;
  std::vector<std::string> members;
  ~GshadowEntry();  // wipes the password (a group password hash)
  bool operator==(const GshadowEntry&) const = default;
};

[[nodiscard]] std::optional<PasswdEntry> parsePasswdLine(std::string_view line);
[[nodiscard]] std::optional<ShadowLine> parseShadowLine(std::string_view line);
[[nodiscard]] std::optional<GroupEntry> parseGroupLine(std::string_view line);
[[nodiscard]] std::optional<GshadowEntry> parseGshadowLine(std::string_view line);
// The line of an entry, without line feed. The fields must pass fieldProblem (a ':' or a line feed
// in a field makes a line that does not read back); a ShadowLine's `rest` must hold 7 fields.
[[nodiscard]] std::string formatLine(const PasswdEntry& entry);
[[nodiscard]] std::string formatLine(const ShadowLine& entry);
[[nodiscard]] std::string formatLine(const GroupEntry& entry);
[[nodiscard]] std::string formatLine(const GshadowEntry& entry);

// The name of the entry a line holds (the text before the first ':' of an entry line), or an
// empty view for a line that is not an entry of `kind`.
[[nodiscard]] std::string_view entryName(AccountFileKind kind, std::string_view line);

// One account file's text as lines. Lines that are not changed are written back byte for byte,
// including a missing final line feed.
class AccountFile {
 public:
  AccountFile() = default;
  AccountFile(AccountFileKind kind, std::string_view contents);

  [[nodiscard]] AccountFileKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::vector<std::string>& lines() const noexcept { return lines_; }
  // The index of the first entry line named `name` (exactly), or nullopt.
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  // Replaces line `index`, appends a line, removes line `index` (`line` without line feed). An
  // edit of the last line, or an append, ends the file with a line feed.
  void replace(std::size_t index, std::string line);
  void append(std::string line);
  void erase(std::size_t index);
  [[nodiscard]] std::string text() const;

 private:
  AccountFileKind kind_ = AccountFileKind::Passwd;
  std::vector<std::string> lines_;
  bool finalNewline_ = true;
};

// The lock of some account files of one root, taken in the shadow tools' order and released (lock
// files removed, lckpwdf released) when the object goes. Waits up to `timeoutSeconds` for a lock
// another process holds (the shadow tools give up after 15 tries a second apart);
// kDirectoryStoreWriteFailed (with a log line naming the file) when it cannot be had,
// kDirectoryPermissionDenied when the folder cannot be written.
class AccountFilesLock {
 public:
  AccountFilesLock() = default;
  AccountFilesLock(AccountFilesLock&&) noexcept;
  AccountFilesLock& operator=(AccountFilesLock&&) noexcept;
  AccountFilesLock(const AccountFilesLock&) = delete;
  AccountFilesLock& operator=(const AccountFilesLock&) = delete;
  ~AccountFilesLock();

  [[nodiscard]] static DirectoryStatus acquire(const std::string& root, std::vector<AccountFileKind> kinds,
                                               AccountFilesLock* lock, int timeoutSeconds = 15);
  [[nodiscard]] bool holds(AccountFileKind kind) const noexcept;
  // The system root the lock was taken on (empty when it holds nothing).
  [[nodiscard]] const std::string& root() const noexcept { return root_; }

 private:
  void release() noexcept;
  std::string root_;
  std::vector<std::string> lockFiles_;
  std::vector<AccountFileKind> kinds_;
  bool lckpwdf_ = false;
};

// What a read of an account file found. `present` false for a missing file (not an error: a
// root may lack gshadow). `stamp` identifies the file's version (device, inode, size and
// modification time), for caches.
struct AccountFileRead {
  bool present = false;
  std::string contents;
  std::string stamp;
};
// kDirectoryPermissionDenied when the file exists but cannot be read (shadow, for an
// unprivileged reader), kDirectoryStoreUnreadable for other failures.
[[nodiscard]] DirectoryStatus readAccountFile(const std::string& root, AccountFileKind kind, AccountFileRead* read);
// The stamp alone (empty when missing), for cheap freshness checks.
[[nodiscard]] std::string accountFileStamp(const std::string& root, AccountFileKind kind);

// Replaces an account file under `lock` (which must hold it) by the protocol above: owner and
// mode of the old file, else Debian's (passwd and group 0644 root:root; shadow and gshadow 0640
// root:shadow, root:root when the root has no shadow group). Then, on the root "/", tells the
// name-service caches (nscd -i passwd|group, sss_cache -E) when they are installed; their failure
// never fails the write. kDirectoryInvalidArgument when `lock` does not hold `kind` on `root`;
// kDirectoryPermissionDenied or kDirectoryStoreWriteFailed (old file untouched) otherwise.
[[nodiscard]] DirectoryStatus writeAccountFile(const std::string& root, const AccountFilesLock& lock,
                                               AccountFileKind kind, std::string_view contents);

// Why useradd/groupadd would refuse `name` as an account or group name (nullopt when they
// accept it): the rules of the shadow tools as Debian builds them, checked against
// `useradd --prefix` in the tests.
[[nodiscard]] std::optional<std::string> accountFileNameProblem(std::string_view name);
// Why a text cannot be a field of an account line (':', a line feed or a NUL byte; for GECOS parts
// also ',' and '=' as chfn refuses them), nullopt when it can.
[[nodiscard]] std::optional<std::string> fieldProblem(std::string_view text, bool gecosPart);

}  // namespace ostrel::platform::native
