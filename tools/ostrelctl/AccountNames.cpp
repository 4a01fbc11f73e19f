#include "tools/ostrelctl/AccountNames.h"

#include "ostrel/accounts/Group.h"
#include "ostrel/accounts/User.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/DirectoryStore.h"

namespace ostrelctl {

bool isSingleRecordName(std::string_view name) {
  return name != ostrel::platform::kDSRecordsAll;
}

bool isSameRecordName(std::string_view asked, std::string_view stored) {
  // The store keeps one file per record name folded to lower case: two names are the same record
  // name exactly when they give the same file.
  using ostrel::platform::native::DirectoryStore;
  const auto askedFile = DirectoryStore::recordFileName(asked);
  const auto storedFile = DirectoryStore::recordFileName(stored);
  return askedFile && storedFile && *askedFile == *storedFile;
}

std::shared_ptr<ostrel::User> findNamedUser(const std::string& name) {
  if (!isSingleRecordName(name)) return nullptr;
  auto user = ostrel::User::findUserByName_searchParent(name, false);
  if (!user || !isSameRecordName(name, user->name())) return nullptr;
  return user;
}

std::shared_ptr<ostrel::Group> findNamedGroup(const std::string& name) {
  if (!isSingleRecordName(name)) return nullptr;
  auto group = ostrel::Group::findGroupByName(name);
  if (!group) return nullptr;
  // The group carries the name as asked; the stored one is read back from its record.
  const auto found =
      group->attributesForTypes(ostrel::Array{ostrel::Value(std::string(ostrel::platform::kDSNAttrRecordName))});
  const ostrel::Value* names = found ? found->find(ostrel::platform::kDSNAttrRecordName) : nullptr;
  const ostrel::Array* list = names != nullptr ? names->arrayValue() : nullptr;
  const ostrel::Dictionary* first = list != nullptr && !list->empty() ? (*list)[0].dictionaryValue() : nullptr;
  const ostrel::Value* value = first != nullptr ? first->find("attributeValue") : nullptr;
  const std::string* stored = value != nullptr ? value->stringValue() : nullptr;
  if (stored == nullptr || !isSameRecordName(name, *stored)) return nullptr;
  return group;
}

}  // namespace ostrelctl
