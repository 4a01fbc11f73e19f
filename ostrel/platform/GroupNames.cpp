// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/GroupNames.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "ostrel/platform/Paths.h"

namespace ostrel::platform {

namespace {

// "staff" is Debian's "users", never Debian's own "staff" (gid 50), whose members may write
// /usr/local, which is on root's PATH. Debian has no "admin", and gid 80 is free in its
// base-passwd. "lpadmin" gets its ID when the printing system makes it.
constexpr GroupPlace kGroupPlaces[] = {
    {"staff", 20, "users", 100},
    {"_lpadmin", 98, "lpadmin", std::nullopt},
    {"wheel", 0, "root", 0},
    {"admin", 80, "admin", 80},
};

// The ID of the named group in the system root's etc/group.
std::optional<std::uint32_t> groupFileID(std::string_view name) {
  std::ifstream in(systemPath("/etc/group"));
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view view(line);
    const auto first = view.find(':');
    if (first == std::string_view::npos || view.substr(0, first) != name) continue;
    const auto second = view.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const auto third = view.find(':', second + 1);
    const std::string_view text = view.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    std::uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace

std::span<const GroupPlace> groupPlaces() noexcept {
  return kGroupPlaces;
}

std::string linuxGroupName(std::string_view name) {
  for (const GroupPlace& row : kGroupPlaces) {
    if (row.name == name) return std::string(row.linuxName);
  }
  return std::string(name);
}

std::optional<std::uint32_t> linuxGroupID(std::uint32_t id) {
  for (const GroupPlace& row : kGroupPlaces) {
    if (row.id != id) continue;
    if (row.linuxID) return row.linuxID;
    return groupFileID(row.linuxName);
  }
  return id;
}

std::optional<std::uint32_t> systemGroupID(std::string_view linuxName) {
  if (systemRoot() != "/") return groupFileID(linuxName);
  const std::string name(linuxName);
  const long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  group entry{};
  group* found = nullptr;
  for (;;) {
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  if (found == nullptr) return std::nullopt;
  return static_cast<std::uint32_t>(found->gr_gid);
}

}  // namespace ostrel::platform
