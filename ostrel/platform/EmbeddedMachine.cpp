// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/EmbeddedMachine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"

namespace ostrel::platform {

namespace {

// Atomic-write options with only a mode (g++ warns on designated initializers that skip members).
AtomicWriteOptions fileMode(unsigned mode) {
  AtomicWriteOptions options;
  options.mode = mode;
  return options;
}

bool makeFolder(const std::string& path, mode_t mode, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) {
    if (error) *error = path + ": " + ec.message();
    return false;
  }
  // chmod rather than mkdir's mode: the umask must not weaken the sticky world-writable folder.
  if (::chmod(path.c_str(), mode) != 0) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The template of a new root in the data folder, laid out as in the root, with each file's mode.
struct TemplateFile {
  const char* path;
  mode_t mode;
};
constexpr TemplateFile kTemplateFiles[] = {
    {"etc/passwd", 0644},
    {"etc/group", 0644},
    {"etc/login.defs", 0644},
    {"etc/default/useradd", 0644},
    {"etc/skel/.bashrc", 0644},
    {"etc/skel/.profile", 0644},
    {"etc/skel/.bash_logout", 0644},
    // sudo ignores a drop-in that anyone but root may write.
    {"etc/sudoers.d/ostrel-admin", 0440},
    {"usr/share/polkit-1/rules.d/49-ostrel-admin.rules", 0644},
    {"usr/share/polkit-1/actions/org.ostrel.policy", 0644},
};

// The folder of the data folder whose files a new root gets as its account pictures.
constexpr std::string_view kPicturesData = "pictures";

std::string parentOf(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The first field of each line of an account file that has one.
std::vector<std::string> accountNames(std::string_view file) {
  std::vector<std::string> names;
  while (!file.empty()) {
    const auto end = file.find('\n');
    const std::string_view line = file.substr(0, end);
    file = end == std::string_view::npos ? std::string_view() : file.substr(end + 1);
    if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0)
      names.emplace_back(line.substr(0, colon));
  }
  return names;
}

// The ID of the named group in the text of a group file.
std::optional<gid_t> groupID(std::string_view file, std::string_view name) {
  const std::string prefix = std::string(name) + ":";
  for (std::size_t at = 0; at < file.size();) {
    const auto end = std::min(file.find('\n', at), file.size());
    const std::string_view line = file.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(prefix)) continue;
    const auto second = line.find(':', prefix.size());
    if (second == std::string_view::npos) return std::nullopt;
    const auto third = line.find(':', second + 1);
    const std::string_view text = line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    gid_t id = 0;
    const auto [stop, failure] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (failure != std::errc() || stop != text.data() + text.size() || text.empty()) return std::nullopt;
    return id;
  }
  return std::nullopt;
}

// The shadow entries of a fresh install: every account locked ("*": no password can match),
// changed today, with Debian's ageing defaults; the group entries locked alike, with no
// administrators or members of their own.
std::string lockedShadow(const std::vector<std::string>& names) {
  const auto days = std::chrono::duration_cast<std::chrono::days>(std::chrono::system_clock::now().time_since_epoch());
  std::string text;
  for (const std::string& name : names) text += name + ":*:" + std::to_string(days.count()) + ":0:99999:7:::\n";
  return text;
}

std::string lockedGroupShadow(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + ":*::\n";
  return text;
}

// Writes a file of the new root, making its folders (mode 0755) first.
bool writeRootFile(const std::string& path, std::string_view contents, AtomicWriteOptions options, std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(parentOf(path), ec);
  if (ec) {
    if (error) *error = parentOf(path) + ": " + ec.message();
    return false;
  }
  return writeFileAtomically(path, contents, options, error);
}

}  // namespace

bool initializeEmbeddedMachine(const std::string& root, std::string* error) {
  if (root.empty()) {
    if (error) *error = "no system root given";
    return false;
  }
  const std::string machineId = root + "/etc/machine-id";
  // A root with account files of its own is a machine too, even without an identity: never
  // overwrite its accounts.
  for (const std::string& existing : {machineId, root + "/etc/passwd"}) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) {
      if (error) *error = root + " already holds a machine";
      return false;
    }
  }
  struct Folder {
    const char* path;
    mode_t mode;
  };
  static constexpr Folder kFolders[] = {
      {"/etc", 0755},
      {"/etc/ostrel", 0755},
      {"/run/ostrel", 01777},
      {"/Library/Preferences", 0755},
      {"/Users", 0755},
      {"/var/root", 0700},
      // Readable by everyone, like the account database it stands for; passwords live apart in
      // the node's root-only shadow folder.
      {"/var/db/dslocal/nodes/Default", 0755},
      {"/var/db/dslocal/nodes/Default/Users", 0755},
      {"/var/db/dslocal/nodes/Default/Groups", 0755},
      {"/tmp", 01777},
  };
  for (const auto& folder : kFolders) {
    if (!makeFolder(root + linuxPath(folder.path), folder.mode, error)) return false;
  }
  std::string passwdText;
  std::string groupText;
  for (const TemplateFile& file : kTemplateFiles) {
    const std::string source = dataPath(std::string("machine/") + file.path);
    std::string readError;
    const auto contents = readWholeFile(source, &readError);
    if (!contents) {
      if (error) *error = "the template of a new machine is incomplete: " + readError;
      return false;
    }
    if (!writeRootFile(root + "/" + file.path, *contents, fileMode(file.mode), error)) return false;
    if (std::string_view(file.path) == "etc/passwd") passwdText = *contents;
    if (std::string_view(file.path) == "etc/group") groupText = *contents;
  }
  // The shadow files are readable by the group "shadow", as the tools that check passwords
  // (unix_chkpwd, expiry) expect; a caller other than root keeps them as its own.
  AtomicWriteOptions shadowMode = fileMode(0640);
  if (::geteuid() == 0) {
    const auto shadowGroup = groupID(groupText, "shadow");
    if (!shadowGroup) {
      if (error) *error = "the template's etc/group has no group \"shadow\"";
      return false;
    }
    shadowMode.owner = 0;
    shadowMode.group = *shadowGroup;
  }
  if (!writeRootFile(root + "/etc/shadow", lockedShadow(accountNames(passwdText)), shadowMode, error) ||
      !writeRootFile(root + "/etc/gshadow", lockedGroupShadow(accountNames(groupText)), shadowMode, error)) {
    return false;
  }
  // The subordinate ID files, empty as the distribution ships them: useradd (and the library) give a
  // new account its ranges only where they exist.
  for (const char* file : {"/etc/subuid", "/etc/subgid"}) {
    if (!writeRootFile(root + file, "", fileMode(0644), error)) return false;
  }
  if (!writeRootFile(root + linuxPath("/etc/hostconfig"),
                     "# Machine settings read at start-up: one NAME=value a line.\n", fileMode(0644), error)) {
    return false;
  }
  // The shipped account pictures, where the places table keeps them. A data folder without
  // pictures gives a machine without them: new accounts then get no default picture.
  std::error_code listError;
  std::vector<std::filesystem::path> pictures;
  for (std::filesystem::directory_iterator entry(dataPath(kPicturesData), listError), end; !listError && entry != end;
       entry.increment(listError)) {
    std::error_code entryError;
    if (entry->symlink_status(entryError).type() == std::filesystem::file_type::regular) {
      pictures.push_back(entry->path());
    }
  }
  std::sort(pictures.begin(), pictures.end());
  for (const std::filesystem::path& picture : pictures) {
    std::string readError;
    const auto contents = readWholeFile(picture.string(), &readError);
    if (!contents) {
      if (error) *error = "a shipped picture cannot be read: " + readError;
      return false;
    }
    const std::string target = root + linuxPath("/Library/User Pictures") + "/" + picture.filename().string();
    if (!writeRootFile(target, *contents, fileMode(0644), error)) return false;
  }
  // The identity last: a root without one is no machine yet, whatever else is in it.
  std::string id;
  for (const auto byte : randomBytes(16)) {
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[byte >> 4];
    id += kHex[byte & 0xf];
  }
  return writeFileAtomically(machineId, id + "\n", fileMode(0444), error);
}

}  // namespace ostrel::platform
