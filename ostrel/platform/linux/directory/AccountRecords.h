// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The local node's users and groups: the Linux account files of the system root, each line merged
// with the record store's entry for it (the attributes the files cannot hold).
//
// A user's RecordName, UniqueID, PrimaryGroupID, RealName (the first GECOS field),
// NFSHomeDirectory, UserShell and password live in passwd and shadow; a group's RecordName,
// PrimaryGroupID and GroupMembership (gr_mem) in group, and its GroupMembers (the members' UUIDs)
// are read from gr_mem and written as gr_mem. Everything else is in the store entry, an ordinary
// store record that also keeps the account's name and IDs: it belongs to the line with the same
// name and ID, else the same ID (a rename by usermod -l), else the same name. An entry that no
// line claims is a record still being made (one without its IDs yet, shown from the store alone)
// or the remains of an account deleted by another tool (ignored).
//
// Password reads "*" when the shadow entry is locked ("!", "*" or "!" before a hash) and
// "********" otherwise; a stored authentication authority that does not say ";DisabledUser;"
// reads with it while the entry is locked, and without it once the entry is unlocked. A reader
// that cannot read shadow sees "********" and the stored authority. After every write the entry
// is locked exactly when the record says the account is disabled (isDisabledAccount).
//
// Every change takes the account files' lock (AccountFiles.h) and then the store's node lock, in
// that order.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/platform/linux/directory/AccountFiles.h"
#include "ostrel/platform/linux/directory/DirectoryRecordFile.h"

namespace ostrel::platform::native {

class DirectoryStore;
struct ShadowEntry;

class AccountRecords {
 public:
  using Change = std::function<DirectoryStatus(StoredRecord&)>;

  // `root` is the system root whose etc/ holds the files; `store` keeps the entries.
  AccountRecords(std::string root, DirectoryStore& store);
  ~AccountRecords();

  // Whether records of `type` live in the account files (users and groups).
  [[nodiscard]] static bool backs(std::string_view type) noexcept;

  // The DirectoryStore operations of the same names, for users and groups.
  [[nodiscard]] DirectoryStatus readRecord(std::string_view type, std::string_view name, StoredRecord* record,
                                           std::string* fileName);
  // `*corrupt` (when given) tells a corrupt store entry from one that cannot be read. With
  // `wanted`, only those attribute types need be in `record`: the entry is not read when none of
  // them is kept in it.
  [[nodiscard]] DirectoryStatus readRecordFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt = nullptr,
                                               const std::vector<std::string>* wanted = nullptr);
  [[nodiscard]] DirectoryStatus listRecordFiles(std::string_view type, std::vector<std::string>* fileNames);
  [[nodiscard]] DirectoryStatus lookupIndexed(std::string_view type, std::string_view attributeType,
                                              std::string_view value, std::vector<std::string>* fileNames);
  [[nodiscard]] DirectoryStatus createRecord(std::string_view type, std::string_view name);
  [[nodiscard]] DirectoryStatus modifyRecord(std::string_view type, std::string* fileName, const Change& edit);
  [[nodiscard]] DirectoryStatus deleteRecord(std::string_view type, const std::string& fileName);
  // New users and groups, each with its IDs, under one lock (seeding, benchmarks).
  [[nodiscard]] DirectoryStatus importRecords(const std::vector<StoredRecord>& records);
  [[nodiscard]] DirectoryStatus readShadow(const StoredRecord& record, ShadowEntry* entry);
  [[nodiscard]] DirectoryStatus writeShadow(const std::string& fileName, const ShadowEntry& entry);

  // While pinned for a query (pin and unpin nest), reads share the snapshot of the files the first
  // of them checked for that query, so a listing checks the files once rather than once per record,
  // across all the calls that answer it. `query` is non-zero and names one listing.
  void pin(std::uint64_t query) noexcept {
    ++pins_;
    query_ = query;
  }
  void unpin() noexcept {
    if (--pins_ == 0) query_ = 0;
  }

  // The GeneratedUID a line has before anything is stored: the version 5 UUID of "user:<uid>" or
  // "group:<gid>" in the namespace of the root's machine ID.
  [[nodiscard]] std::string derivedUUID(bool user, std::uint32_t id);

 private:
  struct Snapshot;
  using Changed = std::set<AccountFileKind>;

  // Brings the snapshot up to date with the files (read again when a stamp changed); while
  // pinned, only once.
  [[nodiscard]] DirectoryStatus refresh();
  [[nodiscard]] DirectoryStatus refreshNow();
  [[nodiscard]] DirectoryStatus compose(bool user, std::size_t line, StoredRecord* record,
                                        const std::vector<std::string>* wanted = nullptr, bool* corrupt = nullptr);
  // The entry file of a line. Before the entries are loaded, the entry of the line's own name is
  // read to check it (and given in `*read`, when asked for); the entries are loaded when it is not
  // the line's.
  [[nodiscard]] std::optional<std::string> entryFileOf(bool user, std::size_t line, StoredRecord* read = nullptr);
  // Whether any entry of a type lacks the line of its own name, once per snapshot.
  [[nodiscard]] DirectoryStatus checkStrays(bool user);
  // The entries' file names and index, once per snapshot.
  [[nodiscard]] DirectoryStatus ensureEntries(bool user);
  [[nodiscard]] DirectoryStatus readEntry(bool user, const std::string& file, StoredRecord* entry);
  // The UUID of the account named `name` (stored or derived), and the account of a UUID.
  [[nodiscard]] std::optional<std::string> userUUID(const std::string& name);
  [[nodiscard]] std::string uuidOf(bool user, std::size_t index);
  [[nodiscard]] std::vector<std::size_t> linesOfUUID(bool user, const std::string& uuid);
  [[nodiscard]] std::optional<std::string> userOfUUID(const std::string& uuid);
  // Drops the stamps, so the next refresh reads everything again.
  void forget();
  // Whether `file` is an entry of a record still being made: no line, and not yet the IDs a line
  // needs (UniqueID and PrimaryGroupID, a group's PrimaryGroupID).
  [[nodiscard]] bool isPending(bool user, const std::string& file);
  // Takes the account files' lock and reads them again under it.
  [[nodiscard]] DirectoryStatus lockForChange(AccountFilesLock* lock);
  [[nodiscard]] DirectoryStatus writeChanged(const AccountFilesLock& lock, const Changed& changed);
  [[nodiscard]] DirectoryStatus checkName(bool user, const std::string& name, const std::string& ownFile);
  // Writes a record's fields into the lines (a new line when `index` is empty).
  [[nodiscard]] DirectoryStatus applyUser(std::optional<std::size_t> index, const StoredRecord& before,
                                          const StoredRecord& after, Changed& changed);
  [[nodiscard]] DirectoryStatus applyGroup(std::optional<std::size_t> index, const StoredRecord& before,
                                           const StoredRecord& after, Changed& changed,
                                           std::vector<std::string>* unresolved);
  // What of a record the store keeps: `after` without what the lines hold; `before` is the record
  // as read and `stored` its entry as stored, when there are.
  [[nodiscard]] StoredRecord entryOf(bool user, const StoredRecord* before, const StoredRecord* stored,
                                     const StoredRecord& after, const std::string& oldName,
                                     const std::vector<std::string>& unresolved);
  [[nodiscard]] DirectoryStatus storeEntry(bool user, const std::optional<std::string>& file,
                                           const StoredRecord& entry);

  std::string root_;
  DirectoryStore& store_;
  std::unique_ptr<Snapshot> snapshot_;
  std::optional<std::array<std::uint8_t, 16>> machineNamespace_;
  int pins_ = 0;
  std::uint64_t query_ = 0;         // the query pinned, 0 for none
  std::uint64_t checkedQuery_ = 0;  // the query the files were last checked for
};

}  // namespace ostrel::platform::native
