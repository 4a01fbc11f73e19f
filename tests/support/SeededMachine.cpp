#include "tests/support/SeededMachine.h"

#include <gtest/gtest.h>

#include "ostrel/platform/EmbeddedMachine.h"

namespace ostrel::test {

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

}  // namespace ostrel::test
