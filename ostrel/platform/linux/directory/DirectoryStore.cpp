// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/DirectoryStore.h"

#include <fcntl.h>
#include <locale.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/ScopedDir.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/AccountRecords.h"
#include "ostrel/platform/linux/directory/ReturnIfError.h"

namespace ostrel::platform::native {

namespace {

// Atomic-write options with only a mode (g++ warns on designated initializers that skip members).
AtomicWriteOptions fileMode(unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return options;
}

constexpr std::string_view kRecordSuffix = ".plist";
// The index file's first line. 3: lines of tab-separated fields (a type folder's stamp, an
// attribute value's record files), with GeneratedUID and RecordName indexed beside the numeric
// IDs; read in one pass with no tree, since every lookup that misses the cache reads it whole.
constexpr std::string_view kIndexHeader = "ostrel directory index 3";

// Index fields are percent-escaped where they could hold a tab, a line break or a percent sign.
void appendEscaped(std::string& out, std::string_view field) {
  // Escaping byte by byte keeps the field and line separators unambiguous: the field "100%"
  // followed by a tab comes out as "100%25%09", since '%' is 0x25 and a tab is 0x09. Bytes from
  // 0x80 up pass through as they are. The cast to unsigned char matters because a negative char
  // would index kHex out of range.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : field) {
    if (c == '%' || c == '\t' || c == '\n' || c == '\r') {
      out.push_back('%');
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    } else {
      out.push_back(c);
    }
  }
}

// Reverses appendEscaped. nullopt means the field cannot have come from it: a '%' with fewer than
// two characters behind it, or digits other than 0-9 and upper-case A-F. parseIndexText then
// refuses the whole index, which leads to a rebuild and not to a half-read one.
std::optional<std::string> unescaped(std::string_view field) {
  if (field.find('%') == std::string_view::npos) return std::string(field);
  std::string out;
  out.reserve(field.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out.push_back(field[i]);
      continue;
    }
    // Both digits must lie inside the field. For "a%09" the sign is at 1 and the size is 4, so 3
    // >= 4 fails and decoding goes on; for "a%0" the size is 3 and the field is refused.
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = hex(field[i + 1]);
    const int low = hex(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}
// Counted in bytes and with escapes and suffix included, so a name of non-ASCII or escaped
// characters reaches the limit with fewer characters than a plain one.
constexpr std::size_t kMaxFileName = 255;

// Permission problems keep their own status in both directions; every other errno becomes "write
// failed" or "unreadable" depending on what the caller was doing. Callers pass an errno they saved
// before logging or cleaning up, because those steps may change it.
DirectoryStatus statusForErrno(int error, bool writing) {
  if (error == EACCES || error == EPERM || error == EROFS) return kDirectoryPermissionDenied;
  return writing ? kDirectoryStoreWriteFailed : kDirectoryStoreUnreadable;
}

// Reads a regular file without following a symbolic link into `contents`, whose capacity is
// reused; the errno is kept for the caller.
bool readFileNoFollow(const std::string& path, std::string& contents, int* error) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The type check
  // below is made on the open descriptor and not on the path, so the file checked is the file
  // read.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *error = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = errno ? errno : EINVAL;
    return false;
  }
  if (!readWholeDescriptor(fd.get(), contents, &st)) {
    *error = errno;
    return false;
  }
  return true;
}

std::optional<std::string> readFileNoFollow(const std::string& path, int* error) {
  std::string contents;
  if (!readFileNoFollow(path, contents, error)) return std::nullopt;
  return contents;
}

// Uses lstat, so a dangling symbolic link counts as existing and its name as taken. Any failure of
// lstat, not just a missing file, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The platform's Unicode lower-case mapping (C.UTF-8 carries full tables); ASCII when the locale
// is missing. The mapping decides file names, so it must not depend on the caller's locale.
locale_t foldingLocale() {
  // Created once and kept for the life of the process; the initialization of a function-local
  // static is thread-safe. A null result is kept too, so a machine without the locale does not try
  // again for each name.
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made;
  }();
  return locale;
}

// Lower-cases valid UTF-8.
std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop has no increment of its own: decodeUtf8 moves i past the sequence it read. The text
  // must be valid UTF-8, which recordFileName checks before it calls this.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = decodeUtf8(text, i);
    char32_t lower = cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') lower = cp + 32;
    } else if (const locale_t locale = foldingLocale()) {  // loaded only for text beyond ASCII
      const wint_t mapped = ::towlower_l(static_cast<wint_t>(cp), locale);
      // Keep the mapping only where it stays a valid scalar value.
      if (mapped != WEOF && mapped < 0x110000 && !(mapped >= 0xD800 && mapped < 0xE000)) {
        lower = static_cast<char32_t>(mapped);
      }
    }
    appendUtf8(out, lower);
  }
  return out;
}

// Everything refused here is percent-escaped by recordFileName: '/', which would leave the folder,
// '%', which would make escapes ambiguous, and control characters, including the tab and line feed
// that separate fields in the intent file. A leading '.' is refused because the scans skip dot
// names as temporary or internal files.
bool isSafeFileByte(unsigned char c, bool first) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '.') return !first;
  return c == '-' || c == '_' || c == '@' || c == '+' || c == ',' || c == '=' || c == '~' || c == ' ';
}

// Seconds and nanoseconds of the modification time, the latter padded to nine digits so that
// different times cannot give the same text: 5 s and 40 ns give "5.000000040". Stamps are compared
// for equality, never for order.
std::string stampOf(const struct stat& st) {
  char text[48];
  std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec),
                static_cast<long>(st.st_mtim.tv_nsec));
  return text;
}

// A loose check of the characters and the length, not of the grouping of a GUID. Its purpose is to
// keep what becomes a shadow file name to hex digits and hyphens; shadowKey falls back to the
// record name for anything else.
bool isGuidText(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
  });
}

// Empty fields are kept and even an empty line gives one field, so the caller can tell intents
// apart by the exact number of fields.
std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// The mode given to mkdir is cut down by the process's umask, so chmod sets it in full afterwards.
// A path that is already there counts as success and keeps the mode it has.
bool makeFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return ::chmod(path.c_str(), mode) == 0;
  return errno == EEXIST;
}

// Makes a folder and the folders above it that are missing (mode 0755).
bool makeFolders(const std::string& path) {
  struct stat st {};
  // The comma expression sets errno for the caller's statusForErrno when something other than a
  // folder is in the way; stat itself succeeded and left no errno to report.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) || (errno = ENOTDIR, false);
  const std::size_t slash = path.find_last_of('/');
  // Recurses towards the root until a folder exists, then creates the missing ones on the way
  // back. For /a/b/c with only /a present, the call for /a/b creates b before c is made. A slash
  // at position 0 ends the recursion, as the root needs no making.
  if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
  return makeFolder(path, 0755);
}

}  // namespace

// The form that parseIndexText reads: a "type" line opens a folder's section, and the "value"
// lines after it belong to that folder until the next "type" line. A value line holds the
// attribute type, the value and then one or more file names.
std::optional<std::string> DirectoryStore::indexText(const Index& index) {
  std::string text(kIndexHeader);
  text.push_back('\n');
  for (const auto& [folder, typeIndex] : index.types) {
    text += "type\t";
    appendEscaped(text, folder);
    text.push_back('\t');
    appendEscaped(text, typeIndex.stamp);
    text.push_back('\n');
    for (const auto& [attribute, byValue] : typeIndex.values) {
      for (const auto& [value, files] : byValue) {
        // A value line without files would have three fields, and parseIndexText refuses the whole
        // index for a value line with fewer than four.
        if (files.empty()) continue;
        text += "value\t";
        appendEscaped(text, attribute);
        text.push_back('\t');
        appendEscaped(text, value);
        for (const std::string& file : files) {
          text.push_back('\t');
          appendEscaped(text, file);
        }
        text.push_back('\n');
      }
    }
  }
  return text;
}

// On false, `index` may already hold the entries read before the fault, so callers must parse into
// a scratch index, as loadIndexFile does, and throw it away on failure.
bool DirectoryStore::parseIndexText(std::string_view text, Index* index) {
  // An index of another version indexes other attributes, or in another form: it is rebuilt.
  if (!text.starts_with(kIndexHeader) || text.size() == kIndexHeader.size() || text[kIndexHeader.size()] != '\n') {
    return false;
  }
  // The folder section that value lines go into. It is null until the first type line, which makes
  // a value line ahead of any type line a refusal.
  TypeIndex* current = nullptr;
  // The fields are views into `text`, and the vector is reused from line to line, so splitting
  // copies nothing; only the unescaped values are copied.
  std::vector<std::string_view> fields;
  for (std::size_t at = kIndexHeader.size() + 1; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) return false;  // a torn file ends without its line feed
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    fields.clear();
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (fields[0] == "type" && fields.size() == 3) {
      auto folder = unescaped(fields[1]);
      auto stamp = unescaped(fields[2]);
      if (!folder || !stamp) return false;
      current = &index->types[*folder];
      current->stamp = std::move(*stamp);
    } else if (fields[0] == "value" && fields.size() >= 4 && current) {
      auto attribute = unescaped(fields[1]);
      auto value = unescaped(fields[2]);
      if (!attribute || !value) return false;
      auto& files = current->values[*attribute][*value];
      for (std::size_t i = 3; i < fields.size(); ++i) {
        auto file = unescaped(fields[i]);
        if (!file) return false;
        files.push_back(std::move(*file));
      }
    } else {
      // Anything unexpected, an empty line included, refuses the whole index. The index holds
      // nothing that the record files do not, so rebuilding it loses nothing.
      return false;
    }
  }
  return true;
}

// explicit_bzero is used because a plain memset of memory that is about to be freed may be
// optimized away. Only the bytes in the current size are wiped.
ShadowEntry::~ShadowEntry() {
  if (!secureHash.empty()) explicit_bzero(secureHash.data(), secureHash.size());
  if (ntHash) explicit_bzero(ntHash->data(), ntHash->size());
}

DirectoryStatus NodeLock::acquire(const std::string& path, bool exclusive, NodeLock* lock) {
  // Drops a lock the object may still hold before it takes the new one. Waiting on the same file
  // through a second descriptor while holding the first could block for ever, since flock treats
  // them as separate owners.
  lock->fd_.reset();
  FileDescriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  // A reader may have no right to write the lock file or to create it, yet flock works on a
  // read-only descriptor as well. A writer gets no such second try: without write access its
  // change could not succeed.
  if (!fd && !exclusive) fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // A shared lock is best effort. A reader that cannot open or lock the file is told "no error"
  // and goes on without the lock, so that a store it may only read still answers. An exclusive
  // lock that cannot be had is always an error.
  if (!fd) return exclusive ? statusForErrno(errno, true) : kDirectoryNoError;
  // The call waits until other holders let go; a signal that interrupts the wait only restarts it.
  while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return exclusive ? statusForErrno(errno, true) : kDirectoryNoError;
  }
  lock->fd_ = std::move(fd);
  return kDirectoryNoError;
}

// One change of the store, under the exclusive node lock it takes and keeps until it goes: the
// lock, the intent left for a change of several files, the record files it writes and the index
// updates it commits.
class DirectoryStore::Transaction {
 public:
  // How far a change's intent reaches: a change of one record file drops its intent when that
  // file cannot be written (nothing happened); a change of many keeps it, so the next change
  // rebuilds the index over what was written.
  enum class Reach { OneFile, ManyFiles };

  explicit Transaction(DirectoryStore& store) noexcept : store_(store) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Takes the exclusive node lock.
  [[nodiscard]] DirectoryStatus lock() { return store_.lockExclusive(&lock_); }
  // Under the lock: finishes a change a killed process left pending and makes the index of the
  // type folder current, once per folder; the folder's stamp is committed with the index.
  [[nodiscard]] DirectoryStatus prepare(const std::string& typeFolderName) {
    // The folder is noted before it is prepared, so a later call for the same folder returns
    // success at once. That holds only while callers stop at the first failure, as those here do.
    if (!touched_.insert(typeFolderName).second) return kDirectoryNoError;
    return store_.prepareForChange(typeFolderName);
  }
  // lock() and prepare() for a change of one type.
  [[nodiscard]] DirectoryStatus open(const std::string& typeFolderName) {
    OSTREL_RETURN_IF_ERROR(lock());
    return prepare(typeFolderName);
  }
  [[nodiscard]] DirectoryStatus read(std::string_view type, const std::string& fileName, StoredRecord* record) const {
    return store_.readStoredFile(type, fileName, record);
  }
  // Leaves the intent of the change (see DirectoryStore.h) before its first file changes.
  [[nodiscard]] DirectoryStatus intend(const std::string& intent, Reach reach = Reach::OneFile) {
    reach_ = reach;
    return store_.writePending(intent);
  }
  [[nodiscard]] DirectoryStatus write(const std::string& typeFolderName, const std::string& fileName,
                                      const StoredRecord& record) {
    const DirectoryStatus status = store_.writeRecordFile(typeFolderName, fileName, record);
    // For a change of one file the record write is the first step after the intent, so its failure
    // means that no record has changed and the intent can go. For ManyFiles earlier records may
    // already be on disk, and the intent must stay to force the rebuild.
    if (status != kDirectoryNoError && reach_ == Reach::OneFile) store_.clearPending();
    return status;
  }
  [[nodiscard]] DirectoryStatus remove(const std::string& typeFolderName, const std::string& fileName) {
    // The errno of unlink is turned into a status before clearPending runs, since that makes an
    // unlink call of its own.
    if (::unlink((store_.typePath(typeFolderName) + "/" + fileName).c_str()) == 0) return kDirectoryNoError;
    const DirectoryStatus status = statusForErrno(errno, true);
    if (reach_ == Reach::OneFile) store_.clearPending();
    return status;
  }
  // Changes only the index in memory. It must be given the record as it was before the change,
  // since the values to take out are read from it; commit() writes the result.
  void unindex(const std::string& typeFolderName, const std::string& fileName, const StoredRecord& record) {
    store_.indexRemove(typeFolderName, fileName, record);
  }
  void index(const std::string& typeFolderName, const std::string& fileName, const StoredRecord& record,
             bool fresh = false) {
    store_.indexAdd(typeFolderName, fileName, record, fresh);
  }
  // Stamps the prepared folders into the index and writes it, then drops the intent. A failed
  // index write leaves the intent behind, so the next change rebuilds the index; the change itself
  // has happened, so nothing is reported.
  void commit() {
    // The stamps are read after the last record file was written or removed, so the index counts
    // this change as known. A folder that does not exist gets an empty stamp, which indexIsCurrent
    // accepts for a missing folder.
    for (const std::string& folder : touched_) {
      store_.index_.types[folder].stamp = store_.folderStamp(folder).value_or(std::string());
    }
    if (store_.writeIndex() == kDirectoryNoError) store_.clearPending();
  }

 private:
  DirectoryStore& store_;
  NodeLock lock_;
  std::set<std::string> touched_;
  Reach reach_ = Reach::OneFile;
};

DirectoryStore::DirectoryStore(std::string folder, std::string nodeName, std::optional<std::string> accountRoot)
    : folder_(std::move(folder)), nodeName_(std::move(nodeName)) {
  // Having accounts_ is what switches the store to account files: accountBacked, checkReadable,
  // lockExclusive and the scans all test it. AccountRecords also receives this store, so it must
  // not outlive it.
  if (accountRoot) accounts_ = std::make_unique<AccountRecords>(std::move(*accountRoot), *this);
}

DirectoryStore::~DirectoryStore() = default;

std::unique_ptr<DirectoryStore> localNodeStore(const std::string& root) {
  // A root of "/" becomes an empty prefix so that joining does not double the slash. The account
  // files still get the root as it was given.
  const std::string base = root == "/" ? std::string() : root;
  return std::make_unique<DirectoryStore>(base + linuxPath(kLocalNodeFolder),
                                          std::string(kDirectoryDefaultLocalNodeName), root);
}

DirectoryStore::ReadScope::ReadScope(DirectoryStore& store, std::uint64_t query) noexcept : store_(store) {
  // Pins the account records for one query and lets them go when the scope ends. Without account
  // files the scope does nothing.
  if (store_.accounts_) store_.accounts_->pin(query);
}

DirectoryStore::ReadScope::~ReadScope() {
  if (store_.accounts_) store_.accounts_->unpin();
}

bool DirectoryStore::accountBacked(std::string_view type) const {
  return accounts_ && AccountRecords::backs(type);
}

// Maps a record name to its file name, so names that differ only in case share one file: "Bob" and
// "bob" both give "bob.plist". Unsafe bytes are escaped after folding, so "a/b" gives
// "a%2Fb.plist" and ".x" gives "%2Ex.plist". nullopt for an empty name, one with a NUL byte or
// invalid UTF-8, and one whose file name exceeds 255 bytes.
std::optional<std::string> DirectoryStore::recordFileName(std::string_view recordName) {
  if (recordName.empty()) return std::nullopt;
  // Most names are plain ASCII that needs no escaping: folded in one pass.
  if (recordName.size() + kRecordSuffix.size() <= kMaxFileName && recordName[0] != '.' &&
      std::all_of(recordName.begin(), recordName.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x80 && isSafeFileByte(byte, false);
      })) {
    // The size is known up front: nothing is escaped on this path and ASCII folding keeps the
    // length. The result must equal what the general path below would give, or a record would be
    // looked for under a different file.
    std::string name(recordName.size() + kRecordSuffix.size(), '\0');
    std::transform(recordName.begin(), recordName.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    std::copy(kRecordSuffix.begin(), kRecordSuffix.end(),
              name.begin() + static_cast<std::ptrdiff_t>(recordName.size()));
    return name;
  }
  // Folding decodes UTF-8, so the text must be valid before foldCase sees it.
  if (recordName.find('\0') != std::string_view::npos || !isValidUtf8(recordName)) return std::nullopt;
  const std::string folded = foldCase(recordName);
  std::string name;
  name.reserve(folded.size() + kRecordSuffix.size());
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const auto c = static_cast<unsigned char>(folded[i]);
    if (isSafeFileByte(c, i == 0)) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 0xF]);
    }
  }
  name += kRecordSuffix;
  // Checked only here because escapes can triple a byte, and folding can change the length of a
  // character.
  if (name.size() > kMaxFileName) return std::nullopt;
  return name;
}

bool DirectoryStore::isReservedRecordName(std::string_view recordName) {
  // kDSRecordsAll is the only pattern name.
  static const auto patternFile = recordFileName(kDSRecordsAll);
  // Compares file names and not the names themselves, so a spelling of the pattern that differs
  // only in case is reserved as well. A name with no file form is not reserved; callers refuse it
  // on their own.
  const auto file = recordFileName(recordName);
  return file && file == patternFile;
}

// The folder of a record type, or nullopt for a type the store cannot hold. Standard types use
// their bare name, so "dsRecTypeStandard:Users" gives "Users", and native ones get "native." in
// front. No name may contain a dot, so the two kinds cannot collide, and neither a slash nor ".."
// can get into a path.
std::optional<std::string> DirectoryStore::typeFolder(std::string_view recordType) {
  std::string_view rest;
  std::string prefix;
  if (recordType.starts_with(kDSStdRecordTypePrefix)) {
    rest = recordType.substr(kDSStdRecordTypePrefix.size());
  } else if (recordType.starts_with(kDSNativeRecordTypePrefix)) {
    rest = recordType.substr(kDSNativeRecordTypePrefix.size());
    prefix = "native.";
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.size() > 128) return std::nullopt;
  const bool ok = std::all_of(rest.begin(), rest.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!ok) return std::nullopt;
  return prefix + std::string(rest);
}

// The attributes kept in the index. Scanning, adding, removing and looking up all ask here, so
// they agree on the set; an index file written with another set has to be told apart by
// kIndexHeader.
bool DirectoryStore::isIndexed(std::string_view attributeType) noexcept {
  return attributeType == kDS1AttrUniqueID || attributeType == kDS1AttrPrimaryGroupID ||
         attributeType == kDS1AttrGeneratedUID || attributeType == kDSNAttrRecordName;
}

// Tells a store that cannot be used from one that merely lacks a record or a folder. With account
// files a missing store folder counts as an empty store; without them it is an error.
DirectoryStatus DirectoryStore::checkReadable() const {
  struct stat st {};
  // A machine whose accounts are its files needs no store until something is kept in it.
  if (accounts_ && ::stat(folder_.c_str(), &st) != 0 && errno == ENOENT) return kDirectoryNoError;
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return kDirectoryStoreUnreadable;
  if (::access(folder_.c_str(), R_OK | X_OK) != 0) return kDirectoryStoreUnreadable;
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::readRecord(std::string_view type, std::string_view name, StoredRecord* record,
                                           std::string* fileName) {
  if (accountBacked(type)) return accounts_->readRecord(type, name, record, fileName);
  const auto file = recordFileName(name);
  if (!file) return kDirectoryInvalidArgument;
  // Set before the read, so the caller learns the file name even when the record does not exist.
  if (fileName) *fileName = *file;
  return readRecordFile(type, *file, record);
}

DirectoryStatus DirectoryStore::readRecordFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt) {
  if (accountBacked(type)) return accounts_->readRecordFile(type, fileName, record, corrupt);
  return readStoredFile(type, fileName, record, corrupt);
}

DirectoryStatus DirectoryStore::readRecordFile(std::string_view type, const std::string& fileName,
                                               RecordFileReader& reader, bool* corrupt,
                                               const std::vector<std::string>* wanted) {
  if (accountBacked(type)) {
    StoredRecord record;
    const DirectoryStatus status = accounts_->readRecordFile(type, fileName, &record, corrupt, wanted);
    // The reader's views must point at something that lives on, so the record is moved into the
    // reader. On failure the reader still shows what it held before.
    if (status == kDirectoryNoError) reader.show(std::move(record));
    return status;
  }
  return readStoredFile(type, fileName, reader, corrupt);
}

DirectoryStatus DirectoryStore::readStoredFile(std::string_view type, const std::string& fileName, StoredRecord* record,
                                               bool* corrupt) const {
  RecordFileReader reader;
  const DirectoryStatus status = readStoredFile(type, fileName, reader, corrupt);
  // `record` may be null when the caller only wants to know whether the file reads well. It is
  // left untouched on failure.
  if (status == kDirectoryNoError && record) *record = reader.toStoredRecord();
  return status;
}

DirectoryStatus DirectoryStore::readStoredFile(std::string_view type, const std::string& fileName,
                                               RecordFileReader& reader, bool* corrupt) const {
  if (corrupt) *corrupt = false;
  const auto folder = typeFolder(type);
  if (!folder) return kDirectoryInvalidArgument;
  const std::string path = typePath(*folder) + "/" + fileName;
  int error = 0;
  if (!readFileNoFollow(path, reader.contents(), &error)) {
    if (error == ENOENT || error == ENOTDIR) {
      // A missing file can also mean that the whole store is gone. Checking the store first keeps
      // such a failure from being reported as a record that does not exist.
      if (checkReadable() != kDirectoryNoError) return kDirectoryStoreUnreadable;
      return kDirectoryRecordNotFound;
    }
    OSTREL_LOG_MESSAGE("cannot read record file " + *folder + "/" + fileName + ": " + std::strerror(error));
    return kDirectoryStoreUnreadable;
  }
  std::string parseError;
  const bool parsed = reader.parse(&parseError);
  // The type inside the file must match the folder it was found in. A file moved by hand to
  // another type's folder is thus treated as corrupt and not served under the wrong type.
  if (!parsed || reader.recordType() != type) {
    OSTREL_LOG_MESSAGE("corrupt record file " + *folder + "/" + fileName + ": " +
                       (parsed ? std::string("record type differs from its folder") : parseError));
    if (corrupt) *corrupt = true;
    return kDirectoryStoreUnreadable;
  }
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::listRecordFiles(std::string_view type, std::vector<std::string>* fileNames) {
  if (accountBacked(type)) return accounts_->listRecordFiles(type, fileNames);
  return listStoredFiles(type, fileNames);
}

DirectoryStatus DirectoryStore::listStoredFiles(std::string_view type, std::vector<std::string>* fileNames) const {
  fileNames->clear();
  OSTREL_RETURN_IF_ERROR(forEachStoredFile(type, [fileNames](std::string_view name) {
    fileNames->emplace_back(name);
    return true;
  }));
  // Directory order is arbitrary; sorting makes listings, and the file lists of a scanned index,
  // the same from one run to the next.
  std::sort(fileNames->begin(), fileNames->end());
  return kDirectoryNoError;
}

// Calls `each` with every record file name until it returns false, in directory order and without
// reading the files. The view points into the directory entry, so a callback that keeps the name
// must copy it.
DirectoryStatus DirectoryStore::forEachStoredFile(std::string_view type,
                                                  const std::function<bool(std::string_view)>& each) const {
  const auto folder = typeFolder(type);
  if (!folder) return kDirectoryInvalidArgument;
  if (checkReadable() != kDirectoryNoError) return kDirectoryStoreUnreadable;
  ScopedDir dir = ScopedDir::open(typePath(*folder).c_str());
  if (!dir) {
    // Users and groups are a machine's own; other types may have no folder yet, and so may the
    // entries of a machine whose accounts are its files.
    const bool always = !accounts_ && (type == kDSStdRecordTypeUsers || type == kDSStdRecordTypeGroups);
    if (errno == ENOENT && !always) return kDirectoryNoError;
    OSTREL_LOG_MESSAGE("cannot read record folder " + *folder + ": " + std::strerror(errno));
    return kDirectoryStoreUnreadable;
  }
  while (const dirent* entry = dir.next()) {
    const std::string_view name = entry->d_name;
    // Temporary files of interrupted writes start with "." and are never records.
    if (name.empty() || name[0] == '.' || !name.ends_with(kRecordSuffix)) continue;
    if (!each(name)) break;
  }
  return kDirectoryNoError;
}

// A folder's modification time changes when an entry is created, renamed or removed in it, but not
// when a file's contents are rewritten in place. The index notices a change only through this
// stamp, so record files have to be replaced by a new entry, as writeRecordFile does with its
// atomic write.
std::optional<std::string> DirectoryStore::folderStamp(std::string_view typeFolderName) const {
  struct stat st {};
  if (::stat(typePath(typeFolderName).c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

bool DirectoryStore::loadIndexFile() {
  struct stat st {};
  if (::stat(indexPath().c_str(), &st) != 0) {
    indexLoaded_ = false;
    return false;
  }
  // Taken before the file is read. If the index is replaced in between, the remembered stamp is
  // the older one, and the next call sees a difference and reads again; the opposite order could
  // keep old contents under a new stamp.
  const FileStamp stamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  if (indexLoaded_ && stamp == indexStamp_) return true;
  indexLoaded_ = false;
  int error = 0;
  const auto contents = readFileNoFollow(indexPath(), &error);
  if (!contents) return false;
  // Parsed aside and moved into index_ only when complete, so a damaged file never leaves index_
  // half filled.
  Index index;
  if (!parseIndexText(*contents, &index)) return false;
  index_ = std::move(index);
  indexStamp_ = stamp;
  indexLoaded_ = true;
  return true;
}

// Whether the index can answer for one folder: no change is pending, the file reads well, and the
// folder's stamp is the one recorded when the index was written. Folders are judged one by one, so
// a change in Groups does not make lookups in Users stale.
bool DirectoryStore::indexIsCurrent(std::string_view typeFolderName) {
  if (exists(folder_ + "/.pending")) return false;
  if (!loadIndexFile()) return false;
  const auto stamp = folderStamp(typeFolderName);
  const auto found = index_.types.find(typeFolderName);
  // The folder does not exist. The index is right about that if it has no entry for it or recorded
  // the empty stamp that commit() writes for a missing folder.
  if (!stamp) return found == index_.types.end() || found->second.stamp.empty();
  return found != index_.types.end() && found->second.stamp == *stamp;
}

// Builds an index from the record files alone, without touching index_ or writing anything. That
// lets it serve both the rebuild under the exclusive lock and a reader that may not write.
DirectoryStatus DirectoryStore::scanIntoIndex(Index* index) const {
  if (checkReadable() != kDirectoryNoError) return kDirectoryStoreUnreadable;
  index->types.clear();
  std::vector<std::string> folders;
  {
    ScopedDir dir = ScopedDir::open(folder_.c_str());
    if (!dir) return accounts_ && errno == ENOENT ? kDirectoryNoError : kDirectoryStoreUnreadable;
    while (const dirent* entry = dir.next()) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      struct stat st {};
      if (::stat(typePath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(name);
    }
  }
  for (const std::string& folder : folders) {
    const std::string type = folder.starts_with("native.") ? std::string(kDSNativeRecordTypePrefix) + folder.substr(7)
                                                           : std::string(kDSStdRecordTypePrefix) + folder;
    // Turns the folder name into a type and back. A folder whose name no type would give, such as
    // one with a hyphen in it, is not part of the store and is passed over.
    if (typeFolder(type) != folder) continue;
    TypeIndex typeIndex;
    // The stamp is taken before the folder is listed. A file that arrives during an unlocked scan
    // then changes the folder to a later time than the recorded one, and the index shows as stale
    // instead of silently lacking the file.
    typeIndex.stamp = folderStamp(folder).value_or(std::string());
    std::vector<std::string> files;
    OSTREL_RETURN_IF_ERROR(listStoredFiles(type, &files));
    for (const std::string& file : files) {
      StoredRecord record;
      const DirectoryStatus status = readStoredFile(type, file, &record);
      // A corrupt file is reported by readRecordFile and left out of the index, not deleted.
      if (status != kDirectoryNoError) continue;
      for (const StoredAttribute& attr : record.attributes) {
        if (!isIndexed(attr.type)) continue;
        for (const StoredValue& value : attr.values) {
          typeIndex.values[attr.type][std::string(textOf(value.bytes))].push_back(file);
        }
      }
    }
    index->types.emplace(folder, std::move(typeIndex));
  }
  return kDirectoryNoError;
}

// Writes index_ to disk; the caller must hold the exclusive lock. On failure index_ is marked as
// not loaded, so it is read again from the file before it is next trusted.
DirectoryStatus DirectoryStore::writeIndex() {
  const std::optional<std::string> text = indexText(index_);
  std::string error;
  if (!writeFileAtomically(indexPath(), *text, fileMode(0644), &error)) {
    // Saved at once, because building and writing the log line may change errno.
    const int saved = errno;
    OSTREL_LOG_MESSAGE("cannot write the directory index: " + error);
    indexLoaded_ = false;
    return statusForErrno(saved, true);
  }
  struct stat st {};
  if (::stat(indexPath().c_str(), &st) == 0) {
    // Remembers the stamp of the file just written, which spares the next lookup from reading back
    // what index_ already holds.
    indexStamp_ = FileStamp{st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
    indexLoaded_ = true;
  }
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::lockExclusive(NodeLock* lock) {
  // The first change on a machine with account files creates the store folder, since the lock file
  // lives inside it. Without account files the folder must already be there.
  if (accounts_ && !makeFolders(folder_)) return statusForErrno(errno, true);
  if (checkReadable() != kDirectoryNoError) return kDirectoryStoreUnreadable;
  const DirectoryStatus status = NodeLock::acquire(folder_ + "/.lock", true, lock);
  // Done only while the exclusive lock is held: a temporary file found then belongs to no other
  // writer that follows the lock, so removing it cannot break a write under way.
  if (status == kDirectoryNoError && !swept_) {
    swept_ = true;
    removeAbandonedWrites();
  }
  return status;
}

void DirectoryStore::removeAbandonedWrites() {
  // Once per store object: a killed writer's leftovers stay until the next process comes, which is
  // soon enough, and a change then costs no folder listing.
  std::vector<std::string> folders{folder_, folder_ + "/.shadow"};
  // The type folders join the list. Dot names are skipped here, which is why .shadow had to be put
  // in the list by name.
  if (ScopedDir dir = ScopedDir::open(folder_.c_str())) {
    while (const dirent* entry = dir.next()) {
      const std::string name = entry->d_name;
      if (name.empty() || name[0] == '.') continue;
      struct stat st {};
      // lstat, and not stat as in scanIntoIndex, so the sweep does not go through a symbolic link
      // and delete files in a folder elsewhere.
      if (::lstat(typePath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) folders.push_back(typePath(name));
    }
  }
  for (const std::string& folder : folders) {
    if (const std::size_t removed = removeAbandonedTemporaries(folder); removed > 0) {
      OSTREL_LOG_MESSAGE("removed " + std::to_string(removed) + " temporary file" + (removed == 1 ? "" : "s") +
                         " of interrupted writes from " + folder);
    }
  }
}

// Completes the files of a change whose process ended before commit(); the index is left to the
// rebuild that callers make next. Needs the exclusive lock, since otherwise the intent could be
// that of a running change. The "change" intents match neither branch: they only cause the
// rebuild.
void DirectoryStore::finishPending() {
  int error = 0;
  const auto contents = readFileNoFollow(folder_ + "/.pending", &error);
  if (!contents) return;
  // Splitting at tabs is unambiguous because folder names allow no tab and recordFileName escapes
  // it. "-" stands for a record without a shadow key.
  const auto fields = splitTabs(contents->substr(0, contents->find('\n')));
  const auto recordPath = [this](const std::string& folder, const std::string& file) {
    return typePath(folder) + "/" + file;
  };
  // Each intent is finished only as far as its first step is known to have happened, so a change
  // killed before its new record was written leaves the old one in place.
  if (fields.size() == 6 && fields[0] == "rename") {
    if (exists(recordPath(fields[1], fields[3]))) {
      // With equal names the new contents replaced the old file, and the unlink would remove the
      // record itself.
      if (fields[2] != fields[3]) ::unlink(recordPath(fields[1], fields[2]).c_str());
      if (fields[4] != "-" && fields[5] != "-" && fields[4] != fields[5] && exists(shadowPath(fields[4]))) {
        ::rename(shadowPath(fields[4]).c_str(), shadowPath(fields[5]).c_str());
      }
    }
  } else if (fields.size() == 4 && fields[0] == "delete") {
    // The record file is removed before its shadow file, so a record that is still there means the
    // delete never took effect, and its password must stay.
    if (!exists(recordPath(fields[1], fields[2])) && fields[3] != "-") ::unlink(shadowPath(fields[3]).c_str());
  }
  ::unlink((folder_ + "/.pending").c_str());
}

// The scan goes into a separate index, so a failed scan leaves index_ as it was. Needs the
// exclusive lock, as it replaces the index file.
DirectoryStatus DirectoryStore::rebuildIndexLocked() {
  Index fresh;
  OSTREL_RETURN_IF_ERROR(scanIntoIndex(&fresh));
  index_ = std::move(fresh);
  return writeIndex();
}

DirectoryStatus DirectoryStore::prepareForChange(std::string_view typeFolderName) {
  if (exists(folder_ + "/.pending")) {
    // The files have to be settled first: the rebuild reads the folders, and would otherwise index
    // a renamed record under both its old and its new file.
    finishPending();
    return rebuildIndexLocked();
  }
  if (!indexIsCurrent(typeFolderName)) return rebuildIndexLocked();
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::rebuildIndex() {
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.lock());
  // rebuildIndex does not go through prepare(), which would rebuild only when the index is stale,
  // so it has to settle a pending change itself.
  if (exists(folder_ + "/.pending")) finishPending();
  return rebuildIndexLocked();
}

DirectoryStatus DirectoryStore::writePending(const std::string& intent) {
  // Plain write, no fsync: it only has to survive the process, and the index's folder stamps
  // catch what a power loss could hide.
  FileDescriptor fd(
      ::open((folder_ + "/.pending").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return statusForErrno(errno, true);
  const std::string line = intent + "\n";
  // A short write is reported as a failure, so no record file is touched without a complete intent
  // on disk.
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return kDirectoryStoreWriteFailed;
  }
  return kDirectoryNoError;
}

void DirectoryStore::clearPending() {
  ::unlink((folder_ + "/.pending").c_str());
}

DirectoryStatus DirectoryStore::writeRecordFile(const std::string& typeFolderName, const std::string& fileName,
                                                const StoredRecord& record) {
  std::string error;
  const auto text = serializeRecordFile(record, &error);
  if (!text) {
    OSTREL_LOG_MESSAGE("cannot encode record " + typeFolderName + "/" + fileName + ": " + error);
    return kDirectoryInvalidArgument;
  }
  // The folder of a type comes into being with its first record. Users of the store without
  // account files need those of users and groups from the start, since forEachStoredFile reports
  // them missing as an error.
  if (!makeFolder(typePath(typeFolderName), 0755)) return statusForErrno(errno, true);
  if (!writeFileAtomically(typePath(typeFolderName) + "/" + fileName, *text, fileMode(0644), &error)) {
    const int saved = errno;
    OSTREL_LOG_MESSAGE("cannot write record " + typeFolderName + "/" + fileName + ": " + error);
    return statusForErrno(saved, true);
  }
  return kDirectoryNoError;
}

// Expects the record as it was indexed; values not in the index are passed over. Values left with
// no file are dropped, so the index does not fill up with entries for values that no record has
// any more.
void DirectoryStore::indexRemove(const std::string& typeFolderName, const std::string& fileName,
                                 const StoredRecord& record) {
  auto& typeIndex = index_.types[typeFolderName];
  for (const StoredAttribute& attr : record.attributes) {
    if (!isIndexed(attr.type)) continue;
    auto& byValue = typeIndex.values[attr.type];
    for (const StoredValue& value : attr.values) {
      const auto found = byValue.find(std::string(textOf(value.bytes)));
      if (found == byValue.end()) continue;
      auto& files = found->second;
      files.erase(std::remove(files.begin(), files.end(), fileName), files.end());
      if (files.empty()) byValue.erase(found);
    }
  }
}

void DirectoryStore::indexAdd(const std::string& typeFolderName, const std::string& fileName,
                              const StoredRecord& record, bool fresh) {
  auto& typeIndex = index_.types[typeFolderName];
  for (const StoredAttribute& attr : record.attributes) {
    if (!isIndexed(attr.type)) continue;
    for (const StoredValue& value : attr.values) {
      auto& files = typeIndex.values[attr.type][std::string(textOf(value.bytes))];
      // A file new to the index needs no search (an import of many records sharing a group ID would
      // otherwise be quadratic).
      if (fresh || std::find(files.begin(), files.end(), fileName) == files.end()) files.push_back(fileName);
    }
  }
}

// The name of a record's shadow file without its path. A GUID is upper-cased so that its spelling
// does not matter, and it keeps the password attached when the record is renamed. Otherwise the
// key follows the record name: "Bob" gives "name-bob". The two forms cannot collide, as 'n' is no
// hex digit.
std::optional<std::string> DirectoryStore::shadowKey(const StoredRecord& record) const {
  if (const auto guid = record.firstText(kDS1AttrGeneratedUID); guid && isGuidText(*guid)) {
    return asciiUpperCase(*guid);
  }
  const auto file = recordFileName(record.name());
  if (!file) return std::nullopt;
  return "name-" + file->substr(0, file->size() - kRecordSuffix.size());
}

DirectoryStatus DirectoryStore::createRecord(std::string_view type, std::string_view name) {
  if (accountBacked(type)) return accounts_->createRecord(type, name);
  return createStored(std::string(type), name);
}

DirectoryStatus DirectoryStore::createStored(const std::string& type, std::string_view name) {
  const auto folder = typeFolder(type);
  const auto file = recordFileName(name);
  if (!folder || !file || isReservedRecordName(name)) return kDirectoryInvalidArgument;
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.open(*folder));
  // Asked under the exclusive lock, so no other writer that takes the lock can create the file
  // between this check and the write. As file names are folded, "bob" is refused when "Bob"
  // exists.
  if (exists(typePath(*folder) + "/" + *file)) return kDirectoryRecordAlreadyExists;
  StoredRecord record;
  record.recordType = std::string(type);
  // The record keeps the name as it was spelled; only the file name is folded.
  record.addValue(record.attribute(kDSNAttrRecordName), Data(name.begin(), name.end()));
  OSTREL_RETURN_IF_ERROR(change.intend("change\t" + *folder));
  OSTREL_RETURN_IF_ERROR(change.write(*folder, *file, record));
  change.index(*folder, *file, record);
  change.commit();
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::modifyRecord(std::string_view type, std::string* fileName, const Change& edit) {
  if (accountBacked(type)) return accounts_->modifyRecord(type, fileName, edit);
  return modifyStored(std::string(type), fileName, edit);
}

// Reads the record, lets `edit` change a copy, and writes it under the file name its new record
// name gives; `*fileName` is updated to match. The intent comes first, then the new file, the
// shadow file, the removal of the old file and finally the index, the order finishPending relies
// on. An error from `edit` ends the change before anything is written.
DirectoryStatus DirectoryStore::modifyStored(const std::string& type, std::string* fileName, const Change& edit) {
  const auto folder = typeFolder(type);
  if (!folder) return kDirectoryInvalidArgument;
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.open(*folder));
  StoredRecord before;
  OSTREL_RETURN_IF_ERROR(change.read(type, *fileName, &before));
  StoredRecord after = before;
  // `edit` runs under the exclusive node lock, so it must not start another change of the same
  // node: that would wait for a lock this call holds.
  OSTREL_RETURN_IF_ERROR(edit(after));
  const auto newFile = recordFileName(after.name());
  if (!newFile) {
    OSTREL_LOG_MESSAGE("refused a change that leaves record " + *folder + "/" + *fileName + " without a valid name");
    return kDirectoryInvalidArgument;
  }
  // A record that bears such a name from before keeps it through other changes, so it can still be
  // mended or renamed away.
  if (after.name() != before.name() && isReservedRecordName(after.name())) {
    OSTREL_LOG_MESSAGE("refused a change that renames record " + *folder + "/" + *fileName + " to " +
                       Value(after.name()).description() + ", which searches read as every record");
    return kDirectoryInvalidArgument;
  }
  // Only a changed file name can clash. Renaming "bob" to "Bob" keeps bob.plist, which exists
  // because it is this very record.
  if (*newFile != *fileName && exists(typePath(*folder) + "/" + *newFile)) return kDirectoryRecordAlreadyExists;
  const auto oldShadow = shadowKey(before);
  const auto newShadow = shadowKey(after);
  // A new GeneratedUID moves the shadow file even when the record file stays, and a record without
  // one moves both: from "bob" to "rob" the key goes from "name-bob" to "name-rob". Only a change
  // that moves neither gets the short intent.
  const bool moves = *newFile != *fileName || oldShadow != newShadow;
  const std::string intent = moves ? "rename\t" + *folder + "\t" + *fileName + "\t" + *newFile + "\t" +
                                         oldShadow.value_or("-") + "\t" + newShadow.value_or("-")
                                   : "change\t" + *folder;
  OSTREL_RETURN_IF_ERROR(change.intend(intent));
  OSTREL_RETURN_IF_ERROR(change.write(*folder, *newFile, after));
  if (oldShadow && newShadow && *oldShadow != *newShadow && exists(shadowPath(*oldShadow))) {
    ::rename(shadowPath(*oldShadow).c_str(), shadowPath(*newShadow).c_str());
  }
  // The old file goes last, after the new one is in place, so at every moment the record exists in
  // at least one file.
  if (*newFile != *fileName) ::unlink((typePath(*folder) + "/" + *fileName).c_str());
  // The old values go out under the old file name and the new ones in under the new, so both
  // versions of the record are needed here.
  change.unindex(*folder, *fileName, before);
  change.index(*folder, *newFile, after);
  *fileName = *newFile;
  change.commit();
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::deleteRecord(std::string_view type, const std::string& fileName) {
  if (accountBacked(type)) return accounts_->deleteRecord(type, fileName);
  return deleteStored(std::string(type), fileName);
}

DirectoryStatus DirectoryStore::deleteStored(const std::string& type, const std::string& fileName) {
  const auto folder = typeFolder(type);
  if (!folder) return kDirectoryInvalidArgument;
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.open(*folder));
  StoredRecord before;
  OSTREL_RETURN_IF_ERROR(change.read(type, fileName, &before));
  // Worked out before the record is removed, because the key comes from the record's own GUID or
  // name.
  const auto shadow = shadowKey(before);
  OSTREL_RETURN_IF_ERROR(change.intend("delete\t" + *folder + "\t" + fileName + "\t" + shadow.value_or("-")));
  OSTREL_RETURN_IF_ERROR(change.remove(*folder, fileName));
  if (shadow) ::unlink(shadowPath(*shadow).c_str());
  change.unindex(*folder, fileName, before);
  change.commit();
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::importRecords(const std::vector<StoredRecord>& records) {
  if (accounts_) return accounts_->importRecords(records);
  return importStored(records);
}

// Creates all the records or, if a check fails, none: names, duplicates within the import and
// clashes with stored records are all checked before the first write. A write that fails later
// leaves the earlier records in place, and the intent left behind makes the next change index
// them.
DirectoryStatus DirectoryStore::importStored(const std::vector<StoredRecord>& records) {
  std::vector<std::pair<std::string, std::string>> places;  // folder, file
  std::set<std::pair<std::string, std::string>> seen;
  for (const StoredRecord& record : records) {
    const auto folder = typeFolder(record.recordType);
    const auto file = recordFileName(record.name());
    if (!folder || !file || isReservedRecordName(record.name())) return kDirectoryInvalidArgument;
    // Two names in one import that fold to the same file, such as "Bob" and "bob", would overwrite
    // each other.
    if (!seen.emplace(*folder, *file).second) return kDirectoryRecordAlreadyExists;
    places.emplace_back(*folder, *file);
  }
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.lock());
  for (const auto& [folder, file] : places) {
    // Preparing may rebuild the index, so every folder is prepared before the intent is left; a
    // rebuild later on would clash with the entries added below.
    OSTREL_RETURN_IF_ERROR(change.prepare(folder));
    if (exists(typePath(folder) + "/" + file)) return kDirectoryRecordAlreadyExists;
  }
  OSTREL_RETURN_IF_ERROR(change.intend("change\t*", Transaction::Reach::ManyFiles));
  for (std::size_t i = 0; i < records.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(change.write(places[i].first, places[i].second, records[i]));
    // The files were found absent under the lock and are distinct, so the search of the existing
    // list can be skipped.
    change.index(places[i].first, places[i].second, records[i], true);
  }
  change.commit();
  return kDirectoryNoError;
}

// The files of the records that have exactly this value, compared byte for byte: unlike file
// names, indexed names are not folded. An empty result with no error means that no record matches;
// an attribute that is not indexed is an invalid argument.
DirectoryStatus DirectoryStore::lookupIndexed(std::string_view type, std::string_view attributeType,
                                              std::string_view value, std::vector<std::string>* fileNames) {
  if (accountBacked(type) && isIndexed(attributeType)) {
    return accounts_->lookupIndexed(type, attributeType, value, fileNames);
  }
  const auto folder = typeFolder(type);
  if (!folder || !isIndexed(attributeType)) return kDirectoryInvalidArgument;
  return withCurrentIndex(*folder, [&](const Index& index) {
    fileNames->clear();
    const auto typeIndex = index.types.find(*folder);
    if (typeIndex == index.types.end()) return;
    const auto byValue = typeIndex->second.values.find(attributeType);
    if (byValue == typeIndex->second.values.end()) return;
    const auto files = byValue->second.find(std::string(value));
    if (files != byValue->second.end()) *fileNames = files->second;
  });
}

// Calls `answer` with an index that is right for the folder, trying the cheapest way first: the
// index at hand under a shared lock, then a refresh under the exclusive lock, then a private scan.
// `answer` runs at most once, and it must copy what it needs, as the index may change or vanish
// afterwards.
DirectoryStatus DirectoryStore::withCurrentIndex(const std::string& folder,
                                                 const std::function<void(const Index&)>& answer) {
  if (checkReadable() != kDirectoryNoError) return kDirectoryStoreUnreadable;
  if (accounts_ && !exists(folder_)) {
    // Nothing stored yet; a read does not make the store.
    answer(Index());
    return kDirectoryNoError;
  }
  {
    // The block ends the shared lock before the refresh below asks for the exclusive one. flock
    // counts two descriptors as two owners even within one process, so keeping this lock would
    // make the refresh wait for itself.
    NodeLock shared;
    OSTREL_RETURN_IF_ERROR(NodeLock::acquire(folder_ + "/.lock", false, &shared));
    if (indexIsCurrent(folder)) {
      // Called with the lock held, so `answer` must not start a change of the store.
      answer(index_);
      return kDirectoryNoError;
    }
  }
  {
    Transaction refresh(*this);
    // open() finishes a pending change and rebuilds the index if it is still stale; another
    // process may have done so while this one waited. Any failure, such as no right to write,
    // falls through to the scan.
    if (refresh.open(folder) == kDirectoryNoError && indexLoaded_) {
      answer(index_);
      return kDirectoryNoError;
    }
  }
  // A reader that may not write the store still gets a correct answer, from a scan of its own.
  Index scanned;
  OSTREL_RETURN_IF_ERROR(scanIntoIndex(&scanned));
  answer(scanned);
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::readShadow(const StoredRecord& record, ShadowEntry* entry) {
  if (accountBacked(record.recordType)) return accounts_->readShadow(record, entry);
  return readShadowStored(record, entry);
}

DirectoryStatus DirectoryStore::readShadowStored(const StoredRecord& record, ShadowEntry* entry) const {
  const auto key = shadowKey(record);
  if (!key) return kDirectoryInvalidArgument;
  int error = 0;
  auto contents = readFileNoFollow(shadowPath(*key), &error);
  if (!contents) {
    // No shadow file means that the record has no password entry, which callers can tell from a
    // file they may not read.
    if (error == ENOENT) return kDirectoryValueNotFound;
    return error == EACCES || error == EPERM ? kDirectoryPermissionDenied : kDirectoryStoreUnreadable;
  }
  const auto parsed = parsePropertyList(*contents);
  // Wiped before the checks below, so that each return from here on leaves this buffer cleared.
  explicit_bzero(contents->data(), contents->size());
  const Dictionary* top = parsed ? parsed->dictionaryValue() : nullptr;
  const Value* secure = top ? top->find("secure") : nullptr;
  if (!secure || !secure->stringValue()) {
    // The file's contents are a secret: the line names the record only.
    OSTREL_LOG_MESSAGE("corrupt shadow password file of " + record.name());
    return kDirectoryStoreUnreadable;
  }
  entry->secureHash = *secure->stringValue();
  // The NT hash is optional. One of another kind or length than 16 bytes is passed over without an
  // error, and entry->ntHash then stays as the caller gave it.
  if (const Value* nt = top->find("nt"); nt && nt->dataValue() && nt->dataValue()->size() == 16) {
    std::array<std::uint8_t, 16> hash{};
    std::copy(nt->dataValue()->begin(), nt->dataValue()->end(), hash.begin());
    entry->ntHash = hash;
  }
  return kDirectoryNoError;
}

DirectoryStatus DirectoryStore::writeShadow(std::string_view type, const std::string& fileName,
                                            const ShadowEntry& entry) {
  if (accountBacked(type)) return accounts_->writeShadow(fileName, entry);
  return writeShadowStored(std::string(type), fileName, entry);
}

DirectoryStatus DirectoryStore::writeShadowStored(const std::string& type, const std::string& fileName,
                                                  const ShadowEntry& entry) {
  Transaction change(*this);
  OSTREL_RETURN_IF_ERROR(change.lock());
  StoredRecord record;
  // The record must exist and be readable, since the shadow file's name is derived from its GUID
  // or name and not from fileName.
  OSTREL_RETURN_IF_ERROR(change.read(type, fileName, &record));
  const auto key = shadowKey(record);
  if (!key) return kDirectoryInvalidArgument;
  // The folder is open to its owner only, as are the files in it (0600), while record files are
  // readable by everyone.
  if (!makeFolder(folder_ + "/.shadow", 0700)) return statusForErrno(errno, true);
  Dictionary top;
  top.set("secure", Value(entry.secureHash));
  if (entry.ntHash) top.set("nt", Value(Data(entry.ntHash->begin(), entry.ntHash->end())));
  std::string error;
  auto text = serializePropertyList(Value(std::move(top)), &error);
  if (!text) return kDirectoryInvalidArgument;
  const bool written = writeFileAtomically(shadowPath(*key), *text, fileMode(0600), &error);
  // The wipe and the log line come before the status is made, and either could change errno.
  const int saved = errno;
  explicit_bzero(text->data(), text->size());
  if (!written) {
    OSTREL_LOG_MESSAGE("cannot write the shadow password file of " + record.name());
    return statusForErrno(saved, true);
  }
  return kDirectoryNoError;
}

// All the indexed values of one attribute with their files, copied out in one go for callers that
// would otherwise look up value after value. It is not passed on to the account files, even for a
// type they back, so it covers stored records only.
DirectoryStatus DirectoryStore::indexedValues(std::string_view type, std::string_view attributeType,
                                              std::unordered_map<std::string, std::vector<std::string>>* values) {
  values->clear();
  const auto folder = typeFolder(type);
  if (!folder || !isIndexed(attributeType)) return kDirectoryInvalidArgument;
  return withCurrentIndex(*folder, [&](const Index& index) {
    const auto typeIndex = index.types.find(*folder);
    if (typeIndex == index.types.end()) return;
    const auto byValue = typeIndex->second.values.find(attributeType);
    if (byValue == typeIndex->second.values.end()) return;
    values->insert(byValue->second.begin(), byValue->second.end());
  });
}

// A text that changes whenever the index file is replaced or altered, for comparison with an
// earlier one: inode, modification time and size, as in "12:5.000000040:300". Empty while there is
// no index file.
std::string DirectoryStore::indexStampText() const {
  struct stat st {};
  if (::stat(indexPath().c_str(), &st) != 0) return {};
  return std::to_string(st.st_ino) + ":" + stampOf(st) + ":" + std::to_string(st.st_size);
}

}  // namespace ostrel::platform::native
