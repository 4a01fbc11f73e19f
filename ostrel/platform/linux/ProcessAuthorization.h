// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The process's authorization authority on Linux: grants rights to root processes, to members of
// "admin" whose password checks against the local directory node, and, where polkit is the
// machine's authorization service, to processes polkit authorizes; and keeps the table of
// external forms (random 32-byte handles) of the authorizations alive in this process.

#include <map>
#include <memory>
#include <mutex>

#include "ostrel/platform/Authorization.h"

namespace ostrel::platform::native {

class ProcessAuthorizationAuthority final : public AuthorizationAuthority {
 public:
  AuthorizationStatus createAuthorization(const std::optional<std::string>& userName, const SecretBytes* password,
                                          const std::vector<std::string>& rights, AuthorizationFlags flags,
                                          std::shared_ptr<Authorization>* authorization) override;
  AuthorizationStatus checkSubject(const std::string& subjectName, AuthorizationCredentialKind kind,
                                   const SecretBytes& credential, const std::vector<std::string>& rights,
                                   AuthorizationFlags flags) override;
  AuthorizationStatus decodeAuthorization(const AuthorizationWire& wire, uid_t peerUserID, int peerProcessFD,
                                          std::shared_ptr<Authorization>* authorization) override;
  std::shared_ptr<Authorization> resolveExternalForm(const AuthorizationExternalForm& form) override;
  bool registerExternalForm(Authorization& authorization, AuthorizationExternalForm* form) override;
  void unregisterExternalForm(const AuthorizationExternalForm& form) noexcept override;

 private:
  // Checks a password against the local node and membership of "admin"; sets the user's ID.
  // errAuthorizationDenied for a wrong password, a disabled account or a user outside "admin";
  // errAuthorizationPrivilegeNeeded when this process may not read the password hashes.
  AuthorizationStatus verifyAdministrator(const std::string& userName, const SecretBytes& password, uid_t* userID);
  // Asks polkit about the process of `pidfd` (this process for -1) running as `uid`, for every
  // right's action; `interactive` lets it ask the person.
  AuthorizationStatus checkWithPolkit(int pidfd, uid_t uid, const std::vector<std::string>& rights, bool interactive);

  std::mutex mutex_;
  std::map<AuthorizationExternalForm, std::weak_ptr<Authorization>> forms_;
};

}  // namespace ostrel::platform::native
