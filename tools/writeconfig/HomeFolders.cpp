// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/HomeFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "ostrel/platform/Paths.h"

namespace ostrel::writeconfig {
namespace {

// Turns a message's parameters into a checked HomeRequest, then builds that home in a fixed order:
// make the empty folder, copy the template folders into it, hand it over. Work goes through open
// descriptors of the parent and the home, and the inode and device noted at creation tell later
// steps whether the name still leads to the same folder. The account gets the folder itself only
// in the last step, so a failure before that never leaves it owning a half-filled home.
constexpr const char* kTemplate = "/System/Library/User Template";

// A value that is neither an integer nor a string leaves `number` at -1 and is refused by the
// range check. Text must be a decimal number from end to end: "501" gives 501, while "501x", "
// 501" and the empty string give nullopt.
std::optional<std::uint32_t> idFrom(const Value* value) {
  if (value == nullptr) return std::nullopt;
  std::int64_t number = -1;
  if (const auto integer = value->integerValue()) {
    number = *integer;
  } else if (const std::string* text = value->stringValue()) {
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  }
  // 4294967295 is (uid_t)-1, which chown reads as "leave the owner unchanged", so it cannot stand
  // for an account or group.
  if (number < 0 || number >= 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// The whole text must be octal digits: "022" gives 18, while "028" stops at the 8 and gives
// nullopt. 07777 is the largest value that fits the permission, set-ID and sticky bits.
std::optional<mode_t> octal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 8);
  if (ec != std::errc() || end != text->data() + text->size() || value > 07777) return std::nullopt;
  return static_cast<mode_t>(value);
}

}  // namespace

std::optional<HomeRequest> homeRequestFrom(const Dictionary& parameters, std::string* error) {
  HomeRequest request;
  const Value* path = parameters.find("path");
  if (path == nullptr || path->stringValue() == nullptr) {
    *error = "has no \"path\" string";
    return std::nullopt;
  }
  request.path = *path->stringValue();
  const auto owner = idFrom(parameters.find("userID"));
  const auto group = idFrom(parameters.find("groupID"));
  if (!owner || !group) {
    *error = "has no valid \"userID\" and \"groupID\"";
    return std::nullopt;
  }
  request.owner = *owner;
  request.group = *group;
  request.language = "English";
  if (const Value* language = parameters.find("HomeDirectoryLanguage")) {
    const std::string* name = language->stringValue();
    // The name becomes one component of the template path, so a slash, "." or ".." would lead to
    // another folder. The explicit length 2 keeps the NUL in the searched set.
    if (name == nullptr || name->empty() || *name == "." || *name == ".." ||
        name->find_first_of(std::string("/\0", 2)) != std::string::npos) {
      *error = "has a \"HomeDirectoryLanguage\" that is not a plain name";
      return std::nullopt;
    }
    request.language = *name;
  }
  return request;
}

mode_t homeFolderMode(RootFiles& files) {
  // The mask keeps the sticky bit but drops set-user-ID and set-group-ID: 2750 becomes 0750. A
  // malformed HOME_MODE counts as unset and falls through to UMASK.
  if (const auto mode = octal(files.loginDefinition("HOME_MODE"))) return *mode & 01777;
  // A malformed UMASK also gives 022. With 027 the result is 0777 & ~027 = 0750.
  const mode_t umask = octal(files.loginDefinition("UMASK")).value_or(022);
  return 0777 & ~umask;
}

bool createHome(RootFiles& files, const HomeRequest& request, std::string* error,
                const std::function<void()>& afterCreate) {
  auto path = files.check(request.path);
  if (!path) {
    *error = files.error();
    return false;
  }
  // Makes every component but the last, which mkdirat must create itself so that an existing entry
  // is noticed.
  const FileDescriptor parent = files.makeFolders(*path, path->parts.size() - 1);
  if (!parent) {
    *error = files.error();
    return false;
  }
  const std::string& name = path->name();
  // The mkdirat call is also the existence test: it fails with EEXIST for anything at the name,
  // even a dangling link, leaving no gap between checking and making.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) {
    *error =
        path->place + (errno == EEXIST ? ": something is there already" : std::string(": ") + std::strerror(errno));
    return false;
  }
  const FileDescriptor home(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!home || ::fstat(home.get(), &st) != 0) {
    // Replaced between the mkdir and the open: whatever is there now is not ours to touch.
    *error = path->place + ": replaced while it was made";
    return false;
  }
  // Removes the home made here, only while the name still leads to it.
  const auto removeOurs = [&] {
    struct stat now {};
    // Inode numbers are unique only within one file system, so the device has to match too.
    if (::fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev) {
      (void)removeTree(parent.get(), name);
    }
  };
  if (afterCreate) afterCreate();

  CopyOptions options;
  options.owner = request.owner;
  options.group = request.group;
  // The language folder is copied first, so its entries stay when Non_localized holds the same
  // names.
  options.keepExisting = true;
  for (const std::string& folder :
       {std::string(kTemplate) + "/" + request.language + ".lproj", std::string(kTemplate) + "/Non_localized"}) {
    auto templatePath = files.check(folder);
    if (!templatePath) continue;
    const FileDescriptor source = files.open(*templatePath, O_RDONLY | O_DIRECTORY);
    if (!source) {
      // Only a missing folder is passed over; any other failure to open it undoes the home.
      if (errno == ENOENT) continue;  // no template in this language
      *error = files.error();
      removeOurs();
      return false;
    }
    if (!copyFolderContents(source.get(), home.get(), options)) {
      *error = path->place + ": copying the template from " + templatePath->place + ": " + std::strerror(errno);
      removeOurs();
      return false;
    }
  }
  // Given away only while the path still leads to it: a home moved aside meanwhile stays the
  // tool's, and whatever took its place is left alone.
  struct stat now {};
  if (::fstatat(parent.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev) {
    *error = path->place + ": replaced while it was filled";
    return false;
  }
  // The folder is still 0700 when its owner changes, so nobody but the account gains access before
  // the final mode is set.
  if (::fchown(home.get(), request.owner, request.group) != 0 || ::fchmod(home.get(), homeFolderMode(files)) != 0) {
    *error = path->place + ": " + std::strerror(errno);
    removeOurs();
    return false;
  }
  return true;
}

}  // namespace ostrel::writeconfig
