// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/ProcessAuthorization.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/Polkit.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"

namespace ostrel::platform::native {

namespace {

// Grants authorizations on one of three proofs: an administrator's password, effective root, or
// polkit's consent. createAuthorization judges this process, decodeAuthorization a peer whose
// claims came over the wire, and checkSubject new rights for a credential already held; they share
// verifyAdministrator and checkWithPolkit. An authorization object is made only after its proof
// passes, and one without proof carries no rights. Separately, external forms map random bytes to
// weak references, under mutex_, so that a form can be turned back into a live authorization.
bool validRights(const std::vector<std::string>& rights) {
  return std::none_of(rights.begin(), rights.end(), [](const std::string& right) { return right.empty(); });
}

// Closes what it opened on the directory service, whatever path the check takes.
class DirectoryCheck {
 public:
  explicit DirectoryCheck(DirectoryService& service) : service_(service) {}
  // The node was opened in the session, so it is closed first. A zero reference means that step
  // was never reached.
  ~DirectoryCheck() {
    if (node_) (void)service_.closeNode(node_);
    if (session_) (void)service_.closeSession(session_);
  }
  // Meant for one call per object: a second would overwrite both references and leave the first
  // pair open.
  DirectoryStatus verify(const std::string& userName, std::string_view password) {
    if (const DirectoryStatus status = service_.openSession(&session_); status != kDirectoryNoError) return status;
    const std::vector<std::string> path{"Local", "Default"};
    if (const DirectoryStatus status = service_.openNode(session_, path, &node_); status != kDirectoryNoError) {
      return status;
    }
    // The buffer is sized for exactly these two items, name first and then password; a name of 3
    // bytes and a password of 5 give 16.
    DataBuffer data(static_cast<std::uint32_t>(8 + userName.size() + password.size()));
    if (!data.appendItem(userName) || !data.appendItem(password)) return kDirectoryInvalidArgument;
    return service_.authenticate(node_, kDSStdAuthNodeNativeClearTextOK, true, data, nullptr, nullptr);
  }

 private:
  DirectoryService& service_;
  DirectoryReference session_ = 0;
  NodeReference node_ = 0;
};

}  // namespace

AuthorizationStatus ProcessAuthorizationAuthority::verifyAdministrator(const std::string& userName,
                                                                       const SecretBytes& password, uid_t* userID) {
  DirectoryService* directory = services().directory;
  if (!directory) return errAuthorizationInternal;
  // The temporary dies at the end of this statement, so node and session are closed before the
  // store is opened below.
  const DirectoryStatus checked = DirectoryCheck(*directory).verify(userName, password.view());
  if (checked == kDirectoryAuthenticationFailed) return errAuthorizationDenied;
  // The directory has logged that the hashes are out of this process's reach.
  if (checked == kDirectoryPermissionDenied) return errAuthorizationPrivilegeNeeded;
  // Any other failure says nothing about the password, so it is reported as internal and not as a
  // denial.
  if (checked != kDirectoryNoError) return errAuthorizationInternal;
  const std::unique_ptr<DirectoryStore> local = localNodeStore(systemRoot());
  DirectoryStore& store = *local;
  StoredRecord user;
  // A correct password is not enough: the record is needed for the account's state, its group
  // membership and its user ID.
  if (store.readRecord(kDSStdRecordTypeUsers, userName, &user) != kDirectoryNoError) return errAuthorizationDenied;
  // The directory refuses a disabled account's password already; the record read here may be newer.
  if (isDisabledAccount(user)) return errAuthorizationDenied;
  // Membership is looked up by the name in the record, not by the name the caller typed.
  if (!isGroupMember(store, user.name(), linuxGroupName("admin"))) return errAuthorizationDenied;
  const auto id = user.firstText(kDS1AttrUniqueID).value_or("");
  long long number = -1;
  // The whole text must be a number: for "501x" parsing stops at the x, `ptr` is not the end, and
  // the account is denied. An absent ID becomes empty text and fails the same way, and negative
  // numbers or those above 2147483647 are refused.
  const auto parsed = std::from_chars(id.data(), id.data() + id.size(), number);
  if (parsed.ec != std::errc() || parsed.ptr != id.data() + id.size() || number < 0 || number > 0x7FFFFFFF) {
    return errAuthorizationDenied;
  }
  // checkSubject passes null, as it needs only the verdict.
  if (userID) *userID = static_cast<uid_t>(number);
  return errAuthorizationSuccess;
}

AuthorizationStatus ProcessAuthorizationAuthority::createAuthorization(const std::optional<std::string>& userName,
                                                                       const SecretBytes* password,
                                                                       const std::vector<std::string>& rights,
                                                                       AuthorizationFlags flags,
                                                                       std::shared_ptr<Authorization>* authorization) {
  if (!authorization) return errAuthorizationInvalidSet;
  // Cleared before any check, so a caller that ignores the status does not go on with an earlier
  // authorization.
  authorization->reset();
  if (!validRights(rights)) return errAuthorizationInvalidSet;
  Authorization::Grant grant;
  // Credentials come first, even for a root process: a wrong password is then an error and does
  // not fall back to root or polkit. A name without a password, or the reverse, does not count as
  // credentials.
  if (userName && password) {
    uid_t id = 0;
    if (const AuthorizationStatus status = verifyAdministrator(*userName, *password, &id);
        status != errAuthorizationSuccess) {
      return status;
    }
    grant.subjectName = *userName;
    grant.subjectUserID = id;
    grant.kind = AuthorizationCredentialKind::Password;
    grant.credential = password->clone();
    grant.rights = rights;
  } else if (::geteuid() == 0) {
    // Root by effective ID needs no further proof, and any well-formed list of rights is granted.
    grant.subjectName = "root";
    grant.subjectUserID = 0;
    grant.kind = AuthorizationCredentialKind::Root;
    grant.rights = rights;
  } else if (!rights.empty() && polkitInUse()) {
    // -1 stands for this process. Only here may polkit be allowed to ask the person, and only if
    // the caller set the flag.
    if (const AuthorizationStatus status =
            checkWithPolkit(-1, ::getuid(), rights, (flags & kAuthorizationFlagInteractionAllowed) != 0);
        status != errAuthorizationSuccess) {
      return status;
    }
    grant.subjectName = currentUserName().value_or("");
    grant.subjectUserID = ::getuid();
    grant.kind = AuthorizationCredentialKind::Polkit;
    grant.rights = rights;
  } else if (!rights.empty()) {
    // Rights need credentials, and without polkit there is no one to ask for them.
    return errAuthorizationInteractionNotAllowed;
  } else {
    // No rights were asked for, so there is nothing to prove; the authorization just names the
    // current user.
    grant.subjectName = currentUserName().value_or("");
    grant.subjectUserID = ::getuid();
  }
  *authorization = std::make_shared<Authorization>(*this, std::move(grant));
  return errAuthorizationSuccess;
}

AuthorizationStatus ProcessAuthorizationAuthority::checkSubject(const std::string& subjectName,
                                                                AuthorizationCredentialKind kind,
                                                                const SecretBytes& credential,
                                                                const std::vector<std::string>& rights,
                                                                AuthorizationFlags flags) {
  switch (kind) {
    case AuthorizationCredentialKind::Root:
      // Judged anew at each call, so a process that has given up root since is denied.
      return ::geteuid() == 0 ? errAuthorizationSuccess : errAuthorizationDenied;
    case AuthorizationCredentialKind::Password:
      // The password is verified again in full, so an account disabled or taken out of the admin
      // group since then is refused. The rights play no part, as an administrator may have any of
      // them.
      return verifyAdministrator(subjectName, credential, nullptr);
    case AuthorizationCredentialKind::Polkit:
      // Made in this process: polkit judges this process for the new rights.
      return checkWithPolkit(-1, ::getuid(), rights, (flags & kAuthorizationFlagInteractionAllowed) != 0);
    case AuthorizationCredentialKind::None:
      // Without a credential there is nothing to judge by, and the caller learns that interaction
      // would be needed.
      break;
  }
  return errAuthorizationInteractionNotAllowed;
}

AuthorizationStatus ProcessAuthorizationAuthority::decodeAuthorization(const AuthorizationWire& wire, uid_t peerUserID,
                                                                       int peerProcessFD,
                                                                       std::shared_ptr<Authorization>* authorization) {
  if (!authorization) return errAuthorizationInvalidSet;
  authorization->reset();
  // The kind is text sent by the peer; an unknown name ends here, before any claim is weighed.
  const auto kind = credentialKindFromName(wire.credentialKind);
  if (!kind || !validRights(wire.rights)) return errAuthorizationInvalidSet;
  Authorization::Grant grant;
  grant.kind = *kind;
  switch (*kind) {
    case AuthorizationCredentialKind::Root:
      // Only the kernel's word counts: the peer's socket credentials must say root.
      if (peerUserID != 0 || wire.subjectUserID != 0) return errAuthorizationDenied;
      grant.subjectName = "root";
      grant.subjectUserID = 0;
      grant.rights = wire.rights;
      break;
    case AuthorizationCredentialKind::Password: {
      // The directory supplies the ID, and the wire's own claim is only compared with it: a right
      // password sent with another user's ID is denied.
      uid_t id = 0;
      if (const AuthorizationStatus status = verifyAdministrator(wire.subjectName, wire.credential, &id);
          status != errAuthorizationSuccess) {
        return status;
      }
      if (id != wire.subjectUserID) return errAuthorizationDenied;
      grant.subjectName = wire.subjectName;
      grant.subjectUserID = id;
      // Keeping the password lets checkSubject verify it again when further rights are asked for.
      grant.credential = wire.credential.clone();
      grant.rights = wire.rights;
      break;
    }
    case AuthorizationCredentialKind::Polkit: {
      // The peer's own process is asked about, as its socket names it; without a descriptor it
      // could only be named by an ID that may have been reused.
      if (peerProcessFD < 0 || wire.subjectUserID != peerUserID || wire.rights.empty()) return errAuthorizationDenied;
      // The subject's name must be the account of the peer's user ID.
      const std::unique_ptr<DirectoryStore> local = localNodeStore(systemRoot());
      StoredRecord subject;
      // A record with no unique ID compares unequal to any text, so it is denied like a mismatch.
      // The text must match exactly: "0501" is not user 501.
      if (local->readRecord(kDSStdRecordTypeUsers, wire.subjectName, &subject) != kDirectoryNoError ||
          subject.firstText(kDS1AttrUniqueID) != std::to_string(peerUserID)) {
        return errAuthorizationDenied;
      }
      // The peer's polkit answer is not taken from the wire; every right is asked about again, for
      // the process behind the descriptor.
      if (const AuthorizationStatus status = checkWithPolkit(peerProcessFD, peerUserID, wire.rights, false);
          status != errAuthorizationSuccess) {
        // Interaction is never offered here: the person was asked when the authorization was made.
        return status == errAuthorizationInteractionNotAllowed ? errAuthorizationDenied : status;
      }
      grant.subjectName = wire.subjectName;
      grant.subjectUserID = peerUserID;
      grant.rights = wire.rights;
      break;
    }
    case AuthorizationCredentialKind::None:
      // An unverified authorization carries no rights, whatever the wire says.
      grant.subjectName = wire.subjectName;
      // The user ID is the one the socket reports, not the one in the message; the name is only
      // what the peer claims.
      grant.subjectUserID = peerUserID;
      break;
  }
  *authorization = std::make_shared<Authorization>(*this, std::move(grant));
  return errAuthorizationSuccess;
}

AuthorizationStatus ProcessAuthorizationAuthority::checkWithPolkit(int pidfd, uid_t uid,
                                                                   const std::vector<std::string>& rights,
                                                                   bool interactive) {
  // All rights must pass, and the first that does not decides the status. An empty list would
  // succeed without polkit being asked, which is why createAuthorization and decodeAuthorization
  // rule it out before calling.
  for (const std::string& right : rights) {
    const std::optional<std::string_view> action = polkitActionOfRight(right);
    if (!action) {
      log::line("authorization: no polkit action stands for the right \"" + right + "\"; refused");
      return errAuthorizationDenied;
    }
    std::string problem;
    switch (checkPolkitAuthorization(pidfd, uid, *action, interactive, &problem)) {
      case PolkitAnswer::Authorized:
        // Moves on to the next right: inside the switch, `continue` belongs to the loop.
        continue;
      case PolkitAnswer::Challenge:
        // If interaction was allowed, the chance to authenticate has passed and this is a refusal;
        // if not, the caller is told that asking the person could still help.
        return interactive ? errAuthorizationDenied : errAuthorizationInteractionNotAllowed;
      case PolkitAnswer::NotAuthorized:
        return errAuthorizationDenied;
      case PolkitAnswer::Unavailable:
        log::line("authorization: polkit could not be asked about " + std::string(*action) + ": " + problem);
        return errAuthorizationInternal;
    }
  }
  return errAuthorizationSuccess;
}

std::shared_ptr<Authorization> ProcessAuthorizationAuthority::resolveExternalForm(
    const AuthorizationExternalForm& form) {
  const std::lock_guard lock(mutex_);
  const auto found = forms_.find(form);
  // The map does not keep authorizations alive. For a form whose owner is gone, lock() gives null,
  // the same answer as for an unknown form.
  return found == forms_.end() ? nullptr : found->second.lock();
}

bool ProcessAuthorizationAuthority::registerExternalForm(Authorization& authorization,
                                                         AuthorizationExternalForm* form) {
  std::weak_ptr<Authorization> owner = authorization.weak_from_this();
  // An authorization not held by a shared_ptr has no owner to refer to, so it cannot be
  // registered.
  if (owner.expired()) return false;
  const std::lock_guard lock(mutex_);
  // emplace refuses a form already in the map, so an existing entry is never redirected to another
  // authorization; new bytes are drawn instead, up to four times. When false is returned from
  // here, *form holds bytes that were not registered for this authorization.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const Data bytes = randomBytes(kAuthorizationExternalFormLength);
    std::copy(bytes.begin(), bytes.end(), form->begin());
    if (forms_.emplace(*form, owner).second) return true;
  }
  return false;
}

void ProcessAuthorizationAuthority::unregisterExternalForm(const AuthorizationExternalForm& form) noexcept {
  const std::lock_guard lock(mutex_);
  // Erasing a form that is not in the map does nothing, so repeated calls do no harm.
  forms_.erase(form);
}

}  // namespace ostrel::platform::native
