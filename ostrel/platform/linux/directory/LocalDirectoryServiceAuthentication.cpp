// SPDX-License-Identifier: LGPL-2.1-or-later
// LocalDirectoryService: node authentication, one row of a table per method.

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"
#include "ostrel/platform/linux/directory/LocalDirectoryServiceChecks.h"
#include "ostrel/platform/linux/directory/ReturnIfError.h"

namespace ostrel::platform::native {

namespace {

constexpr std::string_view kShadowHashAuthority = ";ShadowHash;";
constexpr std::string_view kWindowsAuthority = ";ShadowHash;SMB-NT";

// Replaces the authentication authority's shadow-hash value, keeping other values, so the
// Windows-compatible hash is named there exactly while it is stored.
void rewriteAuthority(StoredRecord& record, bool windows) {
  StoredAttribute& authority = record.attribute(kDSNAttrAuthenticationAuthority);
  bool replaced = false;
  std::vector<StoredValue> kept;
  for (StoredValue& value : authority.values) {
    const std::string_view text = textOf(value.bytes);
    if (containsIgnoringCase(text, kShadowHashAuthority)) {
      if (!replaced) {
        value.bytes = dataFromText(windows ? kWindowsAuthority : kShadowHashAuthority);
        kept.push_back(std::move(value));
        replaced = true;
      }
      continue;
    }
    if (!windows && containsIgnoringCase(text, "SMB-NT")) continue;
    kept.push_back(std::move(value));
  }
  authority.values = std::move(kept);
  if (!replaced) record.addValue(authority, dataFromText(windows ? kWindowsAuthority : kShadowHashAuthority));
}

// Checks a user's password: kDirectoryAuthenticationFailed for a wrong password, an unknown user
// or a disabled account (isDisabledAccount), kDirectoryPermissionDenied (and a log line saying so)
// when this process may not read the password hashes.
DirectoryStatus checkPassword(DirectoryStore& store, std::string_view name, std::string_view password,
                              StoredRecord* record, std::string* file) {
  const DirectoryStatus status = store.readRecord(kDSStdRecordTypeUsers, name, record, file);
  if (status == kDirectoryRecordNotFound || status == kDirectoryInvalidArgument) return kDirectoryAuthenticationFailed;
  if (status != kDirectoryNoError) return status;
  if (isDisabledAccount(*record)) return kDirectoryAuthenticationFailed;
  ShadowEntry shadow;
  const DirectoryStatus read = store.readShadow(*record, &shadow);
  if (read == kDirectoryValueNotFound) return kDirectoryAuthenticationFailed;
  if (read == kDirectoryPermissionDenied) {
    // The hashes are root's alone (so on the real root): only a privileged checker can tell.
    OSTREL_LOG_MESSAGE("the password of " + Value(record->name()).description() +
                       " cannot be checked without privileges");
    return read;
  }
  if (read != kDirectoryNoError) return read;
  return verifyPassword(password, shadow.secureHash) ? kDirectoryNoError : kDirectoryAuthenticationFailed;
}

// Stores a new password's hashes; `windows` says whether the Windows-compatible hash is kept
// (nullopt: as it is now).
DirectoryStatus storePassword(DirectoryStore& store, const std::string& file, const StoredRecord& record,
                              std::string_view password, std::optional<bool> windows) {
  ShadowEntry previous;
  const DirectoryStatus read = store.readShadow(record, &previous);
  if (read != kDirectoryNoError && read != kDirectoryValueNotFound) return read;
  ShadowEntry entry;
  // "*" is the no-login password: the shadow field "*" that no password matches (as on every
  // Linux system), not the hash of a one-character password that "*" would then open.
  if (password == "*") {
    entry.secureHash = "*";
    return store.writeShadow(kDSStdRecordTypeUsers, file, entry);
  }
  auto hash = hashPassword(password);
  if (!hash) return kDirectoryInvalidArgument;
  entry.secureHash = std::move(*hash);
  wipe(*hash);
  // Without a scheme change the Windows-compatible hash is kept in step with the password.
  const bool keepsNT = windows.value_or(previous.ntHash.has_value());
  if (keepsNT) {
    entry.ntHash = ntHash(password);
    if (!entry.ntHash) return kDirectoryInvalidArgument;
  }
  return store.writeShadow(kDSStdRecordTypeUsers, file, entry);
}

DirectoryStatus setWindowsAuthority(DirectoryStore& store, const std::string& file, bool windows) {
  std::string moving = file;
  return store.modifyRecord(kDSStdRecordTypeUsers, &moving, [windows](StoredRecord& record) {
    rewriteAuthority(record, windows);
    return kDirectoryNoError;
  });
}

// What a method's handler is given: the request's data items and the subject the table row asked
// for; a handler that authenticates the node sets `authenticatedAs`.
struct AuthRequest {
  DirectoryStore& store;
  const std::vector<std::span<const std::uint8_t>>& items;
  bool privileged;
  DataBuffer* response;
  StoredRecord record;  // the user the first item names, as the row's subject says
  std::string file;
  std::optional<std::string> authenticatedAs;

  [[nodiscard]] std::string_view item(std::size_t index) const { return textOf(items[index]); }
};

// Whom a method acts on, looked up from the first item before its handler runs.
enum class Subject {
  PasswordHolder,  // the user of items 0 and 1, whose password is checked (checkPassword)
  Record,          // the user record of item 0; a failed lookup is the answer
};

struct AuthMethod {
  std::string_view name;
  std::size_t items;  // data items the method needs at least
  Subject subject;
  bool needsPrivilege;  // refused (kDirectoryPermissionDenied) unless root or an administrator
  DirectoryStatus (*handler)(AuthRequest&);
};

DirectoryStatus authenticateNode(AuthRequest& request) {
  request.authenticatedAs = request.record.name();
  return kDirectoryNoError;
}

DirectoryStatus changePassword(AuthRequest& request) {
  bool allowed = request.privileged;
  if (const StoredAttribute* writers = request.record.find(kDSNativeAttrWritersPasswd)) {
    for (const StoredValue& value : writers->values) allowed = allowed || textOf(value.bytes) == request.record.name();
  }
  if (!allowed) return kDirectoryPermissionDenied;
  return storePassword(request.store, request.file, request.record, request.item(2), std::nullopt);
}

DirectoryStatus setPasswordAsRoot(AuthRequest& request) {
  return storePassword(request.store, request.file, request.record, request.item(1), std::nullopt);
}

DirectoryStatus writeSecureHash(AuthRequest& request) {
  const std::string_view hash = request.item(1);
  if (!isSecureHash(hash)) {
    OSTREL_LOG_MESSAGE("refused a secure hash that is not a yescrypt hash");
    return kDirectoryInvalidArgument;
  }
  // The written hash may be of another password, so a stored NT hash would no longer match it.
  ShadowEntry entry;
  entry.secureHash = std::string(hash);
  OSTREL_RETURN_IF_ERROR(request.store.writeShadow(kDSStdRecordTypeUsers, request.file, entry));
  return setWindowsAuthority(request.store, request.file, false);
}

DirectoryStatus readSecureHash(AuthRequest& request) {
  ShadowEntry entry;
  OSTREL_RETURN_IF_ERROR(request.store.readShadow(request.record, &entry));
  if (!request.response) return kDirectoryInvalidArgument;
  request.response->clear();
  if (!request.response->appendItem(entry.secureHash)) return kDirectoryBufferTooSmall;
  return kDirectoryNoError;
}

// Changing the scheme needs the password itself (to make the NT hash); a caller that is not
// privileged proves it is the account holder by giving the current one.
DirectoryStatus setScheme(AuthRequest& request, bool windows) {
  const std::string_view password = request.item(1);
  if (!request.privileged) {
    OSTREL_RETURN_IF_ERROR(checkPassword(request.store, request.item(0), password, &request.record, &request.file));
  }
  OSTREL_RETURN_IF_ERROR(storePassword(request.store, request.file, request.record, password, windows));
  return setWindowsAuthority(request.store, request.file, windows);
}

DirectoryStatus setWindowsScheme(AuthRequest& request) {
  return setScheme(request, true);
}

DirectoryStatus setSecureScheme(AuthRequest& request) {
  return setScheme(request, false);
}

// The methods that take data items (kDSStdAuthWithAuthorizationRef takes an authorization's
// external form instead and is answered on its own).
constexpr AuthMethod kAuthMethods[] = {
    {kDSStdAuthNodeNativeClearTextOK, 2, Subject::PasswordHolder, false, authenticateNode},
    {kDSStdAuthNodeNativeNoClearText, 2, Subject::PasswordHolder, false, authenticateNode},
    {kDSStdAuthChangePasswd, 3, Subject::PasswordHolder, false, changePassword},
    {kDSStdAuthSetPasswdAsRoot, 2, Subject::Record, true, setPasswordAsRoot},
    {kDSStdAuthWriteSecureHash, 2, Subject::Record, true, writeSecureHash},
    {kDSStdAuthReadSecureHash, 1, Subject::Record, true, readSecureHash},
    {kDSStdAuthSetShadowHashWindows, 2, Subject::Record, false, setWindowsScheme},
    {kDSStdAuthSetShadowHashSecure, 2, Subject::Record, false, setSecureScheme},
};

const AuthMethod* findAuthMethod(std::string_view name) {
  const auto found = std::find_if(std::begin(kAuthMethods), std::end(kAuthMethods),
                                  [name](const AuthMethod& method) { return method.name == name; });
  return found == std::end(kAuthMethods) ? nullptr : found;
}

}  // namespace

DirectoryStatus LocalDirectoryService::authenticateWithAuthorization(NodeState& state, bool checkOnly,
                                                                     const DataBuffer& authentication) {
  if (authentication.length() != kAuthorizationExternalFormLength) {
    OSTREL_LOG_MESSAGE("authorization data of " + std::to_string(authentication.length()) + " bytes");
    return kDirectoryInvalidArgument;
  }
  AuthorizationExternalForm form{};
  std::copy(authentication.bytes().begin(), authentication.bytes().end(), form.begin());
  AuthorizationAuthority* authority = services().authorization;
  const auto authorization = authority ? authority->resolveExternalForm(form) : nullptr;
  if (!authorization || !authorization->isAuthorized()) return kDirectoryAuthenticationFailed;
  // An authorization made from a password stands for its account, which may have been disabled
  // (or removed) since.
  if (authorization->credentialKind() == AuthorizationCredentialKind::Password) {
    StoredRecord subject;
    if (state.stores.empty() ||
        state.stores.front()->readRecord(kDSStdRecordTypeUsers, authorization->subjectName(), &subject) !=
            kDirectoryNoError ||
        isDisabledAccount(subject)) {
      return kDirectoryAuthenticationFailed;
    }
  }
  if (!checkOnly) state.auth = NodeAuth{authorization->subjectName(), true};
  return kDirectoryNoError;
}

DirectoryStatus LocalDirectoryService::authenticate(NodeReference node, std::string_view method, bool checkOnly,
                                                    const DataBuffer& authentication, DataBuffer* response,
                                                    ContinuationData* continuation) {
  if (continuation) *continuation = 0;
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (method == kDSStdAuthWithAuthorizationRef) return authenticateWithAuthorization(*state, checkOnly, authentication);
  const auto items = splitAuthenticationItems(authentication.bytes());
  if (!items) {
    OSTREL_LOG_MESSAGE("malformed authentication data for " + std::string(method));
    return kDirectoryInvalidArgument;
  }
  if (state->stores.empty()) return kDirectoryAuthenticationFailed;
  AuthRequest request{*state->stores.front(), *items, ::geteuid() == 0 || sessionIsAdmin(*state), response, {}, {}, {}};
  const AuthMethod* entry = findAuthMethod(method);
  if (!entry) return kDirectoryAuthMethodNotSupported;
  if (items->size() < entry->items) {
    OSTREL_LOG_MESSAGE(std::string(method) + " needs " + std::to_string(entry->items) + " data items");
    return kDirectoryInvalidArgument;
  }
  switch (entry->subject) {
    case Subject::PasswordHolder:
      OSTREL_RETURN_IF_ERROR(
          checkPassword(request.store, request.item(0), request.item(1), &request.record, &request.file));
      break;
    case Subject::Record:
      OSTREL_RETURN_IF_ERROR(
          request.store.readRecord(kDSStdRecordTypeUsers, request.item(0), &request.record, &request.file));
      break;
  }
  if (entry->needsPrivilege && !request.privileged) return kDirectoryPermissionDenied;
  OSTREL_RETURN_IF_ERROR(entry->handler(request));
  if (request.authenticatedAs && !checkOnly) state->auth = NodeAuth{*request.authenticatedAs, false};
  return kDirectoryNoError;
}

}  // namespace ostrel::platform::native
