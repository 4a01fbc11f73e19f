// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/accounts/User.h"

#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "ostrel/accounts/AccountText.h"
#include "ostrel/accounts/UserAttributes.h"
#include "ostrel/core/AsciiText.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace attr = user_attributes;

namespace {

// The directory and cache calls take std::string, while the platform names are string views, so
// each name is copied here on its way in.
std::string typeName(std::string_view type) {
  return std::string(type);
}

// The login name of the effective user, from the system's account database.
std::optional<std::string> processUserName() {
  // sysconf gives -1 when the system states no limit; the buffer then starts at 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, so a start of
    // 16384 bytes allows six more tries. An ERANGE after that leaves the loop with `found` null,
    // like any other error.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    break;
  }
  // getpwuid_r leaves `found` null both on an error and when no entry has this ID, so callers
  // cannot tell the two apart.
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  // pw_name points into the local buffer, so the text must be copied before the buffer goes away.
  return std::string(found->pw_name);
}

}  // namespace

// The base class is initialized before the members, so DSRecord has to get a copy of `recordName`;
// only then may the string be moved into mCachedName. Moving it in the first use would leave the
// cached name empty.
User::User(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node)
    : DSRecord(recordName, std::move(recordType), std::move(node)), mCachedName(std::move(recordName)) {}

// This body runs while mCachedPassword still exists. The string's own destructor would release the
// memory without clearing the text.
User::~User() {
  _wipePendingPassword();
}

std::string User::_className() const {
  return "User";
}

std::shared_ptr<User> User::initWithRecordName_type_node(const char* recordName, const char* recordType,
                                                         std::shared_ptr<DSNode> node) {
  // This must come before the constructor call, because building a std::string from a null pointer
  // is undefined.
  if (recordName == nullptr || recordType == nullptr) return nullptr;
  // The constructor is protected, which std::make_shared cannot reach, hence the plain `new`.
  std::shared_ptr<User> user(new User(recordName, recordType, node));
  // The node is opened before the cache fill, which queries it. The outcome of open() is not
  // looked at here, so a User is returned either way.
  if (node && !node->isOpen()) node->open();
  user->_cacheUserInfo();
  return user;
}

std::shared_ptr<User> User::findUserByName_searchParent(const std::string& name, bool searchParent) {
  // Asked for by name, a pattern would answer with every account and so name any of them.
  if (platform::isRecordNamePattern(name)) return nullptr;
  // Built once and used twice: the same list says what to ask the directory for and what to cache
  // from the answer. The two uses should stay in step.
  static const Array lookupSet = attr::arrayOf(attr::kLookupSet);
  const std::optional<Array> found = _findUsers_searchParent_attributes(name, searchParent, lookupSet);
  if (!found || found->empty()) return nullptr;
  const Dictionary* first = (*found)[0].dictionaryValue();
  if (first == nullptr) return nullptr;
  return _userWithInfo_attributes(*first, lookupSet);
}

std::shared_ptr<User> User::findUserByFullName_searchParent(const std::string& name, bool searchParent) {
  return findUserByName_searchParent(name, searchParent);
}

std::shared_ptr<User> User::findUserByID_searchParent(std::uint32_t userID, bool searchParent) {
  const std::shared_ptr<DSNode> node = searchParent ? DSNode::openSearchNode() : DSNode::openDefaultLocalNode();
  if (!node) return nullptr;
  const std::optional<Array> found = node->findRecordsByID_type_attribute(
      userID, {typeName(platform::kDSStdRecordTypeUsers)}, typeName(platform::kDS1AttrUniqueID));
  if (!found || found->empty()) return nullptr;
  const Dictionary* first = (*found)[0].dictionaryValue();
  if (first == nullptr) return nullptr;
  return _userWithInfo_attributes(*first, Array{Value(platform::kDS1AttrUniqueID)});
}

std::vector<std::shared_ptr<User>> User::allLocalUsers() {
  static const Array listingSet = attr::arrayOf(attr::kListingSet);
  return allLocalUsersWithAttributes(listingSet);
}

std::vector<std::shared_ptr<User>> User::allLocalUsersWithAttributes(const Array& listingSet) {
  std::vector<std::shared_ptr<User>> users;
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return users;
  // kDSRecordsAll stands in the place of a record name, so the query is narrowed by the record
  // type alone.
  std::optional<Array> found = node->findRecordsWithName_type_attribute({typeName(platform::kDSRecordsAll)},
                                                                        {typeName(platform::kDSStdRecordTypeUsers)},
                                                                        _createDSListFromArray(listingSet));
  if (!found) return users;
  users.reserve(found->size());
  // The records are not needed afterwards, so their values move into the caches.
  for (Value& record : *found) {
    Dictionary* info = record.dictionaryValue();
    // An entry that is not a dictionary, or that gives no User, is skipped, so the result can be
    // shorter than the directory's list.
    if (info == nullptr) continue;
    std::shared_ptr<User> user = _initTakingInfo(*info, node, listingSet, true);
    if (!user) continue;
    // These records came from the default local node, so the answer of isLocal() is already known
    // and is stored to spare it the node comparison.
    user->_setLocal(true);
    users.push_back(std::move(user));
  }
  return users;
}

std::shared_ptr<User> User::currentUser() {
  const std::optional<std::string> login = processUserName();
  if (!login) return nullptr;
  // The parent nodes are searched as well, since the process may run under an account that is not
  // in the local node.
  return findUserByName_searchParent(*login, true);
}

bool User::shouldDisplayUser(const std::shared_ptr<User>& user) {
  if (!user) return false;
  const std::optional<std::string> shell = user->shell();
  // The shells that refuse a login: the long-standing one and the two a Linux system gives its
  // service accounts.
  static constexpr std::array<std::string_view, 3> kNoLoginShells{"/usr/bin/false", "/usr/sbin/nologin", "/bin/false"};
  if (!shell || shell->empty() ||
      std::find(kNoLoginShells.begin(), kNoLoginShells.end(), *shell) != kNoLoginShells.end())
    return false;
  static constexpr std::array<std::string_view, 5> kSystemNames{"www", "unknown", "nobody", "root", "daemon"};
  // The comparison is exact and uses name(), so a staged rename counts here before it is
  // committed.
  if (std::find(kSystemNames.begin(), kSystemNames.end(), user->name()) != kSystemNames.end()) return false;
  if (user->isDisabledUser()) return false;
  // With the setting on, ID 499 is hidden and 500 is shown. An account without an ID reads as -2
  // and is therefore hidden too.
  if (shouldHide500Users() && user->userID() <= 499) return false;
  return true;
}

bool User::shouldHide500Users() {
  // One answer per process: the login screen's setting does not change under a running panel.
  static const bool hide = [] {
    const std::optional<Value> value = platform::services().preferenceStore->copyValue(
        "Hide500Users", "com.corvel.loginwindow", platform::PreferenceUser::AnyUser,
        platform::PreferenceHost::CurrentHost);
    return value && value->booleanValue().value_or(false);
  }();
  return hide;
}

// The reference is to the member itself, so it lasts no longer than the User and does not keep the
// old name across a rename; copy it to hold on to it.
const std::string& User::name() const noexcept {
  return mCachedName;
}

namespace {

// A value of another kind than text reads as absent, so the text getters do not separate the two
// cases.
std::optional<std::string> stringOf(const std::optional<Value>& value) {
  if (!value) return std::nullopt;
  if (const std::string* text = value->stringValue()) return *text;
  return std::nullopt;
}

// No text becomes a null Value, which _setCachedObject_forKey takes as a staged removal. The
// optional setters rely on this.
Value valueOf(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

}  // namespace

std::optional<std::string> User::generatedUID() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrGeneratedUID)));
}

void User::setGeneratedUID(const std::optional<std::string>& uuid) {
  // Passing the missing value on through valueOf would stage the removal of the UUID, so it stops
  // here.
  if (!uuid) return;
  _setCachedObject_forKey(Value(*uuid), typeName(platform::kDS1AttrGeneratedUID));
}

std::string User::fullName() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrRealName))).value_or("");
}

void User::setFullName(const std::optional<std::string>& fullName) {
  _setCachedObject_forKey(valueOf(fullName), typeName(platform::kDS1AttrRealName));
}

std::int32_t User::userID() {
  const std::optional<std::string> text = stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrUniqueID)));
  // A stored "-2" gives the same answer as a missing ID.
  return text ? account_text::integerOfText(*text) : -2;
}

void User::setUserID(std::int32_t userID) {
  // The ID is staged in the text form that userID() parses: 501 is cached as "501" and reads back
  // as 501.
  _setCachedObject_forKey(Value(std::to_string(userID)), typeName(platform::kDS1AttrUniqueID));
}

std::int32_t User::groupID() {
  const std::optional<std::string> text =
      stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrPrimaryGroupID)));
  return text ? account_text::integerOfText(*text) : -2;
}

void User::setGroupID(std::int32_t groupID) {
  _setCachedObject_forKey(Value(std::to_string(groupID)), typeName(platform::kDS1AttrPrimaryGroupID));
}

std::optional<std::string> User::shell() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrUserShell)));
}

void User::setShell(const std::optional<std::string>& shell) {
  _setCachedObject_forKey(valueOf(shell), typeName(platform::kDS1AttrUserShell));
}

std::optional<std::string> User::homeDirectory() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrNFSHomeDirectory)));
}

// Only the path in the record changes; no folder is made or moved by this call.
void User::setHomeDirectory(const std::optional<std::string>& path) {
  _setCachedObject_forKey(valueOf(path), typeName(platform::kDS1AttrNFSHomeDirectory));
}

std::optional<std::string> User::homeloc() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDSNAttrHomeDirectory)));
}

void User::setHomeloc(const std::optional<std::string>& homeloc) {
  _setCachedObject_forKey(valueOf(homeloc), typeName(platform::kDSNAttrHomeDirectory));
}

std::optional<std::string> User::hint() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrAuthenticationHint)));
}

void User::setHint(const std::optional<std::string>& hint) {
  _setCachedObject_forKey(valueOf(hint), typeName(platform::kDS1AttrAuthenticationHint));
}

std::optional<std::string> User::picturePath() {
  return stringOf(_cachedFirstObjectForKey(typeName(platform::kDS1AttrPicture)));
}

void User::setPicturePath(const std::optional<std::string>& path) {
  _setCachedObject_forKey(valueOf(path), typeName(platform::kDS1AttrPicture));
}

std::optional<Data> User::picture() {
  const std::optional<Value> value = _cachedFirstObjectForKey(typeName(platform::kDSNAttrJPEGPhoto));
  if (!value) return std::nullopt;
  // The image has to be held as data; a value of another kind counts as no picture.
  if (const Data* bytes = value->dataValue()) return *bytes;
  return std::nullopt;
}

void User::setPicture(const std::optional<Data>& picture) {
  // valueOf handles text only, so the null Value that stages a removal is made here.
  _setCachedObject_forKey(picture ? Value(*picture) : Value(), typeName(platform::kDSNAttrJPEGPhoto));
}

bool User::isGuestUser() {
  // Presence alone decides, whatever the value says: even the text "false" would mark a guest.
  // Clearing the mark therefore means removing the value, as setGuestUser(false) does.
  return _cachedFirstObjectForKey(typeName(platform::kDSNativeAttrGuest)).has_value();
}

bool User::isExternalAccount() {
  return _cachedFirstObjectForKey(typeName(platform::kDSNativeAttrExternal)).has_value();
}

bool User::hasMobileHomeDirectory() {
  return _cachedFirstObjectForKey(typeName(platform::kDS1AttrCopyTimestamp)).has_value();
}

bool User::shadowPassword() {
  // An empty text is still a value, so the "" staged by setShadowPassword(true) answers true here.
  return _cachedFirstObjectForKey(typeName(platform::kDSNativeAttrShadowPasswd)).has_value();
}

std::optional<std::string> User::naprivs() {
  // This attribute is outside the standard sets that the cache fill reads, so it goes through the
  // call that reads it on demand; the same holds for the getters below up to
  // originalNFSHomeDirectory.
  return stringOf(_noneStandardAttribute(typeName(platform::kDSNativeAttrNAPrivs)));
}

void User::setNAPrivs(const std::optional<std::string>& naprivs) {
  _setNoneStandardAttribute_value(typeName(platform::kDSNativeAttrNAPrivs), valueOf(naprivs));
}

std::optional<std::string> User::ruid() {
  return stringOf(_noneStandardAttribute(typeName(platform::kDS1AttrRealUserID)));
}

void User::setruid(const std::optional<std::string>& ruid) {
  _setNoneStandardAttribute_value(typeName(platform::kDS1AttrRealUserID), valueOf(ruid));
}

std::optional<std::string> User::originalHomeDirectory() {
  return stringOf(_noneStandardAttribute(typeName(platform::kDSNAttrOriginalHomeDirectory)));
}

std::optional<std::string> User::originalNFSHomeDirectory() {
  return stringOf(_noneStandardAttribute(typeName(platform::kDS1AttrOriginalNFSHomeDirectory)));
}

bool User::isDisabledUser() {
  const std::optional<std::string> authority =
      stringOf(_cachedFirstObjectForKey(typeName(platform::kDSNAttrAuthenticationAuthority)));
  // ";basic;" says nothing about the state by itself, so the password field decides then. Any
  // other authority settles it without a look at the password: ";ShadowHash;", as enableUser
  // writes it, gives false, and ";DisabledUser;;ShadowHash;" gives true. After disableUser the
  // pair is ";basic;" and "*", which reaches the last line and gives true.
  if (authority && *authority != ";basic;") return containsIgnoringCase(*authority, ";DisabledUser;");
  const std::optional<Value> password = _cachedFirstObjectForKey(typeName(platform::kDS1AttrPassword));
  if (!password) return true;
  const std::string* text = password->stringValue();
  // A password value that is not text does not count as disabled; only a missing one or exactly
  // "*" does.
  return text != nullptr && *text == "*";
}

bool User::isLocal() {
  if (!mIsLocal) {
    const std::shared_ptr<DSNode> recordNode = node();
    // An account without a node is compared by reference 0. The answer is then kept, even if it
    // was asked before a new account got its node, until _setLocal replaces it.
    mIsLocal = DSNode::nodeIsDefaultLocalNode(recordNode ? recordNode->dirNodeReference() : 0);
  }
  return *mIsLocal;
}

bool User::isNewUser() const {
  return node() == nullptr;
}

void User::_setLocal(bool isLocal) {
  mIsLocal = isLocal;
}

}  // namespace ostrel
