// SPDX-License-Identifier: LGPL-2.1-or-later
// The messages of encrypted homes and the master password.

#include <string.h>

#include <string>

#include "ostrel/directory/DSNode.h"
#include "ostrel/platform/DirectoryConstants.h"
#include "ostrel/platform/DiskImageService.h"
#include "ostrel/platform/Services.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

namespace {

// The messages' passwords arrive in buffers the dispatch owns and frees; they are wiped here, after
// their last use, so no copy outlives the message. The reply carries only a status.
void wipeArgument(const std::string& secret) noexcept {
  if (!secret.empty()) explicit_bzero(const_cast<char*>(secret.data()), secret.size());
}

// Failed checks of the old master password in this run (one run per process). A caller past the
// limit must start the tool again, and so pass the authorization check, with its delay for every
// caller but root, before it may guess again.
int gFailedMasterPasswordChecks = 0;
constexpr int kMaxFailedMasterPasswordChecks = 3;

std::int32_t answer(const char* selector, platform::DiskImageStatus status) {
  if (status != platform::kDiskImageNoError)
    say(std::string(selector) + " failed: " + platform::describeDiskImageStatus(status));
  return status;
}

}  // namespace

std::int32_t WriteConfigTool::changeHollinPassword_masterPassword_diskImagePath(const std::string& newPassword,
                                                                                const std::string& masterPassword,
                                                                                const std::string& diskImagePath) {
  const platform::DiskImageStatus status =
      platform::services().diskImages->changeEncryptedHomePassword(newPassword, masterPassword, diskImagePath);
  wipeArgument(newPassword);
  wipeArgument(masterPassword);
  if (status == platform::kDiskImageNotSupported) {
    say("changeHollinPassword:masterPassword:diskImagePath: is not supported on this system: it has no engine of "
        "encrypted home images (image \"" +
        printable(diskImagePath) + "\" left as it is)");
    return status;
  }
  return answer("changeHollinPassword:masterPassword:diskImagePath:", status);
}

std::int32_t WriteConfigTool::changeMasterPassword_oldPassword(const std::string& newPassword,
                                                               const std::string& oldPassword) {
  if (gFailedMasterPasswordChecks >= kMaxFailedMasterPasswordChecks) {
    wipeArgument(newPassword);
    wipeArgument(oldPassword);
    say("changeMasterPassword:oldPassword: refused: " + std::to_string(kMaxFailedMasterPasswordChecks) +
        " old passwords did not match in this run; the password was not checked");
    return platform::kDiskImageAuthenticationFailed;
  }
  const platform::DiskImageStatus status =
      platform::services().diskImages->changeMasterPassword(newPassword, oldPassword);
  wipeArgument(newPassword);
  wipeArgument(oldPassword);
  if (status == platform::kDiskImageAuthenticationFailed) ++gFailedMasterPasswordChecks;
  if (status == platform::kDiskImageNoError) say("changeMasterPassword:oldPassword: changed the master password");
  return answer("changeMasterPassword:oldPassword:", status);
}

std::int32_t WriteConfigTool::setMasterPassword(const std::string& password) {
  const platform::DiskImageStatus status = platform::services().diskImages->setMasterPassword(password);
  wipeArgument(password);
  if (status == platform::kDiskImageNoError) say("setMasterPassword: set the master password");
  return answer("setMasterPassword:", status);
}

Value WriteConfigTool::hashedPasswordForUser(const std::string& userName) {
  // A pattern would name whichever account matches first; only an exact name is answered.
  if (userName.empty() || platform::isRecordNamePattern(userName)) {
    say("hashedPasswordForUser: refused the name \"" + printable(userName) + "\"");
    return Value();
  }
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  std::optional<Data> hash = node ? node->hashedPasswordForUser(userName) : std::nullopt;
  if (!hash || hash->empty()) {
    say("hashedPasswordForUser: no password hash for \"" + printable(userName) + "\"");
    return Value();
  }
  Value reply(*hash);
  explicit_bzero(hash->data(), hash->size());
  return reply;
}

}  // namespace ostrel::writeconfig
