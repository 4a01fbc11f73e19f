// SPDX-License-Identifier: LGPL-2.1-or-later
// Commit, revert and delete of User, the deleted-accounts list and the archive of a deleted
// account's home folder.

#define OSTREL_LOG_UNIT "User"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"
#include "ostrel/util/UserUtilities.h"

namespace ostrel {

namespace {

constexpr std::string_view kAccountsDomain = "com.corvel.preferences.accounts";
constexpr std::string_view kDeletedUsersKey = "deletedUsers";
constexpr std::size_t kDeletedUsersLimit = 475;
// The archive's extension: a gzip-compressed tar, which is what the helper writes.
constexpr std::string_view kArchiveExtension = "tar.gz";

std::string typeName(std::string_view type) {
  return std::string(type);
}

// The copy of the list this process holds, read from the store on first use.
std::optional<Array>& deletedUsersCopy() {
  static std::optional<Array>* copy = new std::optional<Array>();
  return *copy;
}

const std::string* textOf(const Dictionary& entry, std::string_view key) {
  const Value* value = entry.find(key);
  return value != nullptr ? value->stringValue() : nullptr;
}

// A value entry's "attributeValue", skipping absent and null values.
const Value* presentValue(const Value& entry) {
  const Value* value = platform::valueOfEntry(entry);
  return value != nullptr && !value->isNull() ? value : nullptr;
}

// A name that stands for one file-name component.
bool isFileNameComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool existsInRoot(const std::string& linuxPathName) {
  struct stat st {};
  return ::lstat(platform::systemPath(linuxPathName).c_str(), &st) == 0;
}

// `text` cut to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string cutUtf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// ---- The deleted-accounts list ----

Array& User::_deletedUsers() {
  std::optional<Array>& copy = deletedUsersCopy();
  if (!copy) {
    const std::optional<Value> stored = platform::services().preferenceStore->copyValue(
        std::string(kDeletedUsersKey), std::string(kAccountsDomain), platform::PreferenceUser::AnyUser,
        platform::PreferenceHost::CurrentHost);
    const Array* list = stored ? stored->arrayValue() : nullptr;
    copy = list != nullptr ? *list : Array();
  }
  return *copy;
}

void User::_writeDeletedUsers() {
  const std::string domain(kAccountsDomain);
  UserUtilities::setMachineArray_forKey_inDomain(_deletedUsers(), std::string(kDeletedUsersKey), domain);
  UserUtilities::setMachinePreferencesForDomain(domain);
}

void User::_resetDeletedUsersForTesting() {
  deletedUsersCopy().reset();
}

// ---- Commit and revert ----

bool User::commitChanges() {
  if (isNewUser()) {
    _setRecordName(mCachedName);

    // A deleted account of the same short or full name gives its ID back, unless it is taken.
    Array& deleted = _deletedUsers();
    const std::string currentFullName = fullName();
    for (std::size_t i = 0; i < deleted.size(); ++i) {
      const Dictionary* entry = deleted[i].dictionaryValue();
      if (entry == nullptr) continue;
      const std::string* oldName = textOf(*entry, "name");
      const std::string* oldFullName = textOf(*entry, platform::kDS1AttrRealName);
      if (!((oldName != nullptr && *oldName == name()) || (oldFullName != nullptr && *oldFullName == currentFullName)))
        continue;
      const Value* id = entry->find(platform::kDS1AttrUniqueID);
      const std::optional<std::int64_t> oldID = id != nullptr ? id->integerValue() : std::nullopt;
      if (oldID && *oldID >= 0 && *oldID <= INT32_MAX &&
          !findUserByID_searchParent(static_cast<std::uint32_t>(*oldID), false)) {
        setUserID(static_cast<std::int32_t>(*oldID));
      }
      deleted.erase(i);
      _writeDeletedUsers();
      break;
    }

    Dictionary attributes;
    for (const Dictionary::Entry& cached : mCache) {
      if (const Array* list = cached.value().arrayValue()) {
        Array values;
        for (const Value& element : *list) {
          if (const Value* value = presentValue(element)) values.push_back(*value);
        }
        // An emptied list has no first value: the attribute is simply not created.
        if (!values.empty()) attributes.set(cached.key(), Value(std::move(values)));
      } else if (const Value* value = presentValue(cached.value())) {
        attributes.set(cached.key(), *value);
      }
    }
    // The IDs last: until a record has both it is kept in the store alone, so the attributes
    // before them do not each rewrite the account files; the last write makes the lines whole.
    Dictionary ordered;
    ordered.reserve(attributes.size());
    for (const Dictionary::Entry& attribute : attributes) {
      if (attribute.key() != platform::kDS1AttrUniqueID && attribute.key() != platform::kDS1AttrPrimaryGroupID)
        ordered.set(attribute.key(), attribute.value());
    }
    for (const std::string_view last : {platform::kDS1AttrPrimaryGroupID, platform::kDS1AttrUniqueID}) {
      if (const Value* value = attributes.find(last)) ordered.set(std::string(last), *value);
    }
    if (!createRecordInNode_withAttributes(DSNode::openDefaultLocalNode(), ordered)) return false;

    // Without a staged password the account gets the no-login one, as fresh defaults stage it.
    const std::shared_ptr<DSNode> recordNode = node();
    const bool result =
        recordNode->setPasswordAsRoot_forUser(mCachedPassword ? std::string_view(*mCachedPassword) : "*", name());
    _postDistributedNotification(kUserWasAddedNotification);
    for (const char* groupName : {"staff", "_lpadmin"}) {
      if (const std::shared_ptr<Group> group = Group::findGroupByName(platform::linuxGroupName(groupName))) {
        (void)group->addMemberUUID_name(generatedUID(), name());
      }
    }
    // The ranges useradd gives an ordinary account, so that it can run rootless containers.
    if (auto tool = frame::gatedTool()) (void)tool->setUpSubordinateIDsForUser(name());
    revertChanges();
    return result;
  }

  open();
  bool result = true;
  if (mCachedName != DSRecord::name()) {
    result = setRecordNameTo(mCachedName);
    // Kept also when the rename failed, so that a later commit does not try it again.
    _setRecordName(mCachedName);
    _postDistributedNotification(kUserNameDidChangeNotification);
  }
  const std::vector<std::string> modified = mModifiedFields;
  // Removing what is not there is already done: only an attribute the record has is removed, so
  // that staging a first value (a hint the account never had) is no failure.
  const auto removeWhole = [this](const std::string& type) {
    return !attributeForType_fullInfo(type, false).has_value() || removeAttribute(type);
  };
  for (const std::string& type : modified) {
    const Value* entry = mCache.find(type);
    if (entry == nullptr) {
      result = removeWhole(type) && result;
    } else if (const Array* list = entry->arrayValue()) {
      result = removeWhole(type) && result;
      bool first = true;
      for (const Value& element : *list) {
        const Value* value = presentValue(element);
        if (value == nullptr) continue;
        result = (first ? addAttribute_value(type, *value) : addValue_toAttributeType(*value, type)) && result;
        first = false;
      }
    } else if (const std::optional<std::uint32_t> valueID = platform::valueIDOfEntry(*entry)) {
      if (const Value* value = presentValue(*entry)) {
        result = setValue_withValueID_forAttributeType(*value, *valueID, type) && result;
      } else {
        result = removeValueID_fromAttributeType(*valueID, type) && result;
      }
    } else {
      result = removeWhole(type) && result;
      if (const Value* value = presentValue(*entry)) result = addAttribute_value(type, *value) && result;
    }
  }
  for (const std::string& type : modified) {
    if (type == platform::kDS1AttrRealName) _postDistributedNotification(kFullUserNameDidChangeNotification);
    if (type == platform::kDS1AttrAuthenticationHint) _postDistributedNotification(kUserHintDidChangeNotification);
    if (type == platform::kDS1AttrPicture || type == platform::kDSNAttrJPEGPhoto)
      _postDistributedNotification(kUserPictureDidChangeNotification);
    if (type == platform::kDS1AttrUniqueID) _postDistributedNotification(kUserUIDDidChangeNotification);
  }
  if (mCachedPassword) {
    const bool set = node() && node()->setPasswordAsRoot_forUser(*mCachedPassword, name());
    if (set) _postDistributedNotification(kUserPasswordDidChangeNotification);
    result = set && result;
  }
  close();
  revertChanges();
  return result;
}

void User::revertChanges() {
  mCache.clear();
  mModifiedFields.clear();
  if (node()) {
    _cacheUserInfo();
  } else {
    _setDefaults();
  }
}

void User::setName(const std::string& newName) {
  const bool password = userCanChangePassword();
  const bool hint = userCanChangeHint();
  const bool picture = userCanChangePicture();
  const bool linkedIdentity = userCanChangeLinkedIdentityName();
  const bool certificate = userCanChangeCertificate();
  mCachedName = newName;
  if (password) setUserCanChangePassword(true);
  if (hint) setUserCanChangeHint(true);
  if (picture) setUserCanChangePicture(true);
  if (linkedIdentity) setUserCanChangeLinkedIdentityName(true);
  if (certificate) setUserCanChangeCertificate(true);
}

bool User::setFullNameImmideately(const std::string& newFullName) {
  if (!_setValue_forKey(Value(newFullName), typeName(platform::kDS1AttrRealName))) return false;
  _postDistributedNotification(kFullUserNameDidChangeNotification);
  return true;
}

std::optional<std::string> User::userFullNameDidChangeExternally() {
  const std::optional<Value> value = _recacheAttribute(typeName(platform::kDS1AttrRealName));
  if (!value || value->stringValue() == nullptr) return std::nullopt;
  return *value->stringValue();
}

void User::userPictureDidChangeExternally() {
  (void)_recacheAttribute(typeName(platform::kDS1AttrPicture));
  (void)_recacheAttribute(typeName(platform::kDSNAttrJPEGPhoto));
}

void User::familySettingsDidChangeExternally() {
  (void)_recacheAttribute(typeName(platform::kDS1AttrBraskSettings));
}

// ---- Delete ----

bool User::deleteUser() {
  if (const std::shared_ptr<Group> privateGroup = Group::findGroupByName(name())) {
    if (privateGroup->gid() == groupID() && privateGroup->name() != platform::linuxGroupName("admin")) {
      const Array& members = privateGroup->arrayOfMemberNames();
      const std::string* only = members.size() == 1 ? members[0].stringValue() : nullptr;
      if (members.empty() || (only != nullptr && !only->empty())) (void)privateGroup->deleteGroup();
    }
  }
  revertChanges();
  if (isAdministrator() && !hasMobileHomeDirectory()) setAdministrator(false);
  for (const char* groupName : {"staff", "_lpadmin"}) {
    if (const std::shared_ptr<Group> group = Group::findGroupByName(platform::linuxGroupName(groupName))) {
      (void)group->removeMemberUUID_name(generatedUID(), name());
    }
  }

  // Kept before the record goes: the payload and the list entry come from these.
  const std::int32_t uid = userID();
  const std::string realName = fullName();
  open();
  if (!deleteRecord()) {
    close();
    return false;
  }
  _cleanUpDeletedRecord();
  close();
  _postDistributedNotification(kUserWasRemovedNotification);
  (void)deleteHTTPConfig();

  if (auto tool = frame::gatedTool("Cannot removeFileAtPath without first being authenticated")) {
    if (isFileNameComponent(name()))
      (void)tool->removeFileAtPath(platform::linuxPath("/Library/Logs/Console/" + name()));
    if (isFileNameComponent(name()) && uid >= 0) (void)tool->removeAccountFilesOfUser_userID(name(), uid);
  }

  Array& deleted = _deletedUsers();
  if (deleted.size() > kDeletedUsersLimit - 1) {
    // The entry with the earliest date goes; with none earlier than now, the first.
    const Date now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    std::size_t oldest = 0;
    std::optional<Date> earliest;
    for (std::size_t i = 0; i < deleted.size(); ++i) {
      const Dictionary* entry = deleted[i].dictionaryValue();
      const Value* date = entry != nullptr ? entry->find("date") : nullptr;
      const std::optional<Date> when = date != nullptr ? date->dateValue() : std::nullopt;
      if (when && *when < earliest.value_or(now)) {
        earliest = when;
        oldest = i;
      }
    }
    deleted.erase(oldest);
  }
  Dictionary entry;
  entry.set("name", Value(name()));
  entry.set(typeName(platform::kDS1AttrRealName), Value(realName));
  entry.set(typeName(platform::kDS1AttrUniqueID), Value(static_cast<std::int64_t>(uid)));
  entry.set("date", Value(std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now())));
  deleted.push_back(Value(std::move(entry)));
  _writeDeletedUsers();
  return true;
}

std::string User::_archivePathForHomeFolder(const std::string& folderName, const std::string& extension) {
  const std::string folder = platform::linuxPath("/Users/Deleted Users");
  const std::string suffix = extension.empty() ? std::string() : "." + extension;
  // NAME_MAX bytes for the whole name: the counter (a blank and up to 10 digits) and the
  // extension must fit after the folder's name.
  const std::size_t room = NAME_MAX > suffix.size() + 11 + 1 ? NAME_MAX - suffix.size() - 11 : 1;
  const std::string start = folder + "/" + cutUtf8(folderName, room);
  std::string candidate = start;
  for (std::uint32_t counter = 1; existsInRoot(candidate + suffix); ++counter) {
    candidate = start + " " + std::to_string(counter);
  }
  return candidate + suffix;
}

bool User::removeHomeFolderOfUser(const std::shared_ptr<User>& user) {
  if (!user) return false;
  std::optional<frame::WriteConfigProtocolProxy> tool = frame::gatedTool();
  if (!tool) return false;
  const std::optional<std::string> home = user->homeDirectory();
  if (!home || !isFileNameComponent(user->name()) || !user->isHomeDirInStandartPlace()) return false;

  // An encrypted home is its image: copied as it is, under the image's extension.
  const bool encrypted = user->isHomeDirEncrypted();
  const std::optional<std::string> image = encrypted ? user->encryptedDiskImagePath() : std::nullopt;
  if (encrypted && !image) return false;
  std::string extension(kArchiveExtension);
  if (image) {
    const std::string last = image->substr(image->rfind('/') + 1);
    const auto dot = last.rfind('.');
    extension = dot == std::string::npos || dot == 0 ? std::string() : last.substr(dot + 1);
  }
  const std::string folder = platform::linuxPath("/Users/Deleted Users");
  const std::string archive = _archivePathForHomeFolder(home->substr(home->rfind('/') + 1), extension);
  if (!existsInRoot(folder)) {
    UserUtilities::createPath_attributes(folder, Dictionary{{kFileGroupOwnerAccountName, Value("admin")},
                                                            {kFilePosixPermissions, Value(std::int64_t{0770})}});
    (void)UserUtilities::createFileWithContents_path_attributes(
        Data{}, folder + "/.localized",
        Dictionary{{kFileGroupOwnerAccountName, Value("admin")}, {kFilePosixPermissions, Value(std::int64_t{0644})}});
  }
  const bool archived = image ? UserUtilities::copyPath_toPath(*image, archive)
                              : tool->createDiskImage_fromPath_asUID(archive, *home, user->userID());
  if (archived) (void)UserUtilities::removeFileAtPath(*home);
  return archived;
}

}  // namespace ostrel
