// SPDX-License-Identifier: LGPL-2.1-or-later
// The account messages of writeconfig: the archive of a deleted account's home folder and the
// files beside the account's lines that useradd and userdel look after.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/SubordinateIDs.h"
#include "tools/writeconfig/HomeArchive.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

namespace {

// An account name as one file-name component: what the account files accept, and never a name
// that would step out of its folder.
bool isFileNameComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

FileDescriptor openSystemRoot() {
  return FileDescriptor(::open(platform::systemRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Removes `folder`/`name` when it is a regular file owned by `uid`, as userdel removes a mail
// spool; true when nothing that should go is left.
bool removeOwnedFile(int rootFd, const char* selector, const std::string& folder, const std::string& name,
                     std::int32_t uid) {
  FileDescriptor dir(openBeneathRoot(rootFd, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!dir) {
    if (errno == ENOENT) return true;
    say(std::string(selector) + " cannot open " + folder + ": " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    say(std::string(selector) + " cannot examine " + folder + "/" + printable(name) + ": " + std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != static_cast<uid_t>(uid)) {
    say(std::string(selector) + " left " + folder + "/" + printable(name) + ": not a file owned by " +
        std::to_string(uid));
    return true;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    say(std::string(selector) + " cannot remove " + folder + "/" + printable(name) + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool WriteConfigTool::createDiskImage_fromPath_asUID(const std::string& imagePath, const std::string& sourcePath,
                                                     std::int32_t uid) {
  static constexpr const char* kSelector = "createDiskImage:fromPath:asUID:";
  const FileDescriptor root = openSystemRoot();
  if (!root) {
    say(std::string(kSelector) + " cannot open the system root: " + std::strerror(errno));
    return false;
  }
  HomeArchiveOptions options;
  options.owner = 0;
  // Readable by administrators only; without an admin group, by root alone.
  options.group = platform::linuxGroupID(80).value_or(0);
  options.mode = 0640;
  std::string error;
  if (!writeHomeArchive(root.get(), platform::linuxPath(imagePath), platform::linuxPath(sourcePath), options, &error)) {
    say(std::string(kSelector) + " cannot archive " + printable(sourcePath) + " (user " + std::to_string(uid) +
        "): " + printable(error));
    return false;
  }
  return true;
}

bool WriteConfigTool::setUpSubordinateIDsForUser(const std::string& name) {
  static constexpr const char* kSelector = "setUpSubordinateIDsForUser:";
  if (!isFileNameComponent(name)) {
    say(std::string(kSelector) + " refused the name \"" + printable(name) + "\"");
    return false;
  }
  const platform::DirectoryStatus status = platform::allocateSubordinateIDs(platform::systemRoot(), name);
  if (status != platform::kDirectoryNoError) {
    say(std::string(kSelector) + " cannot give " + printable(name) + " subordinate IDs (" + std::to_string(status) +
        ")");
    return false;
  }
  return true;
}

bool WriteConfigTool::removeAccountFilesOfUser_userID(const std::string& name, std::int32_t uid) {
  static constexpr const char* kSelector = "removeAccountFilesOfUser:userID:";
  if (!isFileNameComponent(name) || uid < 0) {
    say(std::string(kSelector) + " refused the name \"" + printable(name) + "\" or the ID " + std::to_string(uid));
    return false;
  }
  const FileDescriptor root = openSystemRoot();
  if (!root) {
    say(std::string(kSelector) + " cannot open the system root: " + std::strerror(errno));
    return false;
  }
  bool result = removeOwnedFile(root.get(), kSelector, "/var/mail", name, uid);
  result = removeOwnedFile(root.get(), kSelector, "/var/spool/cron/crontabs", name, uid) && result;
  const platform::DirectoryStatus status =
      platform::removeSubordinateIDs(platform::systemRoot(), name, static_cast<std::uint32_t>(uid));
  if (status != platform::kDirectoryNoError) {
    say(std::string(kSelector) + " cannot remove the subordinate IDs of " + printable(name) + " (" +
        std::to_string(status) + ")");
    result = false;
  }
  return result;
}

}  // namespace ostrel::writeconfig
