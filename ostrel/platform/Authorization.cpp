// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/Authorization.h"

#include <string.h>

#include <algorithm>

namespace ostrel::platform {

// Keeps credentials in buffers that are zeroed on release, and ties one to a subject and its
// granted rights in an Authorization. The Authorization calls back into its authority to recheck
// the subject before adding rights, to register an external form, and to unregister it on
// destruction, so the authority must outlive it. encode() copies the grant into a wire form with
// its own credential buffer, writing the kind as text that credentialKindFromName turns back into
// a kind.
SecretBytes::SecretBytes(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The old bytes must be zeroed before the assignment, which may free their storage. Without
    // the self check, this would erase the very value being moved.
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

void SecretBytes::wipe() noexcept {
  // explicit_bzero is used because a plain memset before release may be optimized away. It must
  // run before clear(), which sets the size to 0.
  if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
  bytes_.clear();
}

Authorization::Authorization(AuthorizationAuthority& authority, Grant grant)
    : authority_(authority), grant_(std::move(grant)) {}

Authorization::~Authorization() {
  if (externalForm_) {
    // The form is the key the authority looks up, so it is unregistered before its bytes are
    // zeroed.
    authority_.unregisterExternalForm(*externalForm_);
    explicit_bzero(externalForm_->data(), externalForm_->size());
  }
  grant_.credential.wipe();
}

bool Authorization::hasRight(std::string_view right) const noexcept {
  return std::find(grant_.rights.begin(), grant_.rights.end(), right) != grant_.rights.end();
}

AuthorizationStatus Authorization::copyRights(const std::vector<std::string>& rights, AuthorizationFlags flags) {
  for (const auto& right : rights) {
    if (right.empty()) return errAuthorizationInvalidSet;
  }
  if (!isAuthorized()) return errAuthorizationInteractionNotAllowed;
  // The whole request is checked before any right is added, so a refusal leaves the granted rights
  // as they were.
  if (const AuthorizationStatus status =
          authority_.checkSubject(grant_.subjectName, grant_.kind, grant_.credential, rights, flags);
      status != errAuthorizationSuccess) {
    return status;
  }
  for (const auto& right : rights) {
    // Skips rights already held, including repeats within the request: holding {a} and asking for
    // {a, b, b} gives {a, b}.
    if (!hasRight(right)) grant_.rights.push_back(right);
  }
  return errAuthorizationSuccess;
}

AuthorizationStatus Authorization::makeExternalForm(AuthorizationExternalForm* form) {
  if (!form) return errAuthorizationInvalidSet;
  if (!externalForm_) {
    // Registration fills a local copy, so a failure leaves both the member and the caller's form
    // untouched and a later call can try again. After a success, further calls return the same
    // handle.
    AuthorizationExternalForm made{};
    if (!authority_.registerExternalForm(*this, &made)) return errAuthorizationInternal;
    externalForm_ = made;
  }
  *form = *externalForm_;
  return errAuthorizationSuccess;
}

AuthorizationWire Authorization::encode() const {
  AuthorizationWire wire;
  wire.subjectName = grant_.subjectName;
  wire.subjectUserID = static_cast<std::uint32_t>(grant_.subjectUserID);
  wire.credentialKind = std::string(credentialKindName(grant_.kind));
  // SecretBytes cannot be copied implicitly; the clone is zeroed separately, when the wire form
  // goes.
  wire.credential = grant_.credential.clone();
  wire.rights = grant_.rights;
  return wire;
}

std::string_view credentialKindName(AuthorizationCredentialKind kind) noexcept {
  switch (kind) {
    case AuthorizationCredentialKind::Password:
      return "password";
    case AuthorizationCredentialKind::Root:
      return "root";
    case AuthorizationCredentialKind::Polkit:
      return "polkit";
    case AuthorizationCredentialKind::None:
      break;
  }
  return "none";
}

std::optional<AuthorizationCredentialKind> credentialKindFromName(std::string_view name) noexcept {
  if (name == "password") return AuthorizationCredentialKind::Password;
  if (name == "root") return AuthorizationCredentialKind::Root;
  if (name == "polkit") return AuthorizationCredentialKind::Polkit;
  if (name == "none") return AuthorizationCredentialKind::None;
  // An unknown name gives nullopt, which is distinct from the valid kind None. Matching is exact,
  // so "Root" is unknown.
  return std::nullopt;
}

}  // namespace ostrel::platform

namespace ostrel::platform {

std::string describeAuthorizationStatus(AuthorizationStatus status) {
  static constexpr struct {
    AuthorizationStatus status;
    std::string_view meaning;
  } kMeanings[] = {
      {errAuthorizationSuccess, "no error"},
      {errAuthorizationDenied, "denied: the credentials did not check, or the user is not an administrator"},
      {errAuthorizationInteractionNotAllowed, "credentials are needed and none may be asked for"},
      {errAuthorizationInvalidSet, "a malformed request"},
      {errAuthorizationInvalidRef, "no such authorization in this process"},
      {errAuthorizationInternal, "the directory could not be consulted"},
      {errAuthorizationPrivilegeNeeded, "passwords can be checked only with root's privileges"},
  };
  // A new status constant needs an entry in the table, or it is described as unknown.
  for (const auto& entry : kMeanings) {
    if (entry.status == status) return std::string(entry.meaning) + " (" + std::to_string(status) + ")";
  }
  return "an unknown authorization status (" + std::to_string(status) + ")";
}

}  // namespace ostrel::platform
