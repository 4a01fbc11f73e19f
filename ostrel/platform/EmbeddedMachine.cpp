// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/EmbeddedMachine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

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

}  // namespace

bool initializeEmbeddedMachine(const std::string& root, std::string* error) {
  if (root.empty()) {
    if (error) *error = "no system root given";
    return false;
  }
  const std::string machineId = root + "/etc/machine-id";
  struct stat st {};
  if (::lstat(machineId.c_str(), &st) == 0) {
    if (error) *error = root + " already holds a machine";
    return false;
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
  std::string id;
  for (const auto byte : randomBytes(16)) {
    static constexpr char kHex[] = "0123456789abcdef";
    id += kHex[byte >> 4];
    id += kHex[byte & 0xf];
  }
  return writeFileAtomically(machineId, id + "\n", fileMode(0444), error);
}

}  // namespace ostrel::platform
