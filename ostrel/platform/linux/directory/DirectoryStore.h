// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The embedded local directory store of one node: one record file per record under
// <node folder>/<type>/, shadow password files under <node folder>/.shadow/ (mode 0700, files
// 0600), an index of the IDs and names in <node folder>/index, and the node lock
// <node folder>/.lock. Every change runs under the exclusive node lock and replaces files
// atomically; readers by name need no lock, since they see either the old file or the new one.
//
// A change that touches more than one file first leaves an intent in <node folder>/.pending; the
// next process to take the lock finishes or drops it and rebuilds the index, so a process killed
// mid-change neither loses nor duplicates a record.
//
// A writer killed between writing a file's temporary and renaming it leaves the temporary behind;
// the first exclusive lock a store object takes also removes those (in the node folder, the type
// folders and the shadow folder) that no live writer holds (removeAbandonedTemporaries).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"
#include "ostrel/platform/linux/directory/DirectoryRecordReader.h"

namespace ostrel::platform::native {

class AccountRecords;

// A shadow password entry: the yescrypt hash and, for the Windows-compatible scheme, the NT hash.
// Zeroed when it goes.
struct ShadowEntry {
  std::string secureHash;
  std::optional<std::array<std::uint8_t, 16>> ntHash;
  ShadowEntry() = default;
  ShadowEntry(const ShadowEntry&) = delete;
  ShadowEntry& operator=(const ShadowEntry&) = delete;
  ~ShadowEntry();
};

// An flock(2) on the node's lock file, released when the object goes.
class NodeLock {
 public:
  NodeLock() = default;
  NodeLock(NodeLock&&) noexcept = default;
  NodeLock& operator=(NodeLock&&) noexcept = default;
  // Takes the lock, waiting for it. An exclusive lock needs a writable lock file
  // (kDirectoryPermissionDenied otherwise); a shared one is skipped (held() false, status success)
  // when the file cannot be opened at all, so a reader without write access still reads.
  [[nodiscard]] static DirectoryStatus acquire(const std::string& path, bool exclusive, NodeLock* lock);
  [[nodiscard]] bool held() const noexcept { return static_cast<bool>(fd_); }

 private:
  FileDescriptor fd_;
};

// The folder of the default local node's store, as the system names it (systemPath puts it under
// the system root, linuxPath gives the machine's own place for it).
inline constexpr std::string_view kLocalNodeFolder = "/var/db/dslocal/nodes/Default";

class DirectoryStore;

// The store of the default local node of the machine at `root` (a system root, "/" for this
// machine), whose users and groups are that root's account files.
[[nodiscard]] std::unique_ptr<DirectoryStore> localNodeStore(const std::string& root);

class DirectoryStore {
 public:
  // `folder` is the node's folder; `nodeName` the node's name, reported as the node location.
  // With `accountRoot`, the node's users and groups are the account files of that system root
  // (AccountRecords.h) and the store keeps what those files cannot hold; a missing store folder
  // then reads as an empty store and is made by the first change.
  DirectoryStore(std::string folder, std::string nodeName, std::optional<std::string> accountRoot = std::nullopt);
  ~DirectoryStore();
  DirectoryStore(const DirectoryStore&) = delete;
  DirectoryStore& operator=(const DirectoryStore&) = delete;

  [[nodiscard]] const std::string& folder() const noexcept { return folder_; }
  [[nodiscard]] const std::string& nodeName() const noexcept { return nodeName_; }

  // The record file name of a record name: the name without regard to case, with every byte that
  // could change what the path does ("/", a leading ".", "%", controls) percent-encoded, plus
  // ".plist". nullopt for names that cannot be records: empty, NUL, invalid UTF-8, too long.
  [[nodiscard]] static std::optional<std::string> recordFileName(std::string_view recordName);
  // Whether a record may not be given `recordName` because it is filed as a name that searches
  // read as a pattern (isRecordNamePattern) is, in any letter case: a lookup by the pattern's
  // spelling would answer every record rather than it.
  [[nodiscard]] static bool isReservedRecordName(std::string_view recordName);
  // The folder of a record type ("dsRecTypeStandard:Users" is "Users", "dsRecTypeNative:X" is
  // "native.X"); nullopt for types whose name is not [A-Za-z0-9_]+.
  [[nodiscard]] static std::optional<std::string> typeFolder(std::string_view recordType);
  // Whether an attribute type is kept in the ID index.
  [[nodiscard]] static bool isIndexed(std::string_view attributeType) noexcept;

  // kDirectoryNoError when the node folder can be read, kDirectoryStoreUnreadable otherwise.
  [[nodiscard]] DirectoryStatus checkReadable() const;

  // Every operation below works on users and groups of the account files when the store has an
  // account root, on the store's own files otherwise and for every other type.

  // Reads a record by name in one open: kDirectoryRecordNotFound when there is none,
  // kDirectoryStoreUnreadable (and a log line) for an unreadable or corrupt file.
  [[nodiscard]] DirectoryStatus readRecord(std::string_view type, std::string_view name, StoredRecord* record,
                                           std::string* fileName = nullptr);
  // Reads a record by its file name, as readRecord; `*corrupt` (when given) tells a corrupt file
  // from one that cannot be read.
  [[nodiscard]] DirectoryStatus readRecordFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt = nullptr);
  // readRecordFile into `reader`, whose views then show the record: no copy of it is made, and
  // the reader's buffers serve file after file. With `wanted`, only those attribute types need be
  // there (a record of the account files then skips its entry when none of them is kept in it).
  [[nodiscard]] DirectoryStatus readRecordFile(std::string_view type, const std::string& fileName,
                                               RecordFileReader& reader, bool* corrupt = nullptr,
                                               const std::vector<std::string>* wanted = nullptr);
  // The record file names of a type, sorted. A missing folder is kDirectoryStoreUnreadable for
  // users and groups (a machine always has them) and no records for other types.
  [[nodiscard]] DirectoryStatus listRecordFiles(std::string_view type, std::vector<std::string>* fileNames);
  // The record files of a type whose indexed attribute has the value, from the index (rebuilt
  // first when it is missing or stale).
  [[nodiscard]] DirectoryStatus lookupIndexed(std::string_view type, std::string_view attributeType,
                                              std::string_view value, std::vector<std::string>* fileNames);

  // Changes, each under the exclusive node lock.
  // Creates a record holding only its name (and type). kDirectoryInvalidArgument for a name that
  // cannot be a record's (recordFileName, isReservedRecordName).
  [[nodiscard]] DirectoryStatus createRecord(std::string_view type, std::string_view name);
  // Reads the record stored under `fileName`, lets `edit` change it (a status other than success
  // from `edit` cancels the write), and writes it. When the change renames the record (its first
  // RecordName), the file moves and *fileName follows it; when it changes the shadow key
  // (GeneratedUID or name), the shadow file follows. A change that leaves no valid name, or gives
  // the record a reserved one, is refused (kDirectoryInvalidArgument, with a log line).
  using Change = std::function<DirectoryStatus(StoredRecord&)>;
  [[nodiscard]] DirectoryStatus modifyRecord(std::string_view type, std::string* fileName, const Change& edit);
  // Deletes a record and its shadow file.
  [[nodiscard]] DirectoryStatus deleteRecord(std::string_view type, const std::string& fileName);
  // Writes many new records under one lock with one index update (seeding, benchmarks). Fails
  // without writing anything when a name is invalid or taken.
  [[nodiscard]] DirectoryStatus importRecords(const std::vector<StoredRecord>& records);

  // Shadow password files, keyed by the record's GeneratedUID (by its name when it has none).
  // kDirectoryValueNotFound when the record has no shadow file.
  [[nodiscard]] DirectoryStatus readShadow(const StoredRecord& record, ShadowEntry* entry);
  // Replaces the record's shadow file (under the node lock).
  [[nodiscard]] DirectoryStatus writeShadow(std::string_view type, const std::string& fileName,
                                            const ShadowEntry& entry);

  // Within a scope, reads of the account files' records share one check of the files (see
  // AccountRecords::pin): a listing's records come from one snapshot.
  class ReadScope {
   public:
    // `query` names the listing the reads answer (non-zero).
    ReadScope(DirectoryStore& store, std::uint64_t query) noexcept;
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;
    [[nodiscard]] const DirectoryStore* store() const noexcept { return &store_; }

   private:
    DirectoryStore& store_;
  };

  // Rebuilds the index from the record files (under the node lock), finishing a pending change.
  [[nodiscard]] DirectoryStatus rebuildIndex();
  [[nodiscard]] std::string indexPath() const { return folder_ + "/index"; }

 private:
  class Transaction;  // one change under the exclusive lock (DirectoryStore.cpp)
  friend class AccountRecords;

  [[nodiscard]] bool accountBacked(std::string_view type) const;
  // The operations above on the store's own files, whatever the type.
  [[nodiscard]] DirectoryStatus readStoredFile(std::string_view type, const std::string& fileName,
                                               RecordFileReader& reader, bool* corrupt = nullptr) const;
  [[nodiscard]] DirectoryStatus readStoredFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt = nullptr) const;
  [[nodiscard]] DirectoryStatus listStoredFiles(std::string_view type, std::vector<std::string>* fileNames) const;
  // listStoredFiles without the list: `each` is given every record file name, in folder order,
  // until it returns false.
  [[nodiscard]] DirectoryStatus forEachStoredFile(std::string_view type,
                                                  const std::function<bool(std::string_view)>& each) const;
  [[nodiscard]] DirectoryStatus createStored(const std::string& type, std::string_view name);
  [[nodiscard]] DirectoryStatus modifyStored(const std::string& type, std::string* fileName, const Change& edit);
  [[nodiscard]] DirectoryStatus deleteStored(const std::string& type, const std::string& fileName);
  [[nodiscard]] DirectoryStatus importStored(const std::vector<StoredRecord>& records);
  [[nodiscard]] DirectoryStatus readShadowStored(const StoredRecord& record, ShadowEntry* entry) const;
  [[nodiscard]] DirectoryStatus writeShadowStored(const std::string& type, const std::string& fileName,
                                                  const ShadowEntry& entry);
  // Every value of an indexed attribute of a type with its record files, from a current index.
  [[nodiscard]] DirectoryStatus indexedValues(std::string_view type, std::string_view attributeType,
                                              std::unordered_map<std::string, std::vector<std::string>>* values);
  // The index file's stamp as text ("" when there is none).
  [[nodiscard]] std::string indexStampText() const;

  struct TypeIndex {
    std::string stamp;  // the type folder's modification time when the index was written
    // attribute type -> value -> record file names
    std::map<std::string, std::unordered_map<std::string, std::vector<std::string>>, std::less<>> values;
  };
  struct Index {
    std::map<std::string, TypeIndex, std::less<>> types;  // by type folder
  };
  struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    off_t size = -1;
    bool operator==(const FileStamp&) const = default;
  };

  [[nodiscard]] std::string typePath(std::string_view folder) const { return folder_ + "/" + std::string(folder); }
  [[nodiscard]] std::optional<std::string> shadowKey(const StoredRecord& record) const;
  [[nodiscard]] std::string shadowPath(const std::string& key) const { return folder_ + "/.shadow/" + key; }
  [[nodiscard]] std::optional<std::string> folderStamp(std::string_view typeFolderName) const;
  [[nodiscard]] DirectoryStatus lockExclusive(NodeLock* lock);
  void removeAbandonedWrites();
  // Under the exclusive lock: finish a pending change, make the index current for the type.
  [[nodiscard]] DirectoryStatus prepareForChange(std::string_view typeFolderName);
  [[nodiscard]] DirectoryStatus rebuildIndexLocked();
  // Calls `answer` with an index current for the type folder: the loaded one, one refreshed under
  // the lock, or a scan of its own for a reader that may not write the store.
  [[nodiscard]] DirectoryStatus withCurrentIndex(const std::string& folder,
                                                 const std::function<void(const Index&)>& answer);
  [[nodiscard]] bool indexIsCurrent(std::string_view typeFolderName);
  [[nodiscard]] bool loadIndexFile();
  [[nodiscard]] DirectoryStatus scanIntoIndex(Index* index) const;
  [[nodiscard]] DirectoryStatus writeIndex();
  // The index file's text, and its reading (false for anything this version did not write).
  [[nodiscard]] static std::optional<std::string> indexText(const Index& index);
  [[nodiscard]] static bool parseIndexText(std::string_view text, Index* index);
  [[nodiscard]] DirectoryStatus writeRecordFile(const std::string& typeFolderName, const std::string& fileName,
                                                const StoredRecord& record);
  [[nodiscard]] DirectoryStatus writePending(const std::string& intent);
  void clearPending();
  void finishPending();
  void indexRemove(const std::string& typeFolderName, const std::string& fileName, const StoredRecord& record);
  void indexAdd(const std::string& typeFolderName, const std::string& fileName, const StoredRecord& record,
                bool fresh = false);

  std::string folder_;
  std::string nodeName_;
  Index index_;
  bool indexLoaded_ = false;
  FileStamp indexStamp_;
  bool swept_ = false;
  std::unique_ptr<AccountRecords> accounts_;
};

}  // namespace ostrel::platform::native
