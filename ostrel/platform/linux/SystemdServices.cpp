// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/SystemdServices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/FileDescriptor.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Paths.h"

namespace ostrel::platform::native {
namespace {

// systemd's search path for system units under --root, in its order (systemd 252 on Debian 12;
// found by experiment). Generator and transient folders are left out: they exist only at run time.
constexpr std::array<std::string_view, 5> kUnitSearchPath = {
    "etc/systemd/system", "run/systemd/system",     "usr/local/lib/systemd/system",
    "lib/systemd/system", "usr/lib/systemd/system",
};
constexpr std::string_view kConfigFolder = "etc/systemd/system";
// The folders isUnitEnabled looks through: links under run count as enabled too, while enableUnit
// and disableUnit change only kConfigFolder.
constexpr std::array<std::string_view, 2> kEnabledFolders = {"etc/systemd/system", "run/systemd/system"};

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    ".service", ".socket", ".target", ".timer", ".path", ".mount", ".automount", ".swap", ".slice", ".scope", ".device",
};

// Opens `path` (relative to the root) with every link resolved inside the root.
FileDescriptor openInRoot(int rootFd, std::string_view path, int flags) {
  // An empty path stands for the root itself, since openat2 refuses an empty string.
  std::string relative(path.empty() ? "." : path);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_IN_ROOT treats rootFd as "/": with a root of /mnt/image, a link to /usr/lib leads to
  // /mnt/image/usr/lib, and ".." cannot climb above the image. On failure the descriptor is empty
  // and errno tells the callers why.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  return FileDescriptor(static_cast<int>(syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how)));
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name) {
  std::string target(4096, '\0');
  const ssize_t length = readlinkat(dirFd, name.c_str(), target.data(), target.size());
  // readlinkat cuts a long target without an error. A completely filled buffer may therefore hold
  // only part of the target and is refused.
  if (length < 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

ServiceStatus statusForErrno(int error) {
  // A read-only file system counts as missing permission, like EACCES and EPERM, and every other
  // error as a plain failure.
  return (error == EACCES || error == EPERM || error == EROFS) ? kServicePermissionDenied : kServiceFailed;
}

// The entries of a folder, read before any is changed (a folder changed while it is read may
// skip entries).
std::vector<std::pair<std::string, unsigned char>> entriesOf(int dirFd) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  // closedir closes the descriptor given to fdopendir, so the folder is opened a second time and
  // the caller's dirFd stays open. A folder that cannot be read gives an empty list, the same as
  // an empty folder.
  const int copy = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return entries;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return entries;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    // Some file systems do not report entry types. The type is then looked up without following
    // links, and whatever is neither folder nor link becomes DT_REG, as the callers only tell
    // those two apart.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    entries.emplace_back(std::string(name), type);
  }
  closedir(dir);
  return entries;
}

bool hasSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names of units that others depend on may be instances ("getty@tty1.service"), never templates.
bool isValidDependencyName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255) return false;
  const auto at = name.find('@');
  if (at == std::string_view::npos) return isValidUnitName(name);
  if (at == 0 || name.find('@', at + 1) != std::string_view::npos) return false;
  std::string plain(name);
  plain[at] = '-';
  if (!isValidUnitName(plain)) return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > at + 1;
}

// Splits a value into words as systemd's list settings do: blanks separate, quotes group.
std::optional<std::vector<std::string>> wordsOf(std::string_view value) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
    if (at == value.size()) break;
    std::string word;
    while (at < value.size() && value[at] != ' ' && value[at] != '\t') {
      const char c = value[at];
      // Quoted text joins the word around it, so a"b c"d becomes the single word "ab cd", and a
      // pair of quotes with nothing between them gives an empty word. A quote without its partner
      // makes the whole value invalid.
      if (c == '"' || c == '\'') {
        const auto close = value.find(c, at + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word.append(value.substr(at + 1, close - at - 1));
        at = close + 1;
      } else {
        word.push_back(c);
        ++at;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Keeps the errno of the failed open next to the descriptor, before a later call can overwrite it.
struct RootHandle {
  FileDescriptor fd;
  int error = 0;
};

RootHandle openRoot(const std::string& root) {
  // O_PATH is enough because the descriptor only serves as the starting point for lookups; the
  // root folder itself is not read through it.
  RootHandle handle{FileDescriptor(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), 0};
  if (!handle.fd) handle.error = errno;
  return handle;
}

struct FoundUnit {
  std::string path;  // inside the root
  bool masked = false;
};

// Where an open descriptor lies inside the root, as a path inside the root; nullopt when outside.
std::optional<std::string> pathInside(int rootFd, int fd) {
  // The kernel shows the resolved location of an open descriptor as a link in /proc/self/fd.
  // Without /proc no location is known, and findIn then finds no unit.
  const auto where = [](int descriptor) { return readLinkAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(descriptor)); };
  const auto root = where(rootFd);
  const auto path = where(fd);
  if (!root || !path) return std::nullopt;
  if (*root == "/") return *path;
  if (*path == *root) return "/";
  // The added slash keeps a sibling out: with the root /mnt/image, /mnt/image2/usr is outside,
  // while /mnt/image/usr/lib gives /usr/lib.
  if (!path->starts_with(*root + "/")) return std::nullopt;
  return path->substr(root->size());
}

std::optional<FoundUnit> findIn(int rootFd, const std::string& unit) {
  // A search folder that is a link to another (lib to usr/lib on a merged-/usr system) is one
  // folder, named as it resolves: systemctl's links then name /usr/lib, not /lib.
  std::vector<std::string> seen;
  // The first folder that holds the unit wins, so a file under etc hides one of the same name
  // under usr/lib. Folders that are missing or lie outside the root are passed over.
  for (const auto folder : kUnitSearchPath) {
    const FileDescriptor dir = openInRoot(rootFd, folder, O_PATH | O_DIRECTORY);
    if (!dir) continue;
    const auto canonical = pathInside(rootFd, dir.get());
    if (!canonical || std::find(seen.begin(), seen.end(), *canonical) != seen.end()) continue;
    seen.push_back(*canonical);
    struct stat st {};
    // The entry is examined without following it, so a link whose target is gone is still found,
    // and the path returned is that of the link.
    if (fstatat(dir.get(), unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FoundUnit found{*canonical + "/" + unit, false};
    if (S_ISLNK(st.st_mode)) {
      const auto target = readLinkAt(dir.get(), unit);
      // A unit is masked by a link to exactly /dev/null. Because the search ends here, the mask
      // also hides unit files in later folders.
      found.masked = target && *target == "/dev/null";
    } else if (!S_ISREG(st.st_mode)) {
      // A folder or special file with the unit's name is no unit file, so the search goes on.
      continue;
    }
    return found;
  }
  return std::nullopt;
}

bool readInstall(int rootFd, const std::string& path, UnitInstallSection* section) {
  // The leading slash of the path inside the root is dropped. False covers an unreadable file as
  // well as an [Install] section that cannot be parsed.
  const FileDescriptor file = openInRoot(rootFd, path.substr(1), O_RDONLY);
  if (!file) return false;
  std::string text;
  if (!readWholeDescriptor(file.get(), text)) return false;
  return parseInstallSection(text, section);
}

// Any one of the four lists is enough. A section that is present but sets none of them does not
// make a unit installable.
bool installs(const UnitInstallSection& section) {
  return !section.wantedBy.empty() || !section.requiredBy.empty() || !section.alias.empty() || !section.also.empty();
}

// Opens (making it with mode 0755 where missing) a folder inside the root.
FileDescriptor makeFolders(int rootFd, std::string_view path, int* error) {
  FileDescriptor current = openInRoot(rootFd, "", O_PATH | O_DIRECTORY);
  std::size_t at = 0;
  // Goes down one component at a time. For "etc/systemd/system/multi-user.target.wants" it makes
  // or reuses etc, then etc/systemd, and so on, reopening the path up to each slash. If a
  // reopening fails, the loop ends with errno still describing it.
  while (current && at < path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string component(path.substr(at, slash - at));
    at = slash + 1;
    if (component.empty()) continue;
    // EEXIST is the usual case for the upper folders. The umask of the process may narrow the
    // mode.
    if (mkdirat(current.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errno;
      return FileDescriptor();
    }
    // Resolved inside the root again: the component may be a link.
    current = openInRoot(rootFd, path.substr(0, slash), O_PATH | O_DIRECTORY);
  }
  if (!current) *error = errno;
  return current;
}

struct PlannedLink {
  std::string folder;  // below etc/systemd/system; empty for the folder itself
  std::string name;
  std::string target;
};

// Compares device and inode after following links inside the root, so two spellings such as
// /lib/x.service and /usr/lib/x.service match when lib is a link to usr/lib. A path that cannot be
// opened matches nothing.
bool sameFile(int rootFd, const std::string& a, const std::string& b) {
  const FileDescriptor first = openInRoot(rootFd, a.substr(a.starts_with('/') ? 1 : 0), O_PATH);
  const FileDescriptor second = openInRoot(rootFd, b.substr(b.starts_with('/') ? 1 : 0), O_PATH);
  struct stat one {
  }, two{};
  return first && second && fstat(first.get(), &one) == 0 && fstat(second.get(), &two) == 0 &&
         one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

// Removes the links below `dirFd` named after a marked unit or pointing to a file of a marked
// name, and folders this emptied. Returns whether anything was removed; `*error` on failure.
bool removeMarked(int dirFd, const std::set<std::string, std::less<>>& names, int* error) {
  bool removed = false;
  for (const auto& [name, type] : entriesOf(dirFd)) {
    if (type == DT_DIR) {
      // O_NOFOLLOW keeps the walk out of a folder that was replaced by a link after it was listed.
      const int sub = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const FileDescriptor subFd(sub);
      if (removeMarked(subFd.get(), names, error)) {
        removed = true;
        // Only folders this emptied go, as systemctl does; an empty folder found as it was stays.
        if (entriesOf(subFd.get()).empty()) (void)unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
      }
      continue;
    }
    if (type != DT_LNK) continue;
    const auto target = readLinkAt(dirFd, name);
    if (!target) continue;
    // With "ssh.service" marked, multi-user.target.wants/ssh.service goes by its name, and an
    // alias sshd.service that points to /usr/lib/systemd/system/ssh.service goes by its target.
    // Only the last part of the target is compared, so dangling links match too.
    if (names.contains(name) || names.contains(baseName(*target))) {
      if (unlinkat(dirFd, name.c_str(), 0) != 0) {
        *error = errno;
        // One link that cannot be removed does not stop the others. The last error is what the
        // caller sees.
        continue;
      }
      removed = true;
    }
  }
  return removed;
}

}  // namespace

// Neither "/" nor "@" is among the accepted characters, so a valid name cannot leave the folder it
// is looked up in, and templates and instances are refused. The name needs a known suffix with
// something before it: "ssh.service" passes, ".service" alone does not.
bool isValidUnitName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                    c == '-' || c == '_' || c == '.' || c == '\\';
    if (!ok) return false;
  }
  return std::any_of(kUnitSuffixes.begin(), kUnitSuffixes.end(),
                     [&](std::string_view suffix) { return name.size() > suffix.size() && hasSuffix(name, suffix); });
}

std::optional<std::vector<ServiceLabel>> parseServiceLabels(std::string_view text) {
  std::vector<ServiceLabel> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto words = wordsOf(line);
    if (!words || words->size() < 2) return std::nullopt;
    ServiceLabel row{words->front(), {}};
    // A single "-" marks a label that is known but has no unit here; unitForLabel answers
    // kServiceNotSupported for it.
    if (!(words->size() == 2 && (*words)[1] == "-")) {
      for (std::size_t i = 1; i < words->size(); ++i) {
        if (!isValidUnitName((*words)[i])) return std::nullopt;
        row.units.push_back((*words)[i]);
      }
    }
    // A repeated label would leave the later row unreachable, since lookups take the first match.
    if (std::any_of(rows.begin(), rows.end(), [&](const ServiceLabel& r) { return r.label == row.label; })) {
      return std::nullopt;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool parseInstallSection(std::string_view text, UnitInstallSection* section) {
  *section = UnitInstallSection{};
  bool inInstall = false;
  // Collects a setting spread over several lines: "WantedBy=a.target \" followed by "b.target" is
  // read as one line with two words.
  std::string logical;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view stripped = trim(raw);
    // A comment inside a continued line is skipped, as systemd does.
    if (!stripped.empty() && (stripped.front() == '#' || stripped.front() == ';')) continue;
    if (!raw.empty() && raw.back() == '\\') {
      logical.append(raw.substr(0, raw.size() - 1));
      logical.push_back(' ');
      // A backslash on the last line has nothing to continue, so what was collected so far is
      // handled as a complete line.
      if (!text.empty()) continue;
    } else {
      logical.append(raw);
    }
    const std::string line(trim(logical));
    logical.clear();
    if (line.empty()) continue;
    if (line.front() == '[') {
      inInstall = line == "[Install]";
      // Stays true once seen, even when other sections follow; a second [Install] section adds to
      // the same lists.
      section->present = section->present || inInstall;
      continue;
    }
    if (!inInstall) continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view key = trim(std::string_view(line).substr(0, equals));
    const std::string_view value = trim(std::string_view(line).substr(equals + 1));
    std::vector<std::string>* list = key == "WantedBy"     ? &section->wantedBy
                                     : key == "RequiredBy" ? &section->requiredBy
                                     : key == "Alias"      ? &section->alias
                                     : key == "Also"       ? &section->also
                                                           : nullptr;
    // Other keys of the section are ignored rather than refused, so their values are not checked
    // either.
    if (list == nullptr) continue;
    const auto words = wordsOf(value);
    if (!words) return false;
    // An empty assignment resets the list, as in systemd: "WantedBy=a.target", then "WantedBy=",
    // then "WantedBy=b.target" leaves only b.target.
    if (words->empty()) list->clear();
    for (const auto& word : *words) {
      // Specifiers such as %i are not expanded here, and a link made from the raw text would have
      // the wrong name, so the file is refused.
      if (word.find('%') != std::string::npos) return false;
      const bool dependency = list != &section->alias && list != &section->also;
      if (!(dependency ? isValidDependencyName(word) : isValidUnitName(word))) return false;
      list->push_back(word);
    }
  }
  return true;
}

// A masked unit still counts as found. Only a caller that passes `masked` learns of it, and the
// flag is written only when a path is returned.
std::optional<std::string> findUnitFile(const std::string& root, const std::string& unit, bool* masked) {
  if (!isValidUnitName(unit)) return std::nullopt;
  const RootHandle handle = openRoot(root);
  if (!handle.fd) return std::nullopt;
  const auto found = findIn(handle.fd.get(), unit);
  if (!found) return std::nullopt;
  if (masked != nullptr) *masked = found->masked;
  return found->path;
}

ServiceStatus enableUnit(const std::string& root, const std::string& unit) {
  if (!isValidUnitName(unit)) return kServiceInvalidConfiguration;
  const RootHandle handle = openRoot(root);
  if (!handle.fd) return statusForErrno(handle.error);
  const int rootFd = handle.fd.get();

  // Every link is planned and checked before the first is made, so a refusal changes nothing.
  std::vector<PlannedLink> plan;
  // Units may name each other in Also=. Each name is handled once, so such a circle ends.
  std::set<std::string, std::less<>> visited;
  bool anyInstall = false;
  std::vector<std::string> pending{unit};
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!visited.insert(name).second) continue;
    const auto found = findIn(rootFd, name);
    // This also holds for units reached through Also=: one that is missing or masked refuses the
    // whole request.
    if (!found) return kServiceUnitNotFound;
    if (found->masked) return kServiceUnitMasked;
    UnitInstallSection section;
    if (!readInstall(rootFd, found->path, &section)) return kServiceInvalidConfiguration;
    anyInstall = anyInstall || installs(section);
    // For ssh.service with WantedBy=multi-user.target this plans
    // multi-user.target.wants/ssh.service, pointing to the path at which findIn found the unit,
    // such as /usr/lib/systemd/system/ssh.service.
    for (const auto& target : section.wantedBy) plan.push_back({target + ".wants", name, found->path});
    for (const auto& target : section.requiredBy) plan.push_back({target + ".requires", name, found->path});
    for (const auto& alias : section.alias) {
      // An alias equal to the unit's own name would be a link in place of the unit, so it is left
      // out.
      if (alias != name) plan.push_back({"", alias, found->path});
    }
    for (const auto& also : section.also) pending.push_back(also);
  }
  // The flag covers every unit visited, so a unit that only has Also= counts as installable.
  if (!anyInstall) return kServiceNotInstallable;

  // These pointers refer into `plan`, which must not grow or move from here on.
  std::vector<const PlannedLink*> needed;
  {
    const FileDescriptor config = openInRoot(rootFd, kConfigFolder, O_PATH | O_DIRECTORY);
    for (const auto& link : plan) {
      const FileDescriptor folder =
          !config ? FileDescriptor()
                  : (link.folder.empty() ? FileDescriptor(dup(config.get()))
                                         : FileDescriptor(openat(config.get(), link.folder.c_str(),
                                                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
      // A folder that cannot be opened is taken to lack the link; makeFolders creates it later or
      // reports the reason.
      if (!folder) {
        needed.push_back(&link);
        continue;
      }
      struct stat st {};
      if (fstatat(folder.get(), link.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return statusForErrno(errno);
        needed.push_back(&link);
        continue;
      }
      // An ordinary file or folder in the link's place is never replaced.
      if (!S_ISLNK(st.st_mode)) return kServiceLinkConflict;
      const auto existing = readLinkAt(folder.get(), link.name);
      if (!existing) return kServiceFailed;
      if (*existing == link.target) continue;
      // A relative target counts from the folder of the link: "../x.service" in a.target.wants
      // becomes "/etc/systemd/system/a.target.wants/../x.service". An existing link spelled
      // differently is accepted if it reaches the same file, otherwise it is a conflict.
      const std::string place = "/" + std::string(kConfigFolder) + (link.folder.empty() ? "" : "/" + link.folder);
      const std::string resolved = existing->starts_with('/') ? *existing : place + "/" + *existing;
      if (!sameFile(rootFd, resolved, link.target)) return kServiceLinkConflict;
    }
  }
  for (const PlannedLink* link : needed) {
    int error = 0;
    const std::string folderPath = std::string(kConfigFolder) + (link->folder.empty() ? "" : "/" + link->folder);
    const FileDescriptor folder = makeFolders(rootFd, folderPath, &error);
    if (!folder) return statusForErrno(error);
    // The plan may hold one link twice, for example when WantedBy= repeats a target. The second
    // attempt then meets the link just made, and EEXIST is no failure. Links made before a real
    // failure stay.
    if (symlinkat(link->target.c_str(), folder.get(), link->name.c_str()) != 0 && errno != EEXIST) {
      return statusForErrno(errno);
    }
  }
  return kServiceNoError;
}

ServiceStatus disableUnit(const std::string& root, const std::string& unit) {
  if (!isValidUnitName(unit)) return kServiceInvalidConfiguration;
  const RootHandle handle = openRoot(root);
  if (!handle.fd) return statusForErrno(handle.error);
  const int rootFd = handle.fd.get();
  const auto found = findIn(rootFd, unit);
  if (!found) return kServiceUnitNotFound;
  if (found->masked) return kServiceUnitMasked;

  // The unit and the units its Also= names (and theirs) lose their links.
  std::set<std::string, std::less<>> names;
  std::vector<std::string> pending{unit};
  while (!pending.empty()) {
    const std::string name = pending.back();
    pending.pop_back();
    if (!names.insert(name).second) continue;
    const auto file = findIn(rootFd, name);
    // Only units reached through Also= can be missing or masked here, as the first was checked
    // above. Their names are already in the set, so their leftover links are removed all the same.
    if (!file || file->masked) continue;
    UnitInstallSection section;
    if (!readInstall(rootFd, file->path, &section)) return kServiceInvalidConfiguration;
    for (const auto& also : section.also) pending.push_back(also);
  }

  const FileDescriptor config = openInRoot(rootFd, kConfigFolder, O_RDONLY | O_DIRECTORY);
  // Without the configuration folder there are no links to remove, and the unit is already
  // disabled.
  if (!config) return errno == ENOENT ? kServiceNoError : statusForErrno(errno);
  int error = 0;
  (void)removeMarked(config.get(), names, &error);
  return error == 0 ? kServiceNoError : statusForErrno(error);
}

bool isUnitEnabled(const std::string& root, const std::string& unit) {
  if (!isValidUnitName(unit)) return false;
  const RootHandle handle = openRoot(root);
  if (!handle.fd) return false;
  const int rootFd = handle.fd.get();
  const auto found = findIn(rootFd, unit);
  if (!found || found->masked) return false;
  UnitInstallSection section;
  // A section that cannot be read only costs the alias check; links in the .wants and .requires
  // folders still decide.
  if (!readInstall(rootFd, found->path, &section)) section = UnitInstallSection{};

  for (const auto base : kEnabledFolders) {
    const FileDescriptor dir = openInRoot(rootFd, base, O_RDONLY | O_DIRECTORY);
    if (!dir) continue;
    for (const auto& alias : section.alias) {
      const auto target = readLinkAt(dir.get(), alias);
      // An alias counts only if its link leads to this unit, since another unit may hold the same
      // alias.
      if (alias != unit && target && baseName(*target) == unit) return true;
    }
    for (const auto& [name, type] : entriesOf(dir.get())) {
      if (type != DT_DIR || !(hasSuffix(name, ".wants") || hasSuffix(name, ".requires"))) continue;
      const int sub = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      const FileDescriptor subFd(sub);
      for (const auto& [entry, entryType] : entriesOf(subFd.get())) {
        // The name alone is enough here, whatever the link points to; below, a link under another
        // name counts if its target ends in the unit's name.
        if (entry == unit) return true;
        if (entryType != DT_LNK) continue;
        const auto target = readLinkAt(subFd.get(), entry);
        if (target && baseName(*target) == unit) return true;
      }
    }
  }
  return false;
}

const std::optional<std::vector<ServiceLabel>>& SystemdServices::table() {
  if (!loaded_) {
    // Set before the file is read, so a missing or malformed table is not tried again by this
    // object and table_ stays empty.
    loaded_ = true;
    if (const auto text = readWholeFile(dataPath("service-labels"))) table_ = parseServiceLabels(*text);
  }
  return table_;
}

std::vector<ServiceLabel> SystemdServices::serviceLabels() {
  const auto& rows = table();
  // A table that could not be loaded looks like an empty one here; unitForLabel tells the
  // difference with kServiceInvalidConfiguration.
  return rows ? *rows : std::vector<ServiceLabel>{};
}

ServiceStatus SystemdServices::unitForLabel(const std::string& label, std::string* unit) {
  const auto& rows = table();
  if (!rows) return kServiceInvalidConfiguration;
  const auto row = std::find_if(rows->begin(), rows->end(), [&](const ServiceLabel& r) { return r.label == label; });
  if (row == rows->end()) return kServiceUnknownLabel;
  if (row->units.empty()) return kServiceNotSupported;
  const std::string root = systemRoot();
  // The first candidate with a unit file wins, which lets one row cover systems that name the unit
  // differently. A masked unit is chosen too, and enableUnit or disableUnit then answers
  // kServiceUnitMasked.
  for (const auto& candidate : row->units) {
    if (findUnitFile(root, candidate, nullptr)) {
      *unit = candidate;
      return kServiceNoError;
    }
  }
  return kServiceUnitNotFound;
}

ServiceStatus SystemdServices::setServiceEnabled(const std::string& label, bool enabled,
                                                 const Authorization* authorization) {
  // Checked before the label is looked up or anything on disk is changed.
  if (authorization == nullptr || !authorization->isAuthorized()) return kServiceAuthorizationDenied;
  std::string unit;
  if (const ServiceStatus status = unitForLabel(label, &unit); status != kServiceNoError) return status;
  const std::string root = systemRoot();
  const ServiceStatus status = enabled ? enableUnit(root, unit) : disableUnit(root, unit);
  // For a root other than "/", or where systemd is not running, the links are the whole job.
  if (status != kServiceNoError || !managerFollows(root)) return status;
  // An opener that was set replaces the system bus. If no connection comes back, followSwitch gets
  // a null bus and answers kServiceFailed.
  const BusPtr bus = openManagerBus_ ? openManagerBus_() : openSystemBus();
  std::string problem;
  const ServiceStatus followed = followSwitch(bus.get(), unit, enabled, &problem);
  if (followed != kServiceNoError) {
    // The links stay as asked: the unit starts or stays off from the next boot on.
    log::line("SystemdServices: the running service manager did not " + std::string(enabled ? "start " : "stop ") +
              unit + ": " + problem);
  }
  // A failure from here on concerns only the running state, so a caller must not conclude that the
  // links are unchanged.
  return followed;
}

bool SystemdServices::isServiceEnabled(const std::string& label) {
  std::string unit;
  // Every failure on the way, an unknown label included, reads as not enabled.
  return unitForLabel(label, &unit) == kServiceNoError && isUnitEnabled(systemRoot(), unit);
}

}  // namespace ostrel::platform::native
