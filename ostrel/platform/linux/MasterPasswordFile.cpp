// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/MasterPasswordFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"

namespace ostrel::platform {

namespace native {

namespace {

std::string hashFile() {
  return systemPath(kMasterPasswordPath);
}

// Crypt-style hashing reads a C string, so a password with a NUL inside would count only up to it:
// "ab", NUL, "cd" would hash like "ab". The two setters run this on the new password before they
// touch the file.
bool acceptable(std::string_view password) {
  return !password.empty() && password.find('\0') == std::string_view::npos;
}

// The stored hash, nullopt when there is no file; `*status` tells a file that could not be read or
// does not hold a hash this service writes.
std::optional<std::string> storedHash(DiskImageStatus* status) {
  *status = kDiskImageNoError;
  const std::string path = hashFile();
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present and ends in a read error
  // instead of passing for "no password set". Errors other than ENOENT also go on to the read,
  // which reports them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  std::string error;
  std::optional<std::string> text = readWholeFile(path, &error);
  if (!text) {
    OSTREL_LOG_MESSAGE("cannot read the master password: " + error);
    *status = kDiskImageStorageFailed;
    return std::nullopt;
  }
  // Drops the one newline that store() appends, so that the check and the later verification see
  // the bare hash.
  if (!text->empty() && text->back() == '\n') text->pop_back();
  if (!isSecureHash(*text)) {
    OSTREL_LOG_MESSAGE("the stored master password is not a yescrypt hash");
    wipe(*text);
    *status = kDiskImageStorageFailed;
    return std::nullopt;
  }
  return text;
}

}  // namespace

// Looks only at the file's type, not its content: a damaged file still answers true here, while
// setMasterPassword then returns kDiskImageStorageFailed.
bool MasterPasswordFile::isMasterPasswordSet() {
  struct stat st {};
  return ::stat(hashFile().c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Overwrites whatever is there, so callers must first have checked the password and the current
// state.
DiskImageStatus MasterPasswordFile::store(std::string_view password) {
  std::optional<std::string> hash = hashPassword(password);
  if (!hash) {
    OSTREL_LOG_MESSAGE("libxcrypt could not hash the master password");
    return kDiskImageStorageFailed;
  }
  std::string line = *hash + "\n";
  wipe(*hash);
  const std::string path = hashFile();
  // The state folder of a machine made before this file existed may still be missing.
  const std::string folder = path.substr(0, path.rfind('/'));
  // Makes only the last folder of the path; its parent must exist. A folder already there is the
  // normal case.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    OSTREL_LOG_MESSAGE("cannot make " + folder);
    wipe(line);
    return kDiskImageStorageFailed;
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  // An unprivileged process may not give a file to root, so ownership is requested only when
  // running as root.
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  std::string error;
  const bool written = writeFileAtomically(path, line, options, &error);
  // Wiped before the result is looked at, so success and failure both clear it.
  wipe(line);
  if (!written) {
    OSTREL_LOG_MESSAGE("cannot store the master password: " + error);
    return kDiskImageStorageFailed;
  }
  return kDiskImageNoError;
}

DiskImageStatus MasterPasswordFile::setMasterPassword(std::string_view password) {
  if (!acceptable(password)) return kDiskImageInvalidPassword;
  DiskImageStatus status = kDiskImageNoError;
  std::optional<std::string> current = storedHash(&status);
  if (current) {
    wipe(*current);
    return kDiskImageAlreadySet;
  }
  // A file that is there but unreadable or damaged is not silently replaced.
  if (status != kDiskImageNoError) return status;
  return store(password);
}

DiskImageStatus MasterPasswordFile::changeMasterPassword(std::string_view newPassword, std::string_view oldPassword) {
  if (!acceptable(newPassword)) return kDiskImageInvalidPassword;
  DiskImageStatus status = kDiskImageNoError;
  std::optional<std::string> current = storedHash(&status);
  // No hash means either no file, which is kDiskImageNotSet, or an unusable one, whose error is
  // passed on.
  if (!current) return status == kDiskImageNoError ? kDiskImageNotSet : status;
  const bool matches = verifyPassword(oldPassword, *current);
  wipe(*current);
  if (!matches) return kDiskImageAuthenticationFailed;
  return store(newPassword);
}

DiskImageStatus MasterPasswordFile::changeEncryptedHomePassword(std::string_view, std::string_view,
                                                                const std::string&) {
  return kDiskImageNotSupported;
}

}  // namespace native
}  // namespace ostrel::platform
