// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Paths.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

namespace ostrel::platform {

namespace {

// Turns the library's own path names into places on the running machine and finds the folders
// shipped with it. linuxPath rewrites a path by the best matching row of kPlaces, and systemPath
// puts the result under systemRoot; the home and host lookups go through systemPath in turn. The
// resource and data folders come instead from where the object holding this code lies, with a
// compiled-in folder as the fallback. Environment overrides are read through environment(), which
// answers nothing in an elevated process.
std::optional<std::string> environment(const char* name) {
  if (isElevated()) return std::nullopt;
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so callers may look at the first character of a returned
  // value without a check.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// "/srv/m//" becomes "/srv/m", but "/" stays as it is: callers compare systemRoot() with "/" to
// tell the real system from another root.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An object of this unit, for dladdr: internal linkage, so its address is the one inside whichever
// object holds this code (a function's address could be a PLT entry of the program).
const char kLocationAnchor = 0;

// realpath allocates its result with malloc, hence the free deleter. It needs the path to exist,
// so a missing file or folder gives nullopt.
std::optional<std::string> canonical(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool endsWithFolder(std::string_view folder, std::string_view suffix) {
  // The strict size test keeps the index of the character before the suffix from wrapping below
  // zero. That character must be '/', so "/opt/mylib" does not end with the folder "lib".
  if (suffix.empty() || folder.size() <= suffix.size()) return false;
  return folder.substr(folder.size() - suffix.size()) == suffix && folder[folder.size() - suffix.size() - 1] == '/';
}

// The canonical folder of the object this code was linked into: libostrel.so, or the program
// itself when it links the library's objects statically (the loader names the main program "").
std::optional<std::string> ownObjectFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  std::string object;
  if (::dladdr1(&kLocationAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && map != nullptr &&
      map->l_name != nullptr && map->l_name[0] != '\0') {
    object = map->l_name;
  } else {
    // canonical() follows this link to the program's file, so the folder is the real one and not
    // /proc/self.
    object = "/proc/self/exe";
  }
  auto path = canonical(object);
  if (!path) return std::nullopt;
  return parentOf(*path);
}

// The resource folder that belongs with an object in `folder`. An installed object sits in the
// prefix's library, program or resource folder, whose names relative to the prefix are compiled
// in, so any prefix the tree was installed to works; an object of the build tree uses the build
// tree's resource folder (never for an elevated process: no setuid program runs from a build).
std::optional<std::string> resourceDirectoryBeside(const std::string& folder) {
  static constexpr std::string_view kResourceSubdir = OSTREL_INSTALL_RESOURCE_SUBDIR;
  if (!kResourceSubdir.empty()) {
    // Tested before the other two folders, because an object already in the resource folder needs
    // no rewriting.
    if (endsWithFolder(folder, kResourceSubdir)) return folder;
    for (const std::string_view installDir :
         {std::string_view(OSTREL_INSTALL_LIBDIR), std::string_view(OSTREL_INSTALL_BINDIR)}) {
      if (endsWithFolder(folder, installDir)) {
        // Only the suffix is cut, so the prefix keeps its slash: with "lib" as the library folder
        // and "lib/ostrel" as the resource folder, "/opt/x/lib" gives "/opt/x/" and then
        // "/opt/x/lib/ostrel".
        return folder.substr(0, folder.size() - installDir.size()) + std::string(kResourceSubdir);
      }
    }
  }
  if (isElevated()) return std::nullopt;
  const auto buildTree = canonical(OSTREL_BUILD_DIR);
  // The added slash keeps a sibling such as "/src/build2" from passing as part of "/src/build".
  if (buildTree && (folder == *buildTree || folder.starts_with(*buildTree + "/")))
    return std::string(OSTREL_BUILD_RESOURCE_DIR);
  return std::nullopt;
}

// The data folder that belongs with an object in `folder`: the installed prefix's, found the same
// way as its resource folder, or the build tree's resource folder, which holds both kinds.
std::optional<std::string> dataDirectoryBeside(const std::string& folder) {
  static constexpr std::string_view kDataSubdir = OSTREL_INSTALL_DATA_SUBDIR;
  static constexpr std::string_view kResourceSubdir = OSTREL_INSTALL_RESOURCE_SUBDIR;
  const auto resources = resourceDirectoryBeside(folder);
  if (!resources) return std::nullopt;
  // Swaps the resource suffix for the data suffix under the same prefix. A resource folder without
  // that suffix can only be the build tree's, which the next test returns as it is.
  if (!kDataSubdir.empty() && !kResourceSubdir.empty() && endsWithFolder(*resources, kResourceSubdir))
    return resources->substr(0, resources->size() - kResourceSubdir.size()) + std::string(kDataSubdir);
  if (*resources == OSTREL_BUILD_RESOURCE_DIR) return resources;
  return std::nullopt;
}

std::optional<std::string> passwdHome(const passwd* entry) {
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<std::string> passwdName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives a return of 0 with found left null, so both are tested. The name
  // points into the buffer and is copied before the buffer goes away.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

bool isElevated() noexcept {
  // A process whose real and effective ids agree, even when both are 0, does not count as elevated
  // and still honours the overrides.
  return getuid() != geteuid() || getgid() != getegid();
}

std::string systemRoot() {
  auto root = environment("OSTREL_ROOT");
  return root ? withoutTrailingSlashes(*root) : std::string("/");
}

namespace {

// Where a Linux system keeps each place: configuration under /etc/ostrel, state under
// /var/lib/ostrel, logs under /var/log/ostrel, shipped read-only content under /usr/share/ostrel,
// and the machine's own folder wherever Linux has one.
constexpr Place kPlaces[] = {
    {"/Users", "/home"},
    {"/Users/Deleted Users", "/var/lib/ostrel/deleted-users"},
    {"/Users/*/Library/Preferences", "/home/*/.config/ostrel/preferences"},
    {"/var/root", "/root"},
    {"/var/root/Library/Preferences", "/root/.config/ostrel/preferences"},
    {"~/Library/Preferences", "~/.config/ostrel/preferences"},
    {"/var/empty", "/nonexistent"},
    {"/System/Library/User Template", "/etc/ostrel/skel"},
    {"/System/Library/User Template/Non_localized", "/etc/skel"},
    {"/System/Library/KelpDaemons", "/usr/share/ostrel/jobs"},
    {"/System/Library/CoreServices/UpgradeUser", "/usr/libexec/ostrel/upgrade-user"},
    {"/Volumes", "/media"},
    {"/Library/User Pictures", "/usr/share/ostrel/pictures"},
    {"/Library/Logs/Console", "/var/log/ostrel/console"},
    {"/Library/Preferences", "/etc/ostrel/preferences"},
    {"/Library/Preferences/SystemConfiguration/com.corvel.PowerManagement.plist",
     "/var/lib/ostrel/power/PowerManagement.plist"},
    {"/etc/kcpassword", "/etc/ostrel/kcpassword"},
    {"/etc/hostconfig", "/etc/ostrel/hostconfig"},
    {"/var/db/dslocal/nodes/Default", "/var/lib/ostrel/directory"},
    {"/var/db/ClockOffset", "/var/lib/ostrel/clock-offset"},
    {"/var/db/DynamicDNS.plist", "/etc/ostrel/dynamic-dns.plist"},
    {"/var/db/NetworkBoot", "/var/lib/ostrel/network-boot"},
    {"/var/db/nvram.plist", "/var/lib/ostrel/firmware-variables.plist"},
    {"/var/db/Startup.plist", "/var/lib/ostrel/startup.plist"},
    {"/Library/Preferences/com.corvel.RemoteManagement.kelpd", "/etc/ostrel/sharing/remote-management"},
    {"/Library/Preferences/com.corvel.ScreenSharing.kelpd", "/etc/ostrel/sharing/screen-sharing"},
    {"/etc/httpd", "/etc/apache2"},
    {"/etc/httpd/httpd.conf", "/etc/apache2/apache2.conf"},
    {"/var/run/httpd.pid", "/run/apache2/apache2.pid"},
    {"/System/Library/RemoteAdminServer/Configuration", "/etc/ostrel/remote-admin-server"},
};

// Must stay equal to the path of its row in kPlaces: linuxPath recognises the current user's row
// by comparing with this text.
constexpr std::string_view kUserPreferences = "~/Library/Preferences";

// Splits at slashes and drops empty parts, so "/a//b/" gives "a" and "b". The parts are views into
// the argument, which must outlive them.
std::vector<std::string_view> componentsOf(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// Whether row `a` is more specific than row `b` (both match the same path).
bool moreSpecific(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if ((a[i] == "*") != (b[i] == "*")) return b[i] == "*";
  }
  return a.size() > b.size();
}

std::string userPreferencesPlace() {
  if (systemRoot() == "/") {
    // A relative XDG_CONFIG_HOME is ignored. Under another system root the variable is not
    // consulted, since it describes the real user's configuration.
    if (auto config = environment("XDG_CONFIG_HOME"); config && config->front() == '/')
      return withoutTrailingSlashes(*config) + "/ostrel/preferences";
  }
  return "~/.config/ostrel/preferences";
}

}  // namespace

std::span<const Place> places() noexcept {
  return kPlaces;
}

// Picks the most specific matching row, then builds its place and appends what the row did not
// cover. "/Users/guest/Library/Preferences/a.plist" matches the row with "*" in second position,
// which takes "guest" over and gives "/home/guest/.config/ostrel/preferences/a.plist". A path
// starting with "~name" is neither absolute nor the current user's and comes back unchanged.
std::string linuxPath(std::string_view path) {
  const bool tilde = path.starts_with("~/") || path == "~";
  if (!tilde && (path.empty() || path.front() != '/')) return std::string(path);
  const auto parts = componentsOf(path);
  const Place* best = nullptr;
  std::vector<std::string_view> bestParts;
  for (const Place& place : kPlaces) {
    auto rowParts = componentsOf(place.path);
    // A row longer than the path cannot be its prefix; skipping it here also keeps parts[i] in
    // range in the loop below.
    if ((place.path.front() == '~') != tilde || rowParts.size() > parts.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < rowParts.size() && matches; ++i)
      matches = rowParts[i] == "*" || rowParts[i] == parts[i];
    if (!matches || (best != nullptr && !moreSpecific(rowParts, bestParts))) continue;
    best = &place;
    bestParts = std::move(rowParts);
  }
  if (best == nullptr) return std::string(path);
  // The place with the row's "*" components filled in from the path, then the rest of the path.
  std::string result;
  std::size_t wildcard = 0;
  const bool userPreferences = best->path == kUserPreferences;
  // This place may start with "~", and the loop below would put a slash before it, so it is taken
  // whole and the loop gets nothing to do.
  if (userPreferences) result = userPreferencesPlace();
  for (const std::string_view part : componentsOf(userPreferences ? std::string_view() : best->linuxPlace)) {
    result += '/';
    if (part == "*") {
      while (wildcard < bestParts.size() && bestParts[wildcard] != "*") ++wildcard;
      // The row matched component by component, so the index of its "*" is also the index of the
      // name in the path. Stepping past it lets a further "*" take the next one.
      result += wildcard < bestParts.size() ? parts[wildcard++] : part;
    } else {
      result += part;
    }
  }
  for (std::size_t i = bestParts.size(); i < parts.size(); ++i) {
    result += '/';
    result += parts[i];
  }
  // Splitting lost a trailing slash, so it is put back.
  if (path.size() > 1 && path.back() == '/') result += '/';
  return result;
}

std::string systemPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  std::string mapped = linuxPath(absolutePath);
  const std::string root = systemRoot();
  // Joining "/" with an absolute path would double the slash; any other root has no trailing slash
  // and joins directly.
  if (root == "/") return mapped;
  return root + mapped;
}

std::string resourceDirectory() {
  // The override is read at each call, so a change takes effect at once; only the search below is
  // kept.
  if (auto dir = environment("OSTREL_RESOURCE_DIR")) return withoutTrailingSlashes(*dir);
  // Found once: the objects do not move while the process runs.
  static const std::string found = [] {
    const auto folder = ownObjectFolder();
    auto beside = folder ? resourceDirectoryBeside(*folder) : std::nullopt;
    return withoutTrailingSlashes(beside ? *beside : std::string(OSTREL_INSTALL_RESOURCE_DIR));
  }();
  return found;
}

std::string resourcePath(std::string_view name) {
  return resourceDirectory() + "/" + std::string(name);
}

std::string dataDirectory() {
  if (auto dir = environment("OSTREL_DATA_DIR")) return withoutTrailingSlashes(*dir);
  static const std::string found = [] {
    const auto folder = ownObjectFolder();
    auto beside = folder ? dataDirectoryBeside(*folder) : std::nullopt;
    return withoutTrailingSlashes(beside ? *beside : std::string(OSTREL_INSTALL_DATA_DIR));
  }();
  return found;
}

std::string dataPath(std::string_view name) {
  return dataDirectory() + "/" + std::string(name);
}

std::optional<std::string> currentUserName() {
  // The password database comes first, so USER counts only for a user id that has no entry there.
  if (auto name = passwdName(geteuid())) return name;
  if (auto user = environment("USER")) return user;
  return std::nullopt;
}

std::string currentUserHome() {
  if (systemRoot() != "/") {
    const auto name = currentUserName();
    // A process without a login name shares root's home under this root, as there is no name to
    // build a path from.
    if (geteuid() == 0 || !name) return systemPath("/var/root");
    return systemPath("/Users/" + *name);
  }
  if (auto home = environment("HOME")) return withoutTrailingSlashes(*home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0) {
    if (auto home = passwdHome(found)) return *home;
  }
  return "/";
}

std::optional<std::string> homeOfUser(const std::string& name) {
  // The name becomes a path component below, so a slash, "." or ".." could lead out of the users'
  // folder.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  // Existence is not checked here: under another root, each name that passed the test above gets a
  // path.
  if (systemRoot() != "/") return systemPath(name == "root" ? std::string("/var/root") : "/Users/" + name);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return passwdHome(found);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const auto slash = path.find('/');
  // For "~guest/x" the slash is at 6, so the name is the 5 characters from 1 and the rest, "/x",
  // keeps its slash.
  const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (name.empty()) return currentUserHome() + rest;
  auto home = homeOfUser(name);
  // An unknown user leaves the path as written, with its "~".
  return home ? *home + rest : path;
}

std::string standardizePath(const std::string& path) {
  const std::string expanded = expandTilde(path);
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  // The parts are views into expanded, which has to stay unchanged until the result is joined.
  std::vector<std::string_view> parts;
  std::string_view rest(expanded);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it, so "/a/b/../c" gives "/a/c". With no name left to
      // cancel, a relative path keeps it, as in "../../x", and an absolute path drops it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  // Reached by an empty path and by a relative one that cancels out, such as "a/..".
  if (result.empty()) result = ".";
  return result;
}

std::optional<std::string> hostIdentity() {
  std::ifstream in(systemPath("/etc/machine-id"));
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
  // A first line holding only blanks counts as no identity, just like an empty one.
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace ostrel::platform
