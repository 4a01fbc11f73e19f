// SPDX-License-Identifier: LGPL-2.1-or-later
// Passwords, the authentication authority and the self-change markers of User.

#define OSTREL_LOG_UNIT "User"

#include <string.h>

#include <algorithm>

#include "ostrel/accounts/AccountText.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/AsciiText.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/RecordDictionary.h"

namespace ostrel {

namespace {

// Handles the password side of an account. Checks and the password change that takes the old
// password go straight to the account's directory node, while setPassword() only keeps the new one
// in mCachedPassword. The shadow mark and the self-change markers go into the attribute cache,
// which notes them as modified. _writeLoginState() joins the two paths: it writes the record, then
// re-reads both attributes so that the cache matches it. An account without a node fails the
// password checks but counts as local for the markers.
std::string typeName(std::string_view type) {
  return std::string(type);
}

// Whether any value of a cache entry (a single entry counts as a list of one) satisfies `test`.
template <class Test>
bool anyValueOf(const Value* entry, Test test) {
  if (entry == nullptr) return false;
  if (const Array* list = entry->arrayValue()) {
    // An element without text is passed over instead of ending the search, so a text further down
    // the list can still match.
    return std::any_of(list->begin(), list->end(), [&](const Value& element) {
      const std::string* text = platform::textOfEntry(element);
      return text != nullptr && test(*text);
    });
  }
  const std::string* text = platform::textOfEntry(*entry);
  return text != nullptr && test(*text);
}

}  // namespace

// The bytes are overwritten with explicit_bzero, which the compiler may not drop as a dead store,
// before reset() gives the buffer back.
void User::_wipePendingPassword() noexcept {
  if (mCachedPassword) {
    if (!mCachedPassword->empty()) explicit_bzero(mCachedPassword->data(), mCachedPassword->size());
    mCachedPassword.reset();
  }
}

void User::setPassword(const std::string& password) {
  // The old password is wiped first, because assigning over it could free its buffer with the text
  // still in it.
  _wipePendingPassword();
  mCachedPassword = password;
}

void User::setNoLoginPassword() {
  setPassword("*");
}

std::int32_t User::setPassword_oldPassword(const std::string& newPassword, const std::string& oldPassword) {
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) {
    // A call with node handle 0 would be refused the same way; no success is reported for an
    // account that is not in the directory.
    OSTREL_LOG_STATUS(platform::kDirectoryInvalidReference);
    return platform::kDirectoryInvalidReference;
  }
  const std::int32_t status = recordNode->setPassword_oldPassword_forUser(newPassword, oldPassword, name());
  // Announced only once the node has accepted the change; a refusal reaches the caller through the
  // status alone.
  if (status == platform::kDirectoryNoError) _postDistributedNotification(kUserPasswordDidChangeNotification);
  return status;
}

bool User::verifyPassword(const std::string& password) {
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) return false;
  // A disabled account cannot log in, whatever its node would answer.
  if (isDisabledUser()) return false;
  return recordNode->verifyUserName_password(name(), password);
}

// The node is asked to verify an empty password, so the answer comes from a real check and not
// from a cached attribute. Unlike verifyPassword(), it does not ask isDisabledUser() first.
bool User::hasEmptyPassword() {
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) return false;
  return recordNode->verifyUserName_password(name(), std::string());
}

bool User::authenticate(const std::string& password) {
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) return false;
  if (isDisabledUser()) return false;
  // The node is opened only after the disabled test, so a disabled account is turned away without
  // touching it.
  if (!recordNode->isOpen()) recordNode->open();
  return recordNode->authenticateName_withPassword(name(), password);
}

void User::deauthenticate() {
  // The record is closed before its node gives up the authentication.
  if (isOpen()) close();
  if (const std::shared_ptr<DSNode> recordNode = node()) recordNode->deauthenticate();
}

// Without a node this is false, so such an account takes the local branch in the marker methods
// and its markers are still read from and put in the cache.
bool User::_inNonLocalDirectoryNode() const {
  const std::shared_ptr<DSNode> recordNode = node();
  return recordNode && !recordNode->isDovraNode();
}

void User::setShadowPassword(bool shadow) {
  if (_inNonLocalDirectoryNode()) return;
  _setCachedObject_forKey(shadow ? Value("") : Value(), typeName(platform::kDSNativeAttrShadowPasswd));
}

void User::_writeLoginState(const char* authority, const char* passwordField, std::string_view notification) {
  const std::string authorityType = typeName(platform::kDSNAttrAuthenticationAuthority);
  const std::string passwordType = typeName(platform::kDS1AttrPassword);
  // Each write is logged by the record on failure; the re-read below shows what the record holds.
  // A removal may fail only because the attribute was absent, so the two additions decide whether
  // the record now holds the new state.
  open();
  // Each attribute is removed before it is added, so that the new value replaces the old ones
  // instead of joining them.
  removeAttribute(authorityType);
  const bool wroteAuthority = addAttribute_value(authorityType, Value(authority));
  removeAttribute(passwordType);
  const bool wrotePassword = addAttribute_value(passwordType, Value(passwordField));
  close();
  // Re-reading also drops any staged change to these two attributes, so a later save cannot put an
  // older login state back over this one.
  _recacheAttribute(passwordType);
  _recacheAttribute(authorityType);
  // A refused change is not announced as made.
  if (wroteAuthority && wrotePassword) _postDistributedNotification(notification);
}

void User::enableUser() {
  _writeLoginState(";ShadowHash;", "********", kUserWasEnabledNotification);
}

void User::enableUserWithPassword(const Data& hash) {
  enableUser();
  // enableUser() closes the record when it is done, so it is opened again for the hash.
  open();
  if (const std::shared_ptr<DSNode> recordNode = node()) (void)recordNode->setHashedPassword_forUser(hash, name());
  close();
}

void User::disableUser() {
  _writeLoginState(";basic;", "*", kUserWasDisabledNotification);
}

bool User::isPasswordServerEnabled() {
  // Only the first authority value is looked at here, whereas the token and SMB tests below search
  // all the values.
  const std::optional<Value> first = _cachedFirstObjectForKey(typeName(platform::kDSNAttrAuthenticationAuthority));
  const std::string* text = first ? first->stringValue() : nullptr;
  return text != nullptr && containsIgnoringCase(*text, ";CorvelPasswordServer;");
}

bool User::isTokenAuthenticationEnabled() {
  return anyValueOf(_cachedObjectForKey(typeName(platform::kDSNAttrAuthenticationAuthority)),
                    [](const std::string& text) { return containsIgnoringCase(text, "pubkeyhash"); });
}

// Either hash scheme is enough. The test sees the cached authority, which
// setSMBCompatible_password() refreshes after a successful change.
bool User::isSMBCompatible() {
  return anyValueOf(_cachedObjectForKey(typeName(platform::kDSNAttrAuthenticationAuthority)),
                    [](const std::string& text) {
                      return containsIgnoringCase(text, "SMB-NT") || containsIgnoringCase(text, "SMB-LAN-MANAGER");
                    });
}

bool User::setSMBCompatible_password(bool compatible, const std::string& password) {
  const std::shared_ptr<DSNode> recordNode = node();
  if (!recordNode) return false;
  const std::string scheme(compatible ? platform::kDSStdAuthSetShadowHashWindows
                                      : platform::kDSStdAuthSetShadowHashSecure);
  const bool result = recordNode->setPasswordScheme_forUser_password(scheme.c_str(), name(), password);
  // The scheme is set through the node, past the cache, so the authority is read again or
  // isSMBCompatible() would go on answering from the old values.
  if (result) _recacheAttribute(typeName(platform::kDSNAttrAuthenticationAuthority));
  return result;
}

bool User::setHintImmideately(const std::string& hint) {
  const bool result = _setValue_forKey(Value(hint), typeName(platform::kDS1AttrAuthenticationHint));
  if (result) _postDistributedNotification(kUserHintDidChangeNotification);
  return result;
}

// The marker counts only if its first value equals name() exactly, case included. A marker set
// under one name therefore stops matching once name() gives another.
bool User::_markerHoldsName(const std::string& markerType) {
  const std::optional<Value> first = _cachedFirstObjectForKey(markerType);
  const std::string* text = first ? first->stringValue() : nullptr;
  return text != nullptr && *text == name();
}

// Null takes the marker's values out of the cache entry. Either way the type is added to
// mModifiedFields, and nothing is written to the directory here.
void User::_setMarker(const std::string& markerType, bool canChange) {
  _setCachedObject_forKey(canChange ? Value(name()) : Value(), markerType);
}

// Outside a local node the markers are not consulted: password and hint count as changeable, while
// full name, linked identity, certificate and picture do not. The matching setters do nothing
// there.
bool User::userCanChangePassword() {
  if (_inNonLocalDirectoryNode()) return true;
  return _markerHoldsName(typeName(platform::kDSNativeAttrWritersPasswd));
}

void User::setUserCanChangePassword(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  _setMarker(typeName(platform::kDSNativeAttrWritersPasswd), canChange);
}

bool User::userCanChangeHint() {
  if (_inNonLocalDirectoryNode()) return true;
  return _markerHoldsName(typeName(platform::kDSNativeAttrWritersHint));
}

void User::setUserCanChangeHint(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  _setMarker(typeName(platform::kDSNativeAttrWritersHint), canChange);
}

bool User::userCanChangeFullName() {
  if (_inNonLocalDirectoryNode()) return false;
  return _markerHoldsName(typeName(platform::kDSNativeAttrWritersRealName));
}

void User::setUserCanChangeFullName(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  _setMarker(typeName(platform::kDSNativeAttrWritersRealName), canChange);
}

bool User::userCanChangeLinkedIdentityName() {
  if (_inNonLocalDirectoryNode()) return false;
  return _markerHoldsName(typeName(platform::kDSNativeAttrWritersLinkedIdentity));
}

void User::setUserCanChangeLinkedIdentityName(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  _setMarker(typeName(platform::kDSNativeAttrWritersLinkedIdentity), canChange);
}

bool User::userCanChangeCertificate() {
  if (_inNonLocalDirectoryNode()) return false;
  return _markerHoldsName(typeName(platform::kDSNativeAttrWritersUserCertificate));
}

void User::setUserCanChangeCertificate(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  _setMarker(typeName(platform::kDSNativeAttrWritersUserCertificate), canChange);
}

bool User::userCanChangePicture() {
  if (_inNonLocalDirectoryNode()) return false;
  const std::string& own = name();
  // Any value may match here, not just the first: a list holding "ann" and "bob" lets both
  // accounts change the picture.
  return anyValueOf(_cachedObjectForKey(typeName(platform::kDSNativeAttrWritersJPEGPhoto)),
                    [&own](const std::string& text) { return text == own; });
}

void User::setUserCanChangePicture(bool canChange) {
  if (_inNonLocalDirectoryNode()) return;
  // Both picture attributes get the same marker, though userCanChangePicture() reads only the
  // JPEGPhoto one.
  _setMarker(typeName(platform::kDSNativeAttrWritersPicture), canChange);
  _setMarker(typeName(platform::kDSNativeAttrWritersJPEGPhoto), canChange);
}

}  // namespace ostrel
