// SPDX-License-Identifier: LGPL-2.1-or-later
// The home folder operations of User: the standard path, creation from the user template and
// renaming, all carried out by the helper tool.
#define OSTREL_LOG_UNIT "User"

#include <sys/stat.h>

#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"

namespace ostrel {
namespace {

constexpr const char* kUsersFolder = "/Users/";
// The file's presence on disk keeps createHomeDirectoryWithParameters from adding a default
// "PublicSPName"; its contents are not read here.
constexpr const char* kServerVersionFile = "/System/Library/CoreServices/ServerVersion.plist";
// The share point's name, made from the account's full name.
constexpr std::string_view kPublicSharePointFormat = "%@'s Public Folder";

// Uses lstat, so a symbolic link counts as existing even when its target is gone. Any lstat
// failure, a denied permission included, reads as absent.
bool existsNoFollow(const std::string& absolutePath) {
  struct stat st {};
  return ::lstat(platform::systemPath(absolutePath).c_str(), &st) == 0;
}

// The first string of a "CorvelLanguages" array, or none.
std::optional<std::string> firstLanguage(const std::optional<Value>& languages) {
  if (!languages) return std::nullopt;
  const Array* list = languages->arrayValue();
  if (list == nullptr || list->empty()) return std::nullopt;
  const std::string* first = (*list)[0].stringValue();
  if (first == nullptr) return std::nullopt;
  return *first;
}

// The current user's own list is asked first, then the one set for any user on this host. A
// missing, empty or non-string first entry falls through to the next source, and "English" ends
// the chain, so the result is never missing.
std::string templateLanguage() {
  platform::PreferenceStore& store = *platform::services().preferenceStore;
  const std::string global(platform::kAnyApplicationDomain);
  if (auto language = firstLanguage(store.copyValue("CorvelLanguages", global, platform::PreferenceUser::CurrentUser,
                                                    platform::PreferenceHost::AnyHost))) {
    return *language;
  }
  if (auto language = firstLanguage(store.copyValue("CorvelLanguages", global, platform::PreferenceUser::AnyUser,
                                                    platform::PreferenceHost::CurrentHost))) {
    return *language;
  }
  return "English";
}

// For "Ann Lee" the result is "Ann Lee's Public Folder". Only the format's own placeholder is
// replaced, so a "%@" inside the full name stays as it is.
std::string publicSharePointName(const std::string& fullName) {
  std::string name(kPublicSharePointFormat);
  name.replace(name.find("%@"), 2, fullName);
  return name;
}

// A plain path component for a home folder's new name.
bool isFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::string User::defaultHomeDirectory() const {
  return platform::linuxPath(std::string(kUsersFolder) + name());
}

// The paths are compared as plain text: a trailing slash or a linked path to the same folder gives
// false, as does a missing home.
bool User::isHomeDirInStandartPlace() {
  const std::optional<std::string> home = homeDirectory();
  return home && *home == defaultHomeDirectory();
}

bool User::createHomeDirectory() {
  return createHomeDirectoryWithParameters(std::nullopt);
}

bool User::createHomeDirectoryWithParameters(const std::optional<Dictionary>& parameters) {
  if (!frame::ToolLiaison::sharedToolLiaison()->isConnected()) return false;
  const std::optional<std::string> home = homeDirectory();
  // The path must be absolute; the leading slash also guarantees that the rfind below finds one.
  if (!home || home->empty() || home->front() != '/') return false;
  if (existsNoFollow(*home)) {
    log::line("Directory at path:" + *home + " already exists");
    return false;
  }
  std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool();
  if (!tool) return false;
  // The folder that holds the home; the tool resolves links in its path inside the root.
  const std::string parent = home->substr(0, std::max<std::size_t>(home->rfind('/'), 1));
  // For "/home/ann" the parent is "/home"; for "/ann" the slash is at 0, and the minimum length of
  // 1 keeps "/". The result is not looked at: only createHomeDirectory below decides what is
  // returned.
  tool->createPath_attributes(parent, std::nullopt);

  Dictionary sent = parameters.value_or(Dictionary{});
  // Both lookups come before this method adds its own entries, so they tell what the caller chose.
  // Language and share point name are the only two entries that yield to the caller; path, IDs and
  // names are set from the account regardless.
  const bool callerLanguage = sent.find("HomeDirectoryLanguage") != nullptr;
  const bool callerSharePoint = sent.find("PublicSPName") != nullptr;
  sent.set("path", Value(*home));
  sent.set("generatedUID", Value(generatedUID().value_or("")));
  sent.set("username", Value(name()));
  sent.set("userfullname", Value(fullName()));
  sent.set("userID", Value(std::to_string(userID())));
  sent.set("groupID", Value(std::to_string(groupID())));
  if (!callerLanguage) sent.set("HomeDirectoryLanguage", Value(templateLanguage()));
  if (mCachedPassword) sent.set("password", Value(*mCachedPassword));
  // The default name is sent only if the caller gave none, the server version file is absent and
  // the account is not the guest.
  if (!callerSharePoint && !existsNoFollow(kServerVersionFile) && !isGuestUser()) {
    sent.set("PublicSPName", Value(publicSharePointName(fullName())));
  }
  const bool created = tool->createHomeDirectory(sent);
  // The password's copy in the parameters goes no further.
  if (Value* password = sent.find("password")) {
    if (std::string* text = const_cast<std::string*>(password->stringValue())) {
      std::fill(text->begin(), text->end(), '\0');
    }
  }
  if (created) _postDistributedNotification(kUserHomeDirCreatedNotification);
  return created;
}

bool User::renameHomeDirectory(const std::string& newName) {
  if (!frame::ToolLiaison::sharedToolLiaison()->isConnected()) {
    OSTREL_LOG_NOT_CONNECTED();
    return false;
  }
  // A name with a slash, or "." or "..", would lead the joined path away from a direct child of
  // the users folder.
  if (!isFolderName(newName)) return false;
  const std::string newPath = platform::linuxPath(std::string(kUsersFolder) + newName);
  std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool(OSTREL_GATE_NOT_CONNECTED);
  if (!tool) return false;
  const bool renamed = tool->renameHomeDirectory_to(homeDirectory().value_or(""), newPath);
  // The record changes only after the tool reports success, so a failed rename leaves it naming
  // the old folder.
  if (renamed) setHomeDirectory(newPath);
  return renamed;
}

}  // namespace ostrel
