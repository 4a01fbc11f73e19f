#include "ostrel/platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace ostrel::platform {

namespace {

std::optional<std::string> environment(const char* name) {
  if (isElevated()) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<std::string> passwdHome(const passwd* entry) {
  if (entry == nullptr || entry->pw_dir == nullptr) return std::nullopt;
  return std::string(entry->pw_dir);
}

std::optional<std::string> passwdName(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

bool isElevated() noexcept {
  return getuid() != geteuid() || getgid() != getegid();
}

std::string systemRoot() {
  auto root = environment("OSTREL_ROOT");
  return root ? withoutTrailingSlashes(*root) : std::string("/");
}

std::string systemPath(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return std::string(absolutePath);
  const std::string root = systemRoot();
  if (root == "/") return std::string(absolutePath);
  return root + std::string(absolutePath);
}

std::string resourceDirectory() {
  auto dir = environment("OSTREL_RESOURCE_DIR");
  return withoutTrailingSlashes(dir ? *dir : std::string(OSTREL_INSTALL_RESOURCE_DIR));
}

std::string resourcePath(std::string_view name) {
  return resourceDirectory() + "/" + std::string(name);
}

std::optional<std::string> currentUserName() {
  if (auto name = passwdName(geteuid())) return name;
  if (auto user = environment("USER")) return user;
  return std::nullopt;
}

std::string currentUserHome() {
  if (systemRoot() != "/") {
    auto name = currentUserName();
    return systemPath("/Users/" + name.value_or("root"));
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
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  if (systemRoot() != "/") return systemPath("/Users/" + name);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  return passwdHome(found);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const auto slash = path.find('/');
  const std::string name = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (name.empty()) return currentUserHome() + rest;
  auto home = homeOfUser(name);
  return home ? *home + rest : path;
}

std::string standardizePath(const std::string& path) {
  const std::string expanded = expandTilde(path);
  const bool absolute = !expanded.empty() && expanded.front() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(expanded);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  if (result.empty()) result = ".";
  return result;
}

std::optional<std::string> hostIdentity() {
  std::ifstream in(systemPath("/etc/machine-id"));
  std::string id;
  if (!in || !std::getline(in, id)) return std::nullopt;
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace ostrel::platform
