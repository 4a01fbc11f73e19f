// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/AccountRecords.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <tuple>
#include <unordered_set>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/Sha1.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"
#include "ostrel/platform/linux/directory/ReturnIfError.h"

namespace ostrel::platform::native {

namespace {

constexpr std::string_view kDisabledMarker = ";DisabledUser;";

// A namespace of our own for machines without a machine ID, so derived UUIDs stay stable.
constexpr std::array<std::uint8_t, 16> kNoMachineNamespace = {0x5d, 0x1c, 0x8e, 0x0b, 0x42, 0x7a, 0x4f, 0x36,
                                                              0x9b, 0x21, 0xc4, 0x70, 0x13, 0xe6, 0xa8, 0x5f};

// Value IDs of the values the files hold come from the attribute and the value, so an ID names
// the same value however the lines move. The high bit keeps them apart from the store's own IDs,
// which count up from 1.
AttributeValueID fileValueID(std::string_view type, std::string_view value) {
  std::uint32_t hash = 2166136261u;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  };
  mix(type);
  mix(std::string_view("\0", 1));
  mix(value);
  return hash | 0x80000000u;
}

void setFileValues(StoredRecord& record, std::string_view type, const std::vector<std::string>& values) {
  StoredAttribute& attribute = record.attribute(type);
  attribute.values.clear();
  attribute.values.reserve(values.size());
  std::unordered_set<std::string_view> seen;
  std::unordered_set<AttributeValueID> ids;
  for (const std::string& value : values) {
    // A list that names a value twice holds it once.
    if (!seen.insert(value).second) continue;
    // Two values whose hashes meet: the later one takes the next free ID after it.
    AttributeValueID id = fileValueID(type, value);
    while (!ids.insert(id).second) id = (id + 1) | 0x80000000u;
    attribute.values.push_back(StoredValue{Data(value.begin(), value.end()), id});
  }
}

void setFileValue(StoredRecord& record, std::string_view type, const std::string& value) {
  setFileValues(record, type, {value});
}

std::vector<std::string> textsOf(const StoredRecord& record, std::string_view type) {
  std::vector<std::string> texts;
  if (const StoredAttribute* attribute = record.find(type)) {
    for (const StoredValue& value : attribute->values) texts.emplace_back(textOf(value.bytes));
  }
  return texts;
}

std::optional<std::uint32_t> idOfText(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // (uid_t) -1 means "no change" to chown and setreuid; the shadow tools refuse it.
  if (value >= 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool isLockedHash(std::string_view hash) {
  return hash.starts_with('!') || hash.starts_with('*');
}

std::string lockedHash(const std::string& hash) {
  return isLockedHash(hash) ? hash : "!" + hash;
}

// usermod -U's rule: a lock is lifted only where a hash stays behind.
std::string unlockedHash(const std::string& hash) {
  if (hash.starts_with('!') && hash.size() > 1) return hash.substr(1);
  return hash;
}

// The authority without the disabling marker the lock added: ";DisabledUser;;ShadowHash;" reads
// ";ShadowHash;" again.
std::string withoutDisabledMarker(std::string text) {
  for (std::size_t at = 0; at + kDisabledMarker.size() <= text.size();) {
    if (containsIgnoringCase(std::string_view(text).substr(at, kDisabledMarker.size()), kDisabledMarker)) {
      text.erase(at, kDisabledMarker.size());
    } else {
      ++at;
    }
  }
  return text;
}

std::string daysSinceEpoch() {
  return std::to_string(::time(nullptr) / 86400);
}

std::string firstGecosField(std::string_view gecos) {
  return std::string(gecos.substr(0, gecos.find(',')));
}

std::string withFirstGecosField(std::string_view gecos, std::string_view first) {
  const std::size_t comma = gecos.find(',');
  return std::string(first) + (comma == std::string_view::npos ? std::string() : std::string(gecos.substr(comma)));
}

void replaceName(std::vector<std::string>& names, const std::string& from, const std::string& to) {
  for (std::string& name : names) {
    if (name == from) name = to;
  }
}

bool eraseName(std::vector<std::string>& names, const std::string& name) {
  const auto before = names.size();
  std::erase(names, name);
  return names.size() != before;
}

// The attributes a user's or a group's lines hold; an entry never keeps its own copy of these,
// except the name and ID it is matched by.
// Up to this many members of a group have their UUIDs read from their own entries.
constexpr std::size_t kMembersReadOneByOne = 4;

bool isFileBacked(bool user, std::string_view type) {
  if (type == kDSNAttrRecordName) return true;
  if (user) {
    return type == kDS1AttrUniqueID || type == kDS1AttrPrimaryGroupID || type == kDS1AttrRealName ||
           type == kDS1AttrNFSHomeDirectory || type == kDS1AttrUserShell || type == kDS1AttrPassword;
  }
  return type == kDS1AttrPrimaryGroupID || type == kDSNAttrGroupMembership || type == kDSNAttrGroupMembers;
}

std::string_view idAttribute(bool user) {
  return user ? kDS1AttrUniqueID : kDS1AttrPrimaryGroupID;
}

std::string_view recordTypeOf(bool user) {
  return user ? kDSStdRecordTypeUsers : kDSStdRecordTypeGroups;
}

std::string fileNameOf(std::string_view name) {
  return DirectoryStore::recordFileName(name).value_or(std::string());
}

// Whether a user's file-backed texts can go into passwd; a refusal is logged. A record still being
// made is checked too, so that a value is refused when it is written, not later with the IDs.
// Whether each attribute a field of the lines holds has at most one value: a second one would have
// nowhere to go.
bool singleValued(const StoredRecord& record, std::initializer_list<std::string_view> types) {
  for (const std::string_view type : types) {
    const StoredAttribute* attribute = record.find(type);
    if (attribute && attribute->values.size() > 1) {
      OSTREL_LOG_MESSAGE("refused a second " + std::string(type) + " of " + Value(record.name()).description() +
                         ": the account files hold one");
      return false;
    }
  }
  return true;
}

bool userFieldsFit(const StoredRecord& record) {
  const std::string name = record.name();

  for (const auto& [what, type, gecos] :
       {std::tuple{"RealName", kDS1AttrRealName, true}, std::tuple{"NFSHomeDirectory", kDS1AttrNFSHomeDirectory, false},
        std::tuple{"UserShell", kDS1AttrUserShell, false}}) {
    if (const auto problem = fieldProblem(record.firstText(type).value_or(""), gecos)) {
      OSTREL_LOG_MESSAGE(std::string("refused the ") + what + " of " + Value(name).description() + ": " + *problem);
      return false;
    }
  }
  return true;
}

}  // namespace

// The account files as last read, with what finding a record's line and entry needs.
struct AccountRecords::Snapshot {
  struct Kind {
    AccountFile file;
    std::string stamp;
    bool present = false;
    bool readable = true;
  };
  Kind passwd, shadow, group, gshadow;
  // A passwd line's name and IDs; its other fields are read from the line when asked for (userAt).
  struct UserKey {
    std::string name;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
  };
  std::vector<UserKey> users;
  std::vector<std::size_t> userLines;  // line index in passwd
  // A group line's name and ID; its members are read from the line when asked for (groupAt), since
  // a group may list every account of the machine.
  struct GroupKey {
    std::string name;
    std::uint32_t gid = 0;
  };
  std::vector<GroupKey> groups;
  std::vector<std::size_t> groupLines;
  std::unordered_map<std::string, std::size_t> userByFile, groupByFile;  // record file name -> entry
  std::unordered_map<std::string, std::size_t> shadowByName;             // name -> line index in shadow
  bool shadowIndexed = false;
  int shadowScans = 0;
  std::unordered_map<std::uint32_t, std::size_t> usersWithID, groupsWithID;  // ID -> how many lines
  // The store's entries: files and the index of their IDs, as of the folder stamps.
  struct Entries {
    std::string stamp;
    bool loaded = false;     // files and index read (ensureEntries)
    bool listed = false;     // strays counted (checkStrays)
    std::size_t strays = 0;  // files of no line of their own name (renamed, being made, left over): 0 or 1
    std::unordered_set<std::string> files;
    std::unordered_map<std::string, std::vector<std::string>> byID;
    std::unordered_set<std::string> withID;
    std::unordered_set<std::string> withGroup;                          // users' entries with a PrimaryGroupID
    std::unordered_map<std::string, std::vector<std::string>> byGroup;  // users' PrimaryGroupID
    std::unordered_map<std::string, std::string> uuidOfFile;            // stored GeneratedUID, as stored
    std::unordered_map<std::string, std::vector<std::string>> filesOfUUID;
    std::unordered_set<std::string> aliased;  // entries with more than one RecordName
  };
  Entries userEntries, groupEntries;
  std::unordered_map<std::uint32_t, std::string> derivedUsers, derivedGroups;
  // Derived UUID -> line, made when a UUID is first looked up.
  std::optional<std::unordered_map<std::string, std::size_t>> userOfDerived, groupOfDerived;

  // The entries as loaded so far: call AccountRecords::ensureEntries first where they must be whole.
  [[nodiscard]] Entries& entries(bool user) { return user ? userEntries : groupEntries; }
  [[nodiscard]] const std::unordered_map<std::string, std::size_t>& byFile(bool user) const {
    return user ? userByFile : groupByFile;
  }
  [[nodiscard]] std::uint32_t idOf(bool user, std::size_t index) const {
    return user ? users[index].uid : groups[index].gid;
  }
  [[nodiscard]] const std::string& nameOf(bool user, std::size_t index) const {
    return user ? users[index].name : groups[index].name;
  }
  [[nodiscard]] std::size_t count(bool user) const { return user ? users.size() : groups.size(); }
  // The shadow line of a name. The first few are found by a scan; after them the lines are indexed
  // once, for the many a listing asks for.
  [[nodiscard]] std::optional<std::size_t> shadowLineOf(const std::string& name) {
    if (!shadow.readable) return std::nullopt;
    if (!shadowIndexed && ++shadowScans <= 4) return shadow.file.find(name);
    if (!shadowIndexed) {
      shadowByName.reserve(shadow.file.lines().size());
      for (std::size_t i = 0; i < shadow.file.lines().size(); ++i) {
        // The first entry of a name is the one the C library finds.
        const std::string_view entry = entryName(AccountFileKind::Shadow, shadow.file.lines()[i]);
        if (!entry.empty()) shadowByName.emplace(std::string(entry), i);
      }
      shadowIndexed = true;
    }
    const auto found = shadowByName.find(name);
    return found == shadowByName.end() ? std::nullopt : std::optional<std::size_t>(found->second);
  }

  [[nodiscard]] PasswdEntry userAt(std::size_t index) const {
    return parsePasswdLine(passwd.file.lines()[userLines[index]]).value_or(PasswdEntry{});
  }
  // The account named `name` exactly, or nullopt.
  [[nodiscard]] std::optional<std::size_t> userNamed(const std::string& name) const {
    const auto found = userByFile.find(fileNameOf(name));
    if (found == userByFile.end() || users[found->second].name != name) return std::nullopt;
    return found->second;
  }

  [[nodiscard]] GroupEntry groupAt(std::size_t index) const {
    return parseGroupLine(group.file.lines()[groupLines[index]]).value_or(GroupEntry{});
  }

  void indexLines() {
    users.clear(), userLines.clear(), userByFile.clear(), usersWithID.clear();
    groups.clear(), groupLines.clear(), groupByFile.clear(), groupsWithID.clear();
    users.reserve(passwd.file.lines().size());
    userLines.reserve(passwd.file.lines().size());
    userByFile.reserve(passwd.file.lines().size());
    for (std::size_t i = 0; i < passwd.file.lines().size(); ++i) {
      const std::string_view line = passwd.file.lines()[i];
      const std::string_view name = entryName(AccountFileKind::Passwd, line);
      if (name.empty()) continue;
      // An entry line: name, password, decimal uid and gid, and the rest.
      const std::size_t uidStart = line.find(':', name.size() + 1) + 1;
      const std::size_t gidStart = line.find(':', uidStart) + 1;
      const auto decimal = [&line](std::size_t at) {
        std::uint32_t value = 0;
        for (; at < line.size() && line[at] != ':'; ++at)
          value = value * 10 + static_cast<std::uint32_t>(line[at] - '0');
        return value;
      };
      const std::string file = fileNameOf(name);
      // Names that cannot be records, or a second spelling of one, are left to the other tools.
      if (file.empty() || userByFile.contains(file)) continue;
      userByFile.emplace(file, users.size());
      const std::uint32_t uid = decimal(uidStart);
      ++usersWithID[uid];
      userLines.push_back(i);
      users.push_back(UserKey{std::string(name), uid, decimal(gidStart)});
    }
    shadowByName.clear();
    shadowIndexed = false;
    shadowScans = 0;
    for (std::size_t i = 0; i < group.file.lines().size(); ++i) {
      const std::string_view line = group.file.lines()[i];
      const std::string_view name = entryName(AccountFileKind::Group, line);
      if (name.empty()) continue;
      // An entry line: name, password, decimal gid, members.
      const std::size_t idStart = line.find(':', name.size() + 1) + 1;
      const std::size_t idEnd = line.find(':', idStart);
      const std::string_view idText = line.substr(idStart, idEnd - idStart);
      std::uint32_t gid = 0;
      for (const char c : idText) gid = gid * 10 + static_cast<std::uint32_t>(c - '0');
      const std::string file = fileNameOf(name);
      if (file.empty() || groupByFile.contains(file)) continue;
      groupByFile.emplace(file, groups.size());
      ++groupsWithID[gid];
      groupLines.push_back(i);
      groups.push_back(GroupKey{std::string(name), gid});
    }
  }
};

AccountRecords::AccountRecords(std::string root, DirectoryStore& store)
    : root_(std::move(root)), store_(store), snapshot_(std::make_unique<Snapshot>()) {}

AccountRecords::~AccountRecords() = default;

bool AccountRecords::backs(std::string_view type) noexcept {
  return type == kDSStdRecordTypeUsers || type == kDSStdRecordTypeGroups;
}

std::string AccountRecords::derivedUUID(bool user, std::uint32_t id) {
  auto& cache = user ? snapshot_->derivedUsers : snapshot_->derivedGroups;
  if (const auto found = cache.find(id); found != cache.end()) return found->second;
  if (!machineNamespace_) {
    machineNamespace_ = kNoMachineNamespace;
    std::ifstream in(root_ + "/etc/machine-id");
    std::string text;
    if (in && std::getline(in, text) && text.size() >= 32) {
      std::array<std::uint8_t, 16> space{};
      bool valid = true;
      for (std::size_t i = 0; i < 16 && valid; ++i) {
        unsigned byte = 0;
        valid = std::sscanf(text.c_str() + 2 * i, "%2x", &byte) == 1 &&
                std::isxdigit(static_cast<unsigned char>(text[2 * i])) &&
                std::isxdigit(static_cast<unsigned char>(text[2 * i + 1]));
        space[i] = static_cast<std::uint8_t>(byte);
      }
      if (valid) machineNamespace_ = space;
    }
  }
  std::string uuid = nameBasedUUID(*machineNamespace_, (user ? "user:" : "group:") + std::to_string(id));
  cache.emplace(id, uuid);
  return uuid;
}

DirectoryStatus AccountRecords::refresh() {
  if (pins_ > 0 && query_ != 0 && checkedQuery_ == query_) return kDirectoryNoError;
  OSTREL_RETURN_IF_ERROR(refreshNow());
  checkedQuery_ = pins_ > 0 ? query_ : 0;
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::refreshNow() {
  Snapshot& s = *snapshot_;
  bool linesChanged = false;
  const auto load = [&](Snapshot::Kind& kind, AccountFileKind which) -> DirectoryStatus {
    const std::string stamp = accountFileStamp(root_, which);
    if (!stamp.empty() && stamp == kind.stamp) return kDirectoryNoError;
    AccountFileRead read;
    const DirectoryStatus status = readAccountFile(root_, which, &read);
    linesChanged = true;
    kind.stamp = stamp;
    kind.present = read.present;
    kind.readable = status == kDirectoryNoError;
    kind.file = AccountFile(which, read.contents);
    explicit_bzero(read.contents.data(), read.contents.size());
    if (status == kDirectoryPermissionDenied &&
        (which == AccountFileKind::Shadow || which == AccountFileKind::Gshadow)) {
      return kDirectoryNoError;  // read without the hashes
    }
    if (status == kDirectoryNoError && !read.present && which == AccountFileKind::Passwd) {
      return kDirectoryStoreUnreadable;  // a machine always has a passwd file
    }
    return status;
  };
  OSTREL_RETURN_IF_ERROR(load(s.passwd, AccountFileKind::Passwd));
  OSTREL_RETURN_IF_ERROR(load(s.shadow, AccountFileKind::Shadow));
  OSTREL_RETURN_IF_ERROR(load(s.group, AccountFileKind::Group));
  OSTREL_RETURN_IF_ERROR(load(s.gshadow, AccountFileKind::Gshadow));
  if (linesChanged) {
    s.indexLines();
    s.userOfDerived.reset();
    s.groupOfDerived.reset();
  }
  for (const bool user : {true, false}) {
    Snapshot::Entries& entries = s.entries(user);
    const std::string folder = *DirectoryStore::typeFolder(recordTypeOf(user));
    const std::string stamp = store_.folderStamp(folder).value_or("none") + "/" + store_.indexStampText();
    if (stamp == entries.stamp) continue;
    entries = Snapshot::Entries();
    entries.stamp = stamp;
    // A listing reads many records: their entries are known from one listing of the folder and the
    // index. One record alone needs neither (see entryFileOf).
    if (pins_ > 0) OSTREL_RETURN_IF_ERROR(ensureEntries(user));
  }
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::checkStrays(bool user) {
  Snapshot::Entries& entries = snapshot_->entries(user);
  if (entries.listed) return kDirectoryNoError;
  // One pass over the folder that stops at the first stray, and keeps no names.
  const auto& byFile = snapshot_->byFile(user);
  entries.strays = 0;
  OSTREL_RETURN_IF_ERROR(store_.forEachStoredFile(recordTypeOf(user), [&](std::string_view file) {
    if (byFile.contains(std::string(file))) return true;
    ++entries.strays;
    return false;
  }));
  entries.listed = true;
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::ensureEntries(bool user) {
  Snapshot::Entries& entries = snapshot_->entries(user);
  if (entries.loaded) return kDirectoryNoError;
  std::vector<std::string> files;
  OSTREL_RETURN_IF_ERROR(store_.listStoredFiles(recordTypeOf(user), &files));
  entries.files.insert(files.begin(), files.end());
  if (!entries.files.empty()) {
    OSTREL_RETURN_IF_ERROR(store_.indexedValues(recordTypeOf(user), idAttribute(user), &entries.byID));
    for (const auto& [id, list] : entries.byID) entries.withID.insert(list.begin(), list.end());
    std::unordered_map<std::string, std::vector<std::string>> names;
    OSTREL_RETURN_IF_ERROR(store_.indexedValues(recordTypeOf(user), kDSNAttrRecordName, &names));
    std::unordered_map<std::string, int> nameCount;
    for (const auto& [name, list] : names) {
      for (const std::string& file : list) {
        if (++nameCount[file] == 2) entries.aliased.insert(file);
      }
    }
    if (user) {
      OSTREL_RETURN_IF_ERROR(store_.indexedValues(recordTypeOf(user), kDS1AttrPrimaryGroupID, &entries.byGroup));
      for (const auto& [id, list] : entries.byGroup) entries.withGroup.insert(list.begin(), list.end());
    }
    std::unordered_map<std::string, std::vector<std::string>> uuids;
    OSTREL_RETURN_IF_ERROR(store_.indexedValues(recordTypeOf(user), kDS1AttrGeneratedUID, &uuids));
    for (const auto& [uuid, list] : uuids) {
      for (const std::string& file : list) {
        entries.uuidOfFile.emplace(file, uuid);
        entries.filesOfUUID[asciiUpperCase(uuid)].push_back(file);
      }
    }
  }
  entries.loaded = true;
  return kDirectoryNoError;
}

std::optional<std::string> AccountRecords::entryFileOf(bool user, std::size_t index, StoredRecord* read) {
  Snapshot& s = *snapshot_;
  const std::string own = fileNameOf(s.nameOf(user, index));
  const std::uint32_t id = s.idOf(user, index);
  if (!s.entries(user).loaded) {
    // One record alone: the entry of its own name, when it has the line's ID (or none yet), is
    // its entry, read once. Anything else needs the index.
    StoredRecord entry;
    const DirectoryStatus status = readEntry(user, own, &entry);
    if (status == kDirectoryNoError) {
      const auto stored = entry.firstText(idAttribute(user));
      if (!stored || stored == std::to_string(id)) {
        if (read) *read = std::move(entry);
        return own;
      }
    } else if (status == kDirectoryRecordNotFound && checkStrays(user) == kDirectoryNoError &&
               s.entries(user).strays == 0) {
      // Every entry has the line of its own name: none can be this line's under another.
      return std::nullopt;
    }
    if (ensureEntries(user) != kDirectoryNoError) return std::nullopt;
  }
  Snapshot::Entries& entries = s.entries(user);
  if (entries.files.empty()) return std::nullopt;
  const auto byID = entries.byID.find(std::to_string(id));
  if (byID != entries.byID.end()) {
    const std::vector<std::string>& files = byID->second;
    if (std::find(files.begin(), files.end(), own) != files.end()) return own;
    // Renamed by another tool: the entry of the same ID whose name no line of that ID bears. Only
    // when one line has the ID, so two accounts never share an entry.
    const auto& withID = user ? s.usersWithID : s.groupsWithID;
    if (withID.at(id) == 1) {
      for (const std::string& file : files) {
        const auto line = s.byFile(user).find(file);
        if (line == s.byFile(user).end() || s.idOf(user, line->second) != id) return file;
      }
    }
  }
  if (entries.files.contains(own)) return own;
  return std::nullopt;
}

DirectoryStatus AccountRecords::readEntry(bool user, const std::string& file, StoredRecord* entry) {
  return store_.readStoredFile(recordTypeOf(user), file, entry);
}

DirectoryStatus AccountRecords::compose(bool user, std::size_t index, StoredRecord* record,
                                        const std::vector<std::string>* wanted, bool* corrupt) {
  Snapshot& s = *snapshot_;
  StoredRecord composed;
  std::optional<StoredRecord> alreadyRead;
  const bool indexed = s.entries(user).loaded;
  StoredRecord fastRead;
  const auto file = entryFileOf(user, index, indexed ? nullptr : &fastRead);
  if (!indexed && file && !s.entries(user).loaded) alreadyRead = std::move(fastRead);
  // What the lines hold, the stored UUID (from the index) and the names (aliases, from the index)
  // need no entry.
  const auto needsEntry = [&] {
    if (!wanted || alreadyRead) return true;
    for (const std::string& type : *wanted) {
      if (type == kDSNAttrRecordName) {
        if (s.entries(user).aliased.contains(*file)) return true;
        continue;
      }
      if (type == kDS1AttrGeneratedUID || type == kDSNAttrMetaNodeLocation) continue;
      if (!user && type == kDSNAttrGroupMembers) return true;  // UUIDs of no account here
      if (!isFileBacked(user, type)) return true;
    }
    return false;
  };
  if (file && !needsEntry()) {
    if (const auto stored = s.entries(user).uuidOfFile.find(*file); stored != s.entries(user).uuidOfFile.end()) {
      composed.addValue(composed.attribute(kDS1AttrGeneratedUID), dataFromText(stored->second));
    }
  } else if (file) {
    if (alreadyRead) {
      composed = std::move(*alreadyRead);
    } else {
      const DirectoryStatus status = store_.readStoredFile(recordTypeOf(user), *file, &composed, corrupt);
      if (status != kDirectoryNoError && status != kDirectoryRecordNotFound) return status;
    }
    std::erase_if(composed.attributes, [user](const StoredAttribute& attribute) {
      return isFileBacked(user, attribute.type) && attribute.type != kDSNAttrRecordName &&
             !(!user && attribute.type == kDSNAttrGroupMembers);
    });
  }
  composed.recordType = std::string(recordTypeOf(user));
  // The line's name first; further names (aliases) are the entry's.
  std::vector<std::string> names{s.nameOf(user, index)};
  const std::vector<std::string> stored = textsOf(composed, kDSNAttrRecordName);
  if (stored.size() > 1) names.insert(names.end(), stored.begin() + 1, stored.end());
  setFileValues(composed, kDSNAttrRecordName, names);
  if (!composed.find(kDS1AttrGeneratedUID)) {
    composed.addValue(composed.attribute(kDS1AttrGeneratedUID), dataFromText(derivedUUID(user, s.idOf(user, index))));
  }
  if (user) {
    const PasswdEntry line = s.userAt(index);
    setFileValue(composed, kDS1AttrUniqueID, std::to_string(line.uid));
    setFileValue(composed, kDS1AttrPrimaryGroupID, std::to_string(line.gid));
    if (const std::string realName = firstGecosField(line.gecos); !realName.empty()) {
      setFileValue(composed, kDS1AttrRealName, realName);
    }
    // An empty field is no value, as with the shell and the real name: a record whose line was
    // written when its IDs came then takes its home folder as its first value.
    if (!line.home.empty()) setFileValue(composed, kDS1AttrNFSHomeDirectory, line.home);
    if (!line.shell.empty()) setFileValue(composed, kDS1AttrUserShell, line.shell);
    // Without shadow (an unprivileged reader) the account reads as having a password.
    std::optional<bool> locked;
    if (const auto shadowLine = s.shadowLineOf(line.name)) {
      if (const auto parsed = parseShadowLine(s.shadow.file.lines()[*shadowLine])) locked = isLockedHash(parsed->hash);
    } else if (s.shadow.readable && line.password != "x") {
      locked = isLockedHash(line.password);
    }
    setFileValue(composed, kDS1AttrPassword, locked.value_or(false) ? "*" : "********");
    if (StoredAttribute* authority = composed.find(kDSNAttrAuthenticationAuthority);
        locked && authority && !authority->values.empty()) {
      Data& first = authority->values.front().bytes;
      const std::string text(textOf(first));
      const bool says = containsIgnoringCase(text, kDisabledMarker);
      if (*locked && !says && text != ";basic;") {
        first = dataFromText(std::string(kDisabledMarker) + text);
      } else if (!*locked && says) {
        first = dataFromText(withoutDisabledMarker(text));
      }
    }
  } else {
    const GroupEntry line = s.groupAt(index);
    setFileValue(composed, kDS1AttrPrimaryGroupID, std::to_string(line.gid));
    setFileValues(composed, kDSNAttrGroupMembership, line.members);
    // The members' UUIDs follow gr_mem; UUIDs of no account here (remote users) are the entry's.
    // Those of many members come from the entries' index, read once, rather than from an entry
    // file each: a group such as "users" lists every account.
    if (line.members.size() > kMembersReadOneByOne) (void)ensureEntries(true);
    std::vector<std::string> uuids;
    for (const std::string& member : line.members) {
      if (const auto uuid = userUUID(member)) uuids.push_back(*uuid);
    }
    for (const std::string& extra : textsOf(composed, kDSNAttrGroupMembers)) {
      if (!userOfUUID(extra)) uuids.push_back(extra);
    }
    setFileValues(composed, kDSNAttrGroupMembers, uuids);
  }
  *record = std::move(composed);
  return kDirectoryNoError;
}

std::string AccountRecords::uuidOf(bool user, std::size_t index) {
  StoredRecord read;
  if (const auto file = entryFileOf(user, index, &read)) {
    if (!snapshot_->entries(user).loaded) {
      if (auto uuid = read.firstText(kDS1AttrGeneratedUID)) return std::move(*uuid);
    } else {
      const auto& stored = snapshot_->entries(user).uuidOfFile;
      if (const auto found = stored.find(*file); found != stored.end()) return found->second;
    }
  }
  return derivedUUID(user, snapshot_->idOf(user, index));
}

std::optional<std::string> AccountRecords::userUUID(const std::string& name) {
  const auto line = snapshot_->userNamed(name);
  if (!line) return std::nullopt;
  return uuidOf(true, *line);
}

std::vector<std::size_t> AccountRecords::linesOfUUID(bool user, const std::string& uuid) {
  Snapshot& s = *snapshot_;
  if (ensureEntries(user) != kDirectoryNoError) return {};
  const std::string wanted = asciiUpperCase(uuid);
  std::vector<std::size_t> lines;
  const auto add = [&](std::size_t index) {
    if (std::find(lines.begin(), lines.end(), index) == lines.end() && asciiUpperCase(uuidOf(user, index)) == wanted) {
      lines.push_back(index);
    }
  };
  const auto& stored = s.entries(user).filesOfUUID;
  if (const auto files = stored.find(wanted); files != stored.end()) {
    for (const std::string& file : files->second) {
      // The line that claims the entry: its own name's, or one renamed away from it.
      const auto line = s.byFile(user).find(file);
      if (line != s.byFile(user).end() && entryFileOf(user, line->second) == file) {
        add(line->second);
        continue;
      }
      for (std::size_t i = 0; i < s.count(user); ++i) {
        if (entryFileOf(user, i) == file) add(i);
      }
    }
  }
  auto& derived = user ? s.userOfDerived : s.groupOfDerived;
  if (!derived) {
    derived.emplace();
    for (std::size_t i = 0; i < s.count(user); ++i) derived->emplace(derivedUUID(user, s.idOf(user, i)), i);
  }
  if (const auto found = derived->find(wanted); found != derived->end()) add(found->second);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::optional<std::string> AccountRecords::userOfUUID(const std::string& uuid) {
  const auto lines = linesOfUUID(true, uuid);
  if (lines.empty()) return std::nullopt;
  return snapshot_->users[lines.front()].name;
}

void AccountRecords::forget() {
  Snapshot& s = *snapshot_;
  checkedQuery_ = 0;
  for (Snapshot::Kind* kind : {&s.passwd, &s.shadow, &s.group, &s.gshadow}) kind->stamp.clear();
  s.userEntries.stamp.clear();
  s.groupEntries.stamp.clear();
}

bool AccountRecords::isPending(bool user, const std::string& file) {
  if (ensureEntries(user) != kDirectoryNoError) return false;
  const Snapshot& s = *snapshot_;
  const Snapshot::Entries& entries = user ? s.userEntries : s.groupEntries;
  const bool complete = entries.withID.contains(file) && (!user || entries.withGroup.contains(file));
  return entries.files.contains(file) && !complete && !s.byFile(user).contains(file);
}

DirectoryStatus AccountRecords::readRecord(std::string_view type, std::string_view name, StoredRecord* record,
                                           std::string* fileName) {
  const auto file = DirectoryStore::recordFileName(name);
  if (!file) return kDirectoryInvalidArgument;
  if (fileName) *fileName = *file;
  return readRecordFile(type, *file, record);
}

DirectoryStatus AccountRecords::readRecordFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt, const std::vector<std::string>* wanted) {
  const bool user = type == kDSStdRecordTypeUsers;
  if (corrupt) *corrupt = false;
  OSTREL_RETURN_IF_ERROR(refresh());
  const auto& byFile = snapshot_->byFile(user);
  if (const auto line = byFile.find(fileName); line != byFile.end()) {
    if (!record) return kDirectoryNoError;
    return compose(user, line->second, record, wanted, corrupt);
  }
  // Read even when only asked whether it is there, so a corrupt entry is reported as the store
  // reports its own.
  if (isPending(user, fileName)) return store_.readStoredFile(type, fileName, record, corrupt);
  return kDirectoryRecordNotFound;
}

DirectoryStatus AccountRecords::listRecordFiles(std::string_view type, std::vector<std::string>* fileNames) {
  const bool user = type == kDSStdRecordTypeUsers;
  OSTREL_RETURN_IF_ERROR(refresh());
  OSTREL_RETURN_IF_ERROR(ensureEntries(user));
  fileNames->clear();
  const Snapshot& s = *snapshot_;
  for (const auto& [file, index] : s.byFile(user)) fileNames->push_back(file);
  for (const std::string& file : (user ? s.userEntries : s.groupEntries).files) {
    if (isPending(user, file)) fileNames->push_back(file);
  }
  std::sort(fileNames->begin(), fileNames->end());
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::lookupIndexed(std::string_view type, std::string_view attributeType,
                                              std::string_view value, std::vector<std::string>* fileNames) {
  const bool user = type == kDSStdRecordTypeUsers;
  OSTREL_RETURN_IF_ERROR(refresh());
  OSTREL_RETURN_IF_ERROR(ensureEntries(user));
  fileNames->clear();
  const Snapshot& s = *snapshot_;
  const Snapshot::Entries& entries = user ? s.userEntries : s.groupEntries;
  if (attributeType == kDS1AttrGeneratedUID) {
    for (const std::size_t line : linesOfUUID(user, std::string(value)))
      fileNames->push_back(fileNameOf(s.nameOf(user, line)));
    const std::string wanted = asciiUpperCase(std::string(value));
    for (const auto& [file, uuid] : entries.uuidOfFile) {
      if (asciiUpperCase(uuid) == wanted && isPending(user, file)) fileNames->push_back(file);
    }
    std::sort(fileNames->begin(), fileNames->end());
    return kDirectoryNoError;
  }
  // Records still being made are found by what they have so far.
  const auto& pendingIndex = attributeType == idAttribute(user) ? entries.byID : entries.byGroup;
  if (attributeType == idAttribute(user) || user) {
    if (const auto found = pendingIndex.find(std::string(value)); found != pendingIndex.end()) {
      for (const std::string& file : found->second) {
        if (isPending(user, file)) fileNames->push_back(file);
      }
    }
  }
  const auto id = idOfText(value);
  if (!id) return kDirectoryNoError;
  const bool byGroup = attributeType == kDS1AttrPrimaryGroupID;
  for (std::size_t i = 0; i < s.count(user); ++i) {
    const std::uint32_t candidate = user ? (byGroup ? s.users[i].gid : s.users[i].uid) : s.groups[i].gid;
    if (candidate == *id) fileNames->push_back(fileNameOf(s.nameOf(user, i)));
  }
  std::sort(fileNames->begin(), fileNames->end());
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::lockForChange(AccountFilesLock* lock) {
  OSTREL_RETURN_IF_ERROR(AccountFilesLock::acquire(
      root_, {AccountFileKind::Passwd, AccountFileKind::Shadow, AccountFileKind::Group, AccountFileKind::Gshadow},
      lock));
  // Under the lock the files are read again, whatever their stamps say, and the entries whole.
  forget();
  OSTREL_RETURN_IF_ERROR(refresh());
  OSTREL_RETURN_IF_ERROR(ensureEntries(true));
  return ensureEntries(false);
}

DirectoryStatus AccountRecords::writeChanged(const AccountFilesLock& lock, const Changed& changed) {
  Snapshot& s = *snapshot_;
  const std::pair<AccountFileKind, Snapshot::Kind*> kinds[] = {{AccountFileKind::Passwd, &s.passwd},
                                                               {AccountFileKind::Shadow, &s.shadow},
                                                               {AccountFileKind::Group, &s.group},
                                                               {AccountFileKind::Gshadow, &s.gshadow}};
  DirectoryStatus result = kDirectoryNoError;
  for (const auto& [kind, file] : kinds) {
    if (!changed.contains(kind)) continue;
    std::string text = file->file.text();
    const DirectoryStatus status = writeAccountFile(root_, lock, kind, text);
    explicit_bzero(text.data(), text.size());
    if (status != kDirectoryNoError) {
      result = status;
      break;
    }
  }
  forget();
  return result;
}

DirectoryStatus AccountRecords::checkName(bool user, const std::string& name, const std::string& ownFile) {
  if (const auto problem = accountFileNameProblem(name)) {
    OSTREL_LOG_MESSAGE(std::string("refused the ") + (user ? "user" : "group") + " name " + Value(name).description() +
                       ": " + *problem);
    return kDirectoryInvalidArgument;
  }
  const std::string file = fileNameOf(name);
  if (file.empty()) return kDirectoryInvalidArgument;
  // A record still being made holds its name as much as a line does.
  if (file != ownFile && (snapshot_->byFile(user).contains(file) || isPending(user, file))) {
    return kDirectoryRecordAlreadyExists;
  }
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::applyUser(std::optional<std::size_t> index, const StoredRecord& before,
                                          const StoredRecord& after, Changed& changed) {
  if (!singleValued(after, {kDS1AttrUniqueID, kDS1AttrPrimaryGroupID, kDS1AttrRealName, kDS1AttrNFSHomeDirectory,
                            kDS1AttrUserShell})) {
    return kDirectoryInvalidArgument;
  }
  Snapshot& s = *snapshot_;
  const std::string name = after.name();
  const std::string oldName = index ? s.users[*index].name : std::string();
  if (name != oldName) OSTREL_RETURN_IF_ERROR(checkName(true, name, fileNameOf(index ? oldName : before.name())));
  const auto uid = idOfText(after.firstText(kDS1AttrUniqueID).value_or(""));
  const auto gid = idOfText(after.firstText(kDS1AttrPrimaryGroupID).value_or(""));
  if (!uid || !gid) {
    OSTREL_LOG_MESSAGE("refused user " + Value(name).description() +
                       ": UniqueID and PrimaryGroupID must be decimal numbers below 4294967295");
    return kDirectoryInvalidArgument;
  }
  if (!userFieldsFit(after)) return kDirectoryInvalidArgument;
  const std::string realName = after.firstText(kDS1AttrRealName).value_or("");
  const std::string home = after.firstText(kDS1AttrNFSHomeDirectory).value_or("");
  const std::string shell = after.firstText(kDS1AttrUserShell).value_or("");
  PasswdEntry line = index ? s.userAt(*index) : PasswdEntry{name, "x", 0, 0, {}, {}, {}};
  line.name = name;
  line.uid = *uid;
  line.gid = *gid;
  line.gecos = withFirstGecosField(line.gecos, realName);
  line.home = home;
  line.shell = shell;
  if (index) {
    s.passwd.file.replace(s.userLines[*index], formatLine(line));
  } else {
    s.passwd.file.append(formatLine(line));
  }
  changed.insert(AccountFileKind::Passwd);
  // The shadow entry follows the name; a write of the login state (the password field or the
  // authentication authority) locks it exactly when the account is then disabled.
  const bool loginStateWritten =
      !index || textsOf(before, kDS1AttrPassword) != textsOf(after, kDS1AttrPassword) ||
      textsOf(before, kDSNAttrAuthenticationAuthority) != textsOf(after, kDSNAttrAuthenticationAuthority);
  if (s.shadow.present || !index) {
    const bool disabled = isDisabledAccount(after);
    const auto at = index ? s.shadow.file.find(oldName) : std::nullopt;
    ShadowLine shadow;
    if (at) {
      if (auto parsed = parseShadowLine(s.shadow.file.lines()[*at])) shadow = std::move(*parsed);
    } else {
      shadow.hash = "!";
      shadow.rest = {daysSinceEpoch(), "0", "99999", "7", "", "", ""};
    }
    shadow.name = name;
    if (loginStateWritten) shadow.hash = disabled ? lockedHash(shadow.hash) : unlockedHash(shadow.hash);
    if (at) {
      s.shadow.file.replace(*at, formatLine(shadow));
    } else {
      s.shadow.file.append(formatLine(shadow));
    }
    changed.insert(AccountFileKind::Shadow);
  }
  if (index && name != oldName) {
    // As usermod -l: every group list that names the account follows it.
    for (std::size_t i = 0; i < s.groups.size(); ++i) {
      GroupEntry group = s.groupAt(i);
      if (std::find(group.members.begin(), group.members.end(), oldName) == group.members.end()) continue;
      replaceName(group.members, oldName, name);
      s.group.file.replace(s.groupLines[i], formatLine(group));
      changed.insert(AccountFileKind::Group);
    }
    for (std::size_t i = 0; i < s.gshadow.file.lines().size(); ++i) {
      auto entry = parseGshadowLine(s.gshadow.file.lines()[i]);
      if (!entry) continue;
      const bool named =
          std::find(entry->members.begin(), entry->members.end(), oldName) != entry->members.end() ||
          std::find(entry->administrators.begin(), entry->administrators.end(), oldName) != entry->administrators.end();
      if (!named) continue;
      replaceName(entry->members, oldName, name);
      replaceName(entry->administrators, oldName, name);
      s.gshadow.file.replace(i, formatLine(*entry));
      changed.insert(AccountFileKind::Gshadow);
    }
  }
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::applyGroup(std::optional<std::size_t> index, const StoredRecord& before,
                                           const StoredRecord& after, Changed& changed,
                                           std::vector<std::string>* unresolved) {
  Snapshot& s = *snapshot_;
  const std::string name = after.name();
  const std::string oldName = index ? s.groups[*index].name : std::string();
  if (name != oldName) OSTREL_RETURN_IF_ERROR(checkName(false, name, fileNameOf(index ? oldName : before.name())));
  if (!singleValued(after, {kDS1AttrPrimaryGroupID})) return kDirectoryInvalidArgument;
  const auto gid = idOfText(after.firstText(kDS1AttrPrimaryGroupID).value_or(""));
  if (!gid) {
    OSTREL_LOG_MESSAGE("refused group " + Value(name).description() +
                       ": PrimaryGroupID must be a decimal number below 4294967295");
    return kDirectoryInvalidArgument;
  }
  std::vector<std::string> members = textsOf(after, kDSNAttrGroupMembership);
  // UUIDs added or removed stand for their accounts' names; UUIDs of no account here stay in the
  // entry. Sets, since a group may have as many members as the machine has accounts.
  const std::vector<std::string> uuidsBefore = textsOf(before, kDSNAttrGroupMembers);
  const std::vector<std::string> uuidsAfter = textsOf(after, kDSNAttrGroupMembers);
  const std::unordered_set<std::string> hadUUID(uuidsBefore.begin(), uuidsBefore.end());
  const std::unordered_set<std::string> hasUUID(uuidsAfter.begin(), uuidsAfter.end());
  std::unordered_set<std::string> named(members.begin(), members.end());
  for (const std::string& uuid : uuidsAfter) {
    const auto account = userOfUUID(uuid);
    if (!account) {
      unresolved->push_back(uuid);
    } else if (!hadUUID.contains(uuid) && named.insert(*account).second) {
      members.push_back(*account);
    }
  }
  std::unordered_set<std::string> leaving;
  for (const std::string& uuid : uuidsBefore) {
    if (hasUUID.contains(uuid)) continue;
    if (const auto account = userOfUUID(uuid)) leaving.insert(*account);
  }
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& member : members) {
    if (const auto problem = fieldProblem(member, true)) {
      OSTREL_LOG_MESSAGE("refused the member " + Value(member).description() + " of " + Value(name).description() +
                         ": " + *problem);
      return kDirectoryInvalidArgument;
    }
    if (!member.empty() && !leaving.contains(member) && seen.insert(member).second) unique.push_back(member);
  }
  GroupEntry line = index ? s.groupAt(*index) : GroupEntry{name, "x", 0, {}};
  line.name = name;
  line.gid = *gid;
  line.members = unique;
  if (index) {
    s.group.file.replace(s.groupLines[*index], formatLine(line));
  } else {
    s.group.file.append(formatLine(line));
  }
  changed.insert(AccountFileKind::Group);
  if (s.gshadow.present || !index) {
    const auto at = index ? s.gshadow.file.find(oldName) : std::nullopt;
    GshadowEntry shadow;
    if (at) {
      if (auto parsed = parseGshadowLine(s.gshadow.file.lines()[*at])) shadow = std::move(*parsed);
    } else {
      shadow.password = "!";
    }
    shadow.name = name;
    shadow.members = unique;
    if (at) {
      s.gshadow.file.replace(*at, formatLine(shadow));
    } else {
      s.gshadow.file.append(formatLine(shadow));
    }
    changed.insert(AccountFileKind::Gshadow);
  }
  return kDirectoryNoError;
}

StoredRecord AccountRecords::entryOf(bool user, const StoredRecord* before, const StoredRecord* stored,
                                     const StoredRecord& after, const std::string& oldName,
                                     const std::vector<std::string>& unresolved) {
  StoredRecord entry;
  entry.recordType = after.recordType;
  entry.nextValueID = after.nextValueID;
  const std::string name = after.name();
  for (const StoredAttribute& attribute : after.attributes) {
    // The name and IDs stay, so the entry is known as a whole account's and matched to its line.
    const bool key = attribute.type == kDSNAttrRecordName || attribute.type == idAttribute(user) ||
                     attribute.type == kDS1AttrPrimaryGroupID;
    if (isFileBacked(user, attribute.type) && !key) continue;
    StoredAttribute copy = attribute;
    // The authority as read carries the lock of the shadow entry; unless the write changed it, the
    // entry keeps the one it had, so the lock never becomes part of it.
    if (user && attribute.type == kDSNAttrAuthenticationAuthority && before && stored &&
        textsOf(*before, attribute.type) == textsOf(after, attribute.type)) {
      if (const StoredAttribute* kept = stored->find(attribute.type)) copy = *kept;
    }
    // The values the lines gave carry IDs of their own; in the entry they get the entry's.
    for (StoredValue& value : copy.values) {
      if (value.id & 0x80000000u) value.id = entry.nextValueID++;
    }
    // As usermod -l: the self-change markers that named the account name it again.
    if (!oldName.empty() && oldName != name && attribute.type.starts_with(kDSNativeAttrTypePrefix) &&
        attribute.type.find("_writers_") != std::string::npos) {
      for (StoredValue& value : copy.values) {
        if (textOf(value.bytes) == oldName) value.bytes = dataFromText(name);
      }
    }
    entry.attributes.push_back(std::move(copy));
  }
  if (!user) {
    StoredAttribute& extras = entry.attribute(kDSNAttrGroupMembers);
    for (const std::string& uuid : unresolved)
      extras.values.push_back(StoredValue{dataFromText(uuid), entry.nextValueID++});
    if (extras.values.empty()) entry.remove(kDSNAttrGroupMembers);
  }
  return entry;
}

DirectoryStatus AccountRecords::storeEntry(bool user, const std::optional<std::string>& file,
                                           const StoredRecord& entry) {
  const std::string type(recordTypeOf(user));
  const std::string target = fileNameOf(entry.name());
  // The remains of an account deleted by another tool give way to the account that now has its name.
  if ((!file || *file != target) && snapshot_->entries(user).files.contains(target)) {
    OSTREL_RETURN_IF_ERROR(store_.deleteStored(type, target));
  }
  std::string at = file.value_or(std::string());
  if (!file) {
    OSTREL_RETURN_IF_ERROR(store_.createStored(type, entry.name()));
    at = target;
  }
  return store_.modifyStored(type, &at, [&entry](StoredRecord& stored) {
    stored = entry;
    return kDirectoryNoError;
  });
}

DirectoryStatus AccountRecords::createRecord(std::string_view type, std::string_view name) {
  const bool user = type == kDSStdRecordTypeUsers;
  AccountFilesLock lock;
  OSTREL_RETURN_IF_ERROR(lockForChange(&lock));
  const std::string file = fileNameOf(name);
  if (snapshot_->entries(user).files.contains(file) && !snapshot_->byFile(user).contains(file) &&
      !isPending(user, file)) {
    // The remains of an account another tool deleted.
    OSTREL_RETURN_IF_ERROR(store_.deleteStored(std::string(type), file));
  } else if (snapshot_->entries(user).files.contains(file)) {
    return kDirectoryRecordAlreadyExists;
  }
  OSTREL_RETURN_IF_ERROR(checkName(user, std::string(name), {}));
  const DirectoryStatus status = store_.createStored(std::string(type), name);
  forget();
  return status;
}

DirectoryStatus AccountRecords::modifyRecord(std::string_view type, std::string* fileName, const Change& edit) {
  const bool user = type == kDSStdRecordTypeUsers;
  AccountFilesLock lock;
  OSTREL_RETURN_IF_ERROR(lockForChange(&lock));
  Snapshot& s = *snapshot_;
  std::optional<std::size_t> index;
  if (const auto found = s.byFile(user).find(*fileName); found != s.byFile(user).end()) index = found->second;
  std::optional<std::string> entryFile;
  StoredRecord before;
  if (index) {
    entryFile = entryFileOf(user, *index);
    OSTREL_RETURN_IF_ERROR(compose(user, *index, &before));
  } else if (isPending(user, *fileName)) {
    entryFile = *fileName;
    OSTREL_RETURN_IF_ERROR(readEntry(user, *fileName, &before));
  } else {
    return kDirectoryRecordNotFound;
  }
  StoredRecord after = before;
  OSTREL_RETURN_IF_ERROR(edit(after));
  // The UUID derived from the ID stands in for one of the account's own (the first write stores
  // it): a UUID the write adds replaces it, so an account made attribute by attribute, its UUID
  // after its ID, does not end up with two.
  if (index) {
    const std::string derived = derivedUUID(user, s.idOf(user, *index));
    if (StoredAttribute* uuids = after.find(kDS1AttrGeneratedUID);
        uuids && uuids->values.size() > 1 &&
        textsOf(before, kDS1AttrGeneratedUID) == std::vector<std::string>{derived}) {
      std::erase_if(uuids->values, [&derived](const StoredValue& value) { return textOf(value.bytes) == derived; });
    }
  }
  if (!DirectoryStore::recordFileName(after.name())) {
    OSTREL_LOG_MESSAGE("refused a change that leaves record " + *fileName + " without a valid name");
    return kDirectoryInvalidArgument;
  }
  // As in the store: a name searches read as every record is never taken by a change.
  if (after.name() != before.name() && DirectoryStore::isReservedRecordName(after.name())) {
    OSTREL_LOG_MESSAGE("refused a change that renames record " + *fileName + " to " +
                       Value(after.name()).description() + ", which searches read as every record");
    return kDirectoryInvalidArgument;
  }
  const std::string oldName = index ? s.nameOf(user, *index) : before.name();
  // A record being made reaches the files once it has its IDs.
  // An attribute added without a value does not give it the ID yet.
  const auto has = [&after](std::string_view type) { return after.firstText(type).has_value(); };
  const bool complete =
      index.has_value() || (user ? has(kDS1AttrUniqueID) && has(kDS1AttrPrimaryGroupID) : has(kDS1AttrPrimaryGroupID));
  Changed changed;
  std::vector<std::string> unresolved;
  if (complete) {
    if (user) {
      OSTREL_RETURN_IF_ERROR(applyUser(index, before, after, changed));
    } else {
      OSTREL_RETURN_IF_ERROR(applyGroup(index, before, after, changed, &unresolved));
    }
  } else {
    if (after.name() != before.name()) OSTREL_RETURN_IF_ERROR(checkName(user, after.name(), *fileName));
    if (user && !userFieldsFit(after)) return kDirectoryInvalidArgument;
  }
  StoredRecord storedEntry;
  const bool hasStored = entryFile && readEntry(user, *entryFile, &storedEntry) == kDirectoryNoError;
  StoredRecord entry =
      complete ? entryOf(user, &before, hasStored ? &storedEntry : nullptr, after, oldName, unresolved) : after;
  // A password set while the record was being made moves into shadow with it.
  std::optional<std::string> pendingHash;
  if (complete && !index && user && entryFile) {
    StoredRecord stored;
    ShadowEntry kept;
    if (readEntry(true, *entryFile, &stored) == kDirectoryNoError &&
        store_.readShadowStored(stored, &kept) == kDirectoryNoError && !kept.secureHash.empty()) {
      Snapshot::Kind& shadow = s.shadow;
      if (const auto at = shadow.file.find(after.name())) {
        if (auto parsed = parseShadowLine(shadow.file.lines()[*at])) {
          parsed->hash = isDisabledAccount(after) ? lockedHash(kept.secureHash) : kept.secureHash;
          shadow.file.replace(*at, formatLine(*parsed));
        }
      }
    }
  }
  OSTREL_RETURN_IF_ERROR(writeChanged(lock, changed));
  OSTREL_RETURN_IF_ERROR(refresh());
  OSTREL_RETURN_IF_ERROR(storeEntry(user, entryFile, entry));
  *fileName = fileNameOf(after.name());
  forget();
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::deleteRecord(std::string_view type, const std::string& fileName) {
  const bool user = type == kDSStdRecordTypeUsers;
  AccountFilesLock lock;
  OSTREL_RETURN_IF_ERROR(lockForChange(&lock));
  Snapshot& s = *snapshot_;
  const auto found = s.byFile(user).find(fileName);
  if (found == s.byFile(user).end()) {
    if (!isPending(user, fileName)) return kDirectoryRecordNotFound;
    const DirectoryStatus status = store_.deleteStored(std::string(type), fileName);
    forget();
    return status;
  }
  const std::size_t index = found->second;
  const std::string name = s.nameOf(user, index);
  const auto entryFile = entryFileOf(user, index);
  Changed changed;
  // Lines are removed from the last file to the first, so indexes stay valid.
  if (user) {
    if (const auto at = s.shadow.file.find(name)) s.shadow.file.erase(*at), changed.insert(AccountFileKind::Shadow);
    // As userdel: the account leaves every group list.
    for (std::size_t i = 0; i < s.gshadow.file.lines().size(); ++i) {
      auto entry = parseGshadowLine(s.gshadow.file.lines()[i]);
      if (!entry) continue;
      // Both lists lose the name, whichever held it.
      const bool wasMember = eraseName(entry->members, name);
      const bool wasAdministrator = eraseName(entry->administrators, name);
      if (wasMember || wasAdministrator) {
        s.gshadow.file.replace(i, formatLine(*entry));
        changed.insert(AccountFileKind::Gshadow);
      }
    }
    for (std::size_t i = 0; i < s.groups.size(); ++i) {
      GroupEntry group = s.groupAt(i);
      if (!eraseName(group.members, name)) continue;
      s.group.file.replace(s.groupLines[i], formatLine(group));
      changed.insert(AccountFileKind::Group);
    }
    s.passwd.file.erase(s.userLines[index]);
    changed.insert(AccountFileKind::Passwd);
  } else {
    if (const auto at = s.gshadow.file.find(name)) s.gshadow.file.erase(*at), changed.insert(AccountFileKind::Gshadow);
    s.group.file.erase(s.groupLines[index]);
    changed.insert(AccountFileKind::Group);
  }
  OSTREL_RETURN_IF_ERROR(writeChanged(lock, changed));
  if (entryFile) OSTREL_RETURN_IF_ERROR(store_.deleteStored(std::string(type), *entryFile));
  forget();
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::importRecords(const std::vector<StoredRecord>& records) {
  AccountFilesLock lock;
  OSTREL_RETURN_IF_ERROR(lockForChange(&lock));
  Snapshot& s = *snapshot_;
  Changed changed;
  std::vector<StoredRecord> entries;
  std::set<std::pair<bool, std::string>> seen;
  for (const StoredRecord& record : records) {
    if (!backs(record.recordType)) {
      entries.push_back(record);
      continue;
    }
    const bool user = record.recordType == kDSStdRecordTypeUsers;
    const std::string file = fileNameOf(record.name());
    if (file.empty()) return kDirectoryInvalidArgument;
    if (!seen.emplace(user, file).second || s.byFile(user).contains(file) || s.entries(user).files.contains(file)) {
      return kDirectoryRecordAlreadyExists;
    }
    std::vector<std::string> unresolved;
    if (user) {
      OSTREL_RETURN_IF_ERROR(applyUser(std::nullopt, StoredRecord(), record, changed));
    } else {
      OSTREL_RETURN_IF_ERROR(applyGroup(std::nullopt, StoredRecord(), record, changed, &unresolved));
    }
    entries.push_back(entryOf(user, nullptr, nullptr, record, {}, unresolved));
  }
  OSTREL_RETURN_IF_ERROR(writeChanged(lock, changed));
  const DirectoryStatus status = store_.importStored(entries);
  forget();
  return status;
}

DirectoryStatus AccountRecords::readShadow(const StoredRecord& record, ShadowEntry* entry) {
  OSTREL_RETURN_IF_ERROR(refresh());
  Snapshot& s = *snapshot_;
  const std::string name = record.name();
  const auto index = s.userNamed(name);
  if (!index) {
    // A record being made keeps its password in the store until it reaches the files.
    return store_.readShadowStored(record, entry);
  }
  if (!s.shadow.readable) return kDirectoryPermissionDenied;
  if (const auto at = s.shadow.file.find(name)) {
    auto parsed = parseShadowLine(s.shadow.file.lines()[*at]);
    if (!parsed) return kDirectoryStoreUnreadable;
    entry->secureHash = parsed->hash;
  } else if (const PasswdEntry line = s.userAt(*index); line.password != "x") {
    entry->secureHash = line.password;
  } else {
    return kDirectoryValueNotFound;
  }
  if (const auto file = entryFileOf(true, *index)) {
    StoredRecord stored;
    ShadowEntry kept;
    if (readEntry(true, *file, &stored) == kDirectoryNoError &&
        store_.readShadowStored(stored, &kept) == kDirectoryNoError) {
      entry->ntHash = kept.ntHash;
    }
  }
  return kDirectoryNoError;
}

DirectoryStatus AccountRecords::writeShadow(const std::string& fileName, const ShadowEntry& entry) {
  AccountFilesLock lock;
  OSTREL_RETURN_IF_ERROR(lockForChange(&lock));
  Snapshot& s = *snapshot_;
  const auto found = s.userByFile.find(fileName);
  if (found == s.userByFile.end()) {
    if (!isPending(true, fileName)) return kDirectoryRecordNotFound;
    const DirectoryStatus status = store_.writeShadowStored(std::string(kDSStdRecordTypeUsers), fileName, entry);
    forget();
    return status;
  }
  const std::size_t index = found->second;
  StoredRecord record;
  OSTREL_RETURN_IF_ERROR(compose(true, index, &record));
  PasswdEntry line = s.userAt(index);
  Changed changed;
  ShadowLine shadow;
  const auto at = s.shadow.file.find(line.name);
  if (at) {
    auto parsed = parseShadowLine(s.shadow.file.lines()[*at]);
    if (!parsed) return kDirectoryStoreUnreadable;
    shadow = std::move(*parsed);
  } else {
    shadow.name = line.name;
    shadow.rest = {"", "0", "99999", "7", "", "", ""};
  }
  // A new password keeps the account's lock when the account is disabled: by its stored authority,
  // or, without one, by a lock over a hash (usermod -L, or disabling). The lock of an account that
  // had no password yet ("!" alone) goes, as passwd lifts it.
  bool disabled = false;
  StoredRecord stored;
  const auto storedFile = entryFileOf(true, index);
  const bool hasStored = storedFile && readEntry(true, *storedFile, &stored) == kDirectoryNoError;
  const std::optional<std::string> authority =
      hasStored ? stored.firstText(kDSNAttrAuthenticationAuthority) : std::nullopt;
  if (authority && *authority != ";basic;") {
    disabled = containsIgnoringCase(*authority, kDisabledMarker);
  } else {
    disabled = isLockedHash(shadow.hash) && shadow.hash.size() > 1;
  }
  shadow.hash = disabled ? lockedHash(entry.secureHash) : entry.secureHash;
  if (!shadow.rest.empty()) shadow.rest[0] = daysSinceEpoch();
  if (at) {
    s.shadow.file.replace(*at, formatLine(shadow));
  } else {
    s.shadow.file.append(formatLine(shadow));
  }
  changed.insert(AccountFileKind::Shadow);
  if (line.password != "x") {
    line.password = "x";
    s.passwd.file.replace(s.userLines[index], formatLine(line));
    changed.insert(AccountFileKind::Passwd);
  }
  auto entryFile = entryFileOf(true, index);
  OSTREL_RETURN_IF_ERROR(writeChanged(lock, changed));
  // The NT hash has no place in shadow: it stays in the store, beside the entry.
  if (entry.ntHash || entryFile) {
    OSTREL_RETURN_IF_ERROR(refresh());
    if (!entryFile) {
      OSTREL_RETURN_IF_ERROR(storeEntry(true, std::nullopt, entryOf(true, nullptr, nullptr, record, {}, {})));
      entryFile = fileNameOf(line.name);
    }
    ShadowEntry kept;
    kept.ntHash = entry.ntHash;
    OSTREL_RETURN_IF_ERROR(store_.writeShadowStored(std::string(kDSStdRecordTypeUsers), *entryFile, kept));
  }
  forget();
  return kDirectoryNoError;
}

}  // namespace ostrel::platform::native
