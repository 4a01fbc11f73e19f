// SPDX-License-Identifier: LGPL-2.1-or-later
// The account's own web-server configuration file, written and removed through the helper tool.

#define OSTREL_LOG_UNIT "User"

#include <sys/stat.h>

#include <cerrno>

#include "ostrel/accounts/User.h"
#include "ostrel/core/AtomicFile.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/util/UserUtilities.h"

namespace ostrel {

namespace {

// The folder of the per-user files. Debian's Apache keeps its configuration in /etc/apache2, so
// the folder needs no other place; the web server's configuration includes it.
constexpr std::string_view kUsersFolder = "/etc/apache2/users";
// The template's one placeholder, for the home folder path.
constexpr std::string_view kPlaceholder = "%@";

}  // namespace

std::optional<std::string> User::HTTPConfigFilePath() {
  const std::string& shortName = name();
  // The name stands in the path as one file name, never as a way out of the folder.
  if (shortName.empty() || shortName == "." || shortName == ".." || shortName.find('/') != std::string::npos ||
      shortName.find('\0') != std::string::npos)
    return std::nullopt;
  return platform::linuxPath(kUsersFolder) + "/" + shortName + ".conf";
}

bool User::createHTTPConfig() {
  const std::optional<std::string> path = HTTPConfigFilePath();
  if (!path) return false;
  std::string error;
  const std::optional<std::string> format = readWholeFile(platform::dataPath("httpuserconfig"), &error);
  if (!format) {
    OSTREL_LOG_MESSAGE("cannot read the web-sharing template: " + error);
    return false;
  }
  const std::optional<std::string> home = homeDirectory();
  if (!home) {
    OSTREL_LOG_MESSAGE("no home folder to share for " + name());
    return false;
  }
  std::string text = *format;
  if (const auto at = text.find(kPlaceholder); at != std::string::npos) text.replace(at, kPlaceholder.size(), *home);

  std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool(OSTREL_GATE_NOT_CONNECTED);
  if (!tool) return false;
  const std::string folder = path->substr(0, path->rfind('/'));
  struct stat st {};
  if (::stat(platform::systemPath(folder).c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    tool->createPath_attributes(folder, Dictionary());
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }
  Dictionary attributes;
  attributes.set(kFilePosixPermissions, Value(std::int64_t{0644}));
  return tool->createFileWithContents_path_attributes(Data(text.begin(), text.end()), *path, attributes);
}

bool User::deleteHTTPConfig() {
  const std::optional<std::string> path = HTTPConfigFilePath();
  if (!path) return false;
  std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool(OSTREL_GATE_NOT_CONNECTED);
  if (!tool) return false;
  return tool->removeFileAtPath(*path);
}

}  // namespace ostrel
