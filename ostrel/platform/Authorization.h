// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// Authorizations: the rights a user (or a root process) has been granted, who the subject is, and
// the credential a helper needs to verify it again. Made by the process's AuthorizationAuthority
// (services().authorization).
//
// Rights are granted to a process running as root, and to a user whose password checks against
// the local directory node and who is a member of the group "admin" (directly or nested). An
// authorization's 32-byte external form is a random handle registered with the process's
// authority, valid while the object lives; it means nothing in another process. A helper is sent
// the wire form instead and verifies it itself (decodeAuthorization).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel::platform {

using AuthorizationStatus = std::int32_t;

// Status values.
inline constexpr AuthorizationStatus errAuthorizationSuccess = 0;
// The credentials did not check, or the subject may not have the rights.
inline constexpr AuthorizationStatus errAuthorizationDenied = -6601;
// Rights were asked for without credentials, and no prompt is available.
inline constexpr AuthorizationStatus errAuthorizationInteractionNotAllowed = -6602;
// A malformed request: empty right name, unknown credential kind, bad external form size.
inline constexpr AuthorizationStatus errAuthorizationInvalidSet = -6603;
// An external form that names no live authorization of this process.
inline constexpr AuthorizationStatus errAuthorizationInvalidRef = -6604;
// The directory could not be consulted.
inline constexpr AuthorizationStatus errAuthorizationInternal = -6605;
// The password could not be checked without privileges: the password hashes are root's alone (as
// on the real root) and this process does not run as root.
inline constexpr AuthorizationStatus errAuthorizationPrivilegeNeeded = -6606;

// A status as a person reads it: its meaning and its number, such as "the directory could not be
// consulted (-6605)". A number the table does not know is "an unknown authorization status (N)".
// Never empty.
[[nodiscard]] OSTREL_EXPORT std::string describeAuthorizationStatus(AuthorizationStatus status);

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
using AuthorizationExternalForm = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

// Request flags; interaction flags are accepted, though no prompt exists yet.
enum AuthorizationFlags : std::uint32_t {
  kAuthorizationFlagDefaults = 0,
  kAuthorizationFlagInteractionAllowed = 1u << 0,
  kAuthorizationFlagExtendRights = 1u << 1,
  kAuthorizationFlagPreAuthorize = 1u << 2,
};

// Bytes that are zeroed when they go: passwords and other credentials. Move-only, so no stray
// copy outlives its owner.
class OSTREL_EXPORT SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string_view bytes);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  [[nodiscard]] std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  // A deliberate copy (the wire form needs one).
  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }
  // Zeroes and empties.
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

// The kind of credential an authorization carries.
enum class AuthorizationCredentialKind : std::uint8_t {
  None,      // no subject was verified; no rights
  Password,  // a user's password, verified against the local node
  Root,      // the process runs as root
  Polkit,    // polkit authorized the process for the rights' actions; a verifier asks it again
};

// The authorization's form on a helper connection (crosses as the D-Bus structure "(susayas)").
struct AuthorizationWire {
  std::string subjectName;
  std::uint32_t subjectUserID = 0;
  std::string credentialKind;  // "password", "root", "polkit" or "none"
  SecretBytes credential;      // the password for "password"; empty otherwise
  std::vector<std::string> rights;
};

class AuthorizationAuthority;

// One authorization. Made only by an AuthorizationAuthority; shared through
// std::shared_ptr<Authorization>. Thread-compatible.
class OSTREL_EXPORT Authorization : public std::enable_shared_from_this<Authorization> {
 public:
  // For authorities only: a verified subject and its granted rights.
  struct Grant {
    std::string subjectName;
    uid_t subjectUserID = 0;
    AuthorizationCredentialKind kind = AuthorizationCredentialKind::None;
    SecretBytes credential;
    std::vector<std::string> rights;
  };
  Authorization(AuthorizationAuthority& authority, Grant grant);
  // Unregisters the external form and zeroes the credential.
  ~Authorization();
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;

  // The granted rights, in the order they were granted.
  [[nodiscard]] const std::vector<std::string>& rights() const noexcept { return grant_.rights; }
  [[nodiscard]] bool hasRight(std::string_view right) const noexcept;
  // Whether the subject was verified (a root process, or a password that checked for a member of
  // "admin"); only such authorizations carry rights or authenticate directory nodes.
  [[nodiscard]] bool isAuthorized() const noexcept { return grant_.kind != AuthorizationCredentialKind::None; }
  [[nodiscard]] const std::string& subjectName() const noexcept { return grant_.subjectName; }
  [[nodiscard]] uid_t subjectUserID() const noexcept { return grant_.subjectUserID; }
  [[nodiscard]] AuthorizationCredentialKind credentialKind() const noexcept { return grant_.kind; }

  // Asks for further named rights. They are granted (and added) when the subject is verified;
  // the subject's membership of "admin" is checked again. errAuthorizationInteractionNotAllowed
  // for an unverified authorization, errAuthorizationInvalidSet for an empty right name.
  [[nodiscard]] AuthorizationStatus copyRights(const std::vector<std::string>& rights, AuthorizationFlags flags);

  // The 32-byte external form, registered with the process's authority while this object lives.
  // errAuthorizationInternal if the handle cannot be registered.
  [[nodiscard]] AuthorizationStatus makeExternalForm(AuthorizationExternalForm* form);

  // The wire form for a helper (with a copy of the credential).
  [[nodiscard]] AuthorizationWire encode() const;

 private:
  AuthorizationAuthority& authority_;
  Grant grant_;
  std::optional<AuthorizationExternalForm> externalForm_;
};

// The process's authority: makes authorizations, verifies wire forms, and resolves external
// forms for the in-process directory service.
class OSTREL_EXPORT AuthorizationAuthority {
 public:
  virtual ~AuthorizationAuthority() = default;

  // Makes an authorization. With rights asked for: a root process is granted them (subject root,
  // credential kind Root); otherwise `userName` and `password` must check against the local node
  // and the user must be a member of "admin" whose account is not disabled (errAuthorizationDenied
  // when not, errAuthorizationPrivilegeNeeded when this process cannot check passwords). Without
  // credentials, where polkit is the machine's authorization service (polkitInUse), polkit decides
  // for this process and each right's action, asking the person through the session's agent when
  // `flags` allow interaction (credential kind Polkit; errAuthorizationDenied when polkit refuses
  // or a right has no action, errAuthorizationInteractionNotAllowed when authentication would be
  // needed and may not be asked for, errAuthorizationInternal when polkit cannot be asked); elsewhere
  // errAuthorizationInteractionNotAllowed. Without rights, an
  // unverified authorization is made when no credentials are given, and credentials given are
  // checked as above.
  [[nodiscard]] virtual AuthorizationStatus createAuthorization(const std::optional<std::string>& userName,
                                                                const SecretBytes* password,
                                                                const std::vector<std::string>& rights,
                                                                AuthorizationFlags flags,
                                                                std::shared_ptr<Authorization>* authorization) = 0;
  // Whether `subject` may hold `rights` now: a root process (and subject "root"), a member of
  // "admin" whose password (when given) checks, or, for a polkit authorization, this process as
  // polkit judges it for each right's action (asking the person when `flags` allow interaction).
  // Used by copyRights.
  [[nodiscard]] virtual AuthorizationStatus checkSubject(const std::string& subjectName,
                                                         AuthorizationCredentialKind kind,
                                                         const SecretBytes& credential,
                                                         const std::vector<std::string>& rights,
                                                         AuthorizationFlags flags) = 0;
  // Verifies a wire form received from a peer whose user ID is `peerUserID` and whose process
  // descriptor is `peerProcessFD` (both from the peer's socket; -1 when the kernel gave no
  // descriptor): "root" needs a root peer; "password" is checked against the local node and
  // "admin" membership; "polkit" is asked of polkit again, without interaction, for the peer's
  // process and each right's action (refused without a descriptor). On success `*authorization` is
  // a new local authorization.
  [[nodiscard]] virtual AuthorizationStatus decodeAuthorization(const AuthorizationWire& wire, uid_t peerUserID,
                                                                int peerProcessFD,
                                                                std::shared_ptr<Authorization>* authorization) = 0;
  // The live authorization registered under an external form, or nullptr.
  [[nodiscard]] virtual std::shared_ptr<Authorization> resolveExternalForm(const AuthorizationExternalForm& form) = 0;

  // Registration of external forms (called by Authorization).
  [[nodiscard]] virtual bool registerExternalForm(Authorization& authorization, AuthorizationExternalForm* form) = 0;
  virtual void unregisterExternalForm(const AuthorizationExternalForm& form) noexcept = 0;
};

// Wire-form helpers for the helper channel: the credential kind's text.
[[nodiscard]] OSTREL_EXPORT std::string_view credentialKindName(AuthorizationCredentialKind kind) noexcept;
[[nodiscard]] OSTREL_EXPORT std::optional<AuthorizationCredentialKind> credentialKindFromName(
    std::string_view name) noexcept;

}  // namespace ostrel::platform
