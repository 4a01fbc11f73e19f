// SPDX-License-Identifier: LGPL-2.1-or-later
// New accounts: their defaults, the choice of a free user ID, and the proposal and checking of
// short names.
#define OSTREL_LOG_UNIT "User"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "ostrel/accounts/AccountNameRules.h"
#include "ostrel/accounts/AccountText.h"
#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/ImageTypes.h"
#include "ostrel/platform/LoginDefinitions.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/Transliteration.h"
#include "ostrel/util/JapaneseNameRomanization.h"

namespace ostrel {

namespace {

std::string typeName(std::string_view type) {
  return std::string(type);
}

// The primary group of a new account: "staff", Linux's "users".
constexpr std::uint32_t kStaffGroupID = 20;
constexpr std::string_view kPicturesFolder = "/Library/User Pictures";
constexpr std::string_view kShortNameTransform = "Latin; NFD; Lower; [^-_a-z0-9] Remove";
// A suffix of one character is added to the base of a taken name, so a base keeps room for it.
constexpr std::size_t kBaseMaxLength = kAccountNameMaxLength - 2;

// The last user ID handed out in this process; 0 until the first.
std::int32_t gLastUserID = 0;

// The home folder a new account without a name is given: "/Users" joined with the empty name,
// as the machine names it.
std::string unnamedHomeFolder() {
  return platform::linuxPath("/Users");
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The first `count` characters of UTF-8 text (a character is a lead byte and its continuations).
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t seen = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (seen++ == count) break;
  }
  return text.substr(0, at);
}

// A picture for a new account, from the shipped pictures folder and its subfolders: a file whose
// extension is one the image reader takes ("tif" among them) and whose relative path does not
// start with ".". nullopt when there is none.
std::optional<std::string> defaultPicturePath() {
  std::set<std::string> extensions;
  const std::vector<std::string> readable = platform::readableImageExtensions();
  for (auto type = readable.rbegin(); type != readable.rend(); ++type) {
    if (!type->empty()) extensions.insert(lowerAscii(*type));
  }
  extensions.insert("tif");

  const std::string folder = platform::linuxPath(kPicturesFolder);
  const std::filesystem::path onDisk = platform::systemPath(folder);
  std::vector<std::string> candidates;
  std::error_code error;
  std::filesystem::recursive_directory_iterator walk(onDisk, std::filesystem::directory_options::none, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
    // Links are neither followed nor offered: the picture is the folder's own file. An entry that
    // cannot be looked at is passed over, and the walk goes on.
    std::error_code entryError;
    if (walk->symlink_status(entryError).type() != std::filesystem::file_type::regular) continue;
    const std::string relative = walk->path().lexically_relative(onDisk).string();
    if (relative.empty() || relative.front() == '.') continue;
    std::string extension = walk->path().extension().string();
    if (extension.size() < 2) continue;
    if (extensions.count(lowerAscii(extension.substr(1))) == 0) continue;
    candidates.push_back(relative);
  }
  if (candidates.empty()) return std::nullopt;
  // The folder's listing order is the file system's; sorted, the same folder gives the same list.
  std::sort(candidates.begin(), candidates.end());
  // A bit mask, not a remainder: with a count that is not a power of two some pictures are never
  // drawn, as the published behaviour has it.
  const std::uint32_t draw = platform::randomUInt32();
  const std::size_t index = draw & static_cast<std::uint32_t>(candidates.size() - 1);
  return folder + "/" + candidates[index];
}

// Whether the person's preferred languages ask for Japanese names to be romanized: the first
// entry whose language is Japanese turns it on, the first whose language is Chinese leaves it off.
bool romanizationWanted() {
  const std::optional<Value> languages = platform::services().preferenceStore->copyAppValue(
      "CorvelLanguages", std::string(platform::kAnyApplicationDomain));
  if (!languages) return false;
  const Array* entries = languages->arrayValue();
  if (entries == nullptr) return false;
  for (const Value& entry : *entries) {
    const std::string* identifier = entry.stringValue();
    if (identifier == nullptr) continue;
    const std::optional<std::string> code = platform::services().transliteration->languageCode(*identifier);
    if (!code) continue;
    if (*code == "ja") return true;
    if (*code == "zh") return false;
  }
  return false;
}

}  // namespace

std::shared_ptr<User> User::newUser() {
  std::shared_ptr<User> user = initWithRecordName_type_node("", "dsRecTypeStandard:Users", nullptr);
  user->_setDefaults();
  return user;
}

void User::_setDefaults() {
  setFullName(std::string());
  setNoLoginPassword();
  setGroupID(static_cast<std::int32_t>(platform::linuxGroupID(kStaffGroupID).value_or(kStaffGroupID)));
  setUserID(nextFreeUserID());
  setShell(std::string("/bin/bash"));
  setUserCanChangePassword(true);
  setUserCanChangeHint(true);
  setUserCanChangePicture(true);
  setUserCanChangeFullName(true);
  setUserCanChangeLinkedIdentityName(true);
  setUserCanChangeCertificate(true);
  setShadowPassword(true);
  setHomeDirectory(unnamedHomeFolder());
  if (std::optional<std::string> picture = defaultPicturePath()) setPicturePath(*picture);
  _setCachedObject_forKey(Value(platform::makeUUID()), typeName(platform::kDS1AttrGeneratedUID));
  _setCachedObject_forKey(Value(";ShadowHash;"), typeName(platform::kDSNAttrAuthenticationAuthority));
  _setCachedObject_forKey(Value("********"), typeName(platform::kDS1AttrPassword));
}

std::int32_t User::nextFreeUserID() {
  const platform::UserIDRange range = platform::ordinaryUserIDRange();
  const auto first = static_cast<std::int32_t>(range.min);
  const auto last = static_cast<std::int32_t>(range.max);
  if (gLastUserID != 0) {
    // Consecutive IDs while the counter is inside the range: no directory read.
    if (gLastUserID < INT32_MAX) ++gLastUserID;
    if (gLastUserID >= 1 && gLastUserID <= last) return gLastUserID;
  }
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return 0;
  const std::optional<Array> records = node->findRecordsWithName_type_attribute(
      {typeName(platform::kDSRecordsAll)}, {typeName(platform::kDSStdRecordTypeUsers)},
      {typeName(platform::kDS1AttrUniqueID)});
  if (!records || records->empty()) return 0;
  std::vector<std::int32_t> ids;
  ids.reserve(records->size());
  for (const Value& record : *records) {
    const Dictionary* info = record.dictionaryValue();
    if (info == nullptr) continue;
    const std::optional<std::string> text = platform::firstText(*info, platform::kDS1AttrUniqueID);
    if (text) ids.push_back(account_text::integerOfText(*text));
  }
  if (gLastUserID == 0) {
    gLastUserID = first;
    // IDs above the range (nobody's 65534) would end consecutive handing out at once.
    for (const std::int32_t id : ids) {
      if (id >= gLastUserID && id <= last) gLastUserID = id + 1;
    }
  }
  if (gLastUserID <= last) return gLastUserID;
  // The lowest ID of the range that no account has (the range may be large: only the IDs in it
  // are kept).
  std::vector<std::int32_t> taken;
  for (const std::int32_t id : ids) {
    if (id >= first && id <= last) taken.push_back(id);
  }
  std::sort(taken.begin(), taken.end());
  std::int32_t candidate = first;
  for (const std::int32_t id : taken) {
    if (id > candidate) break;
    if (id == candidate) ++candidate;
  }
  if (candidate > last) return gLastUserID;
  return candidate;
}

std::string User::suggestUnixNameUsingString(const std::optional<std::string>& text) {
  // Decided once: the person's languages do not change under a running panel.
  static const bool romanize = romanizationWanted();
  if (!text || text->empty()) return std::string();
  std::optional<std::string> suggestion;
  if (romanize && !isAscii(*text)) {
    std::optional<std::string> given;
    std::optional<std::string> family;
    if (CreateRomanNamesFromKanjiName(*text, &given, &family) && (given || family)) {
      suggestion = family.value_or("") + given.value_or("");
    }
  }
  if (!suggestion) {
    suggestion = platform::services().transliteration->transliterate(std::string(kShortNameTransform), *text);
    if (!suggestion) return std::string();
  }
  return lowerAscii(firstCharacters(*suggestion, kAccountNameMaxLength));
}

std::string User::generateUnixNameUsingString(const std::optional<std::string>& text) {
  std::string suggestion = suggestUnixNameUsingString(text);
  if (suggestion.empty()) return suggestion;
  if (suggestion == "public") suggestion = "public1";
  if (lowerAscii(suggestion) == "admin") return suggestion;
  const std::string base =
      suggestion.size() > kBaseMaxLength ? suggestion.substr(0, suggestion.size() - 2) : suggestion;
  std::vector<std::string> candidates{suggestion};
  for (char digit = '1'; digit <= '9'; ++digit) candidates.push_back(base + digit);
  for (char letter = 'a'; letter <= 'x'; ++letter) candidates.push_back(base + letter);
  for (const std::string& candidate : candidates) {
    if (!findUserByName_searchParent(candidate, false) && !Group::findGroupByName(candidate)) return candidate;
  }
  return std::string();
}

bool User::isUnixNameValid(const std::optional<std::string>& name) {
  if (!name || name->empty() || *name == "ftp") return false;
  if (!isAscii(*name) || name->size() > kAccountNameMaxLength) {
    log::line("Ostrel.User.isUnixNameValid can not convert to ASCII encoding");
    return false;
  }
  if (name->front() == '-') return false;
  return std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool User::isUserNameUnique_searchParent(const std::optional<std::string>& name, bool searchParent) {
  static const Array wanted{Value(platform::kDSNAttrMetaNodeLocation), Value(platform::kDSNAttrRecordName),
                            Value(platform::kDS1AttrUniqueID), Value(platform::kDS1AttrRealName)};
  const std::optional<Array> found = _findUsers_searchParent_attributes(name, searchParent, wanted);
  return !found || found->empty();
}

}  // namespace ostrel
