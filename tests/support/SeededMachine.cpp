// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/SeededMachine.h"

#include <gtest/gtest.h>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::test {

// Fills the sandbox root with the standard records and two password-protected accounts, and can
// later rewrite an account's login attributes straight in the local node's store. The sandbox
// member is built before this body runs, so root() is already valid when seeding starts. A seeding
// failure is recorded as a non-fatal test failure, so construction still completes after one.
SeededMachine::SeededMachine() {
  std::string error;
  if (!platform::seedStandardRecords(root(), &error)) ADD_FAILURE() << error;
  std::vector<platform::SeedUser> users(2);
  users[0].name = kAdminName;
  users[0].uniqueID = kAdminID;
  users[0].realName = "Ada Admin";
  users[0].password.emplace(kAdminPassword);
  users[0].administrator = true;
  users[1].name = kUserName;
  users[1].uniqueID = kUserID;
  users[1].realName = "Bob User";
  users[1].password.emplace(kUserPassword);
  if (!platform::seedUsers(root(), users, &error)) ADD_FAILURE() << error;
}

void SeededMachine::setLoginState(const std::string& user, const std::optional<std::string>& authority,
                                  const std::optional<std::string>& passwordField) const {
  const auto local = platform::native::localNodeStore(root());
  platform::native::DirectoryStore& store = *local;
  std::optional<std::string> file = platform::native::DirectoryStore::recordFileName(user);
  // A failed assertion returns from this method, so the file name is never dereferenced when
  // empty.
  ASSERT_TRUE(file) << user;
  const auto set = [](platform::native::StoredRecord& record, std::string_view type,
                      const std::optional<std::string>& value) {
    // Removing first leaves just the new value, whatever the record held; with nullopt the
    // attribute stays absent.
    record.remove(type);
    if (value) record.addValue(record.attribute(type), platform::dataFromText(*value));
  };
  // Both attributes are set within one modification of the record.
  ASSERT_EQ(store.modifyRecord(platform::kDSStdRecordTypeUsers, &*file,
                               [&](platform::native::StoredRecord& record) {
                                 set(record, platform::kDSNAttrAuthenticationAuthority, authority);
                                 set(record, platform::kDS1AttrPassword, passwordField);
                                 return platform::kDirectoryNoError;
                               }),
            platform::kDirectoryNoError)
      << user;
}

}  // namespace ostrel::test
