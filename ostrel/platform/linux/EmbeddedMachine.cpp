// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/EmbeddedMachine.h"

#include <algorithm>
#include <utility>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

// Seeding an embedded machine's local node writes the Linux record store directly: many records
// go in under one store lock, which the directory interface has no call for.

namespace ostrel::platform {

namespace {

void addText(native::StoredRecord& record, std::string_view type, std::string_view text) {
  record.addValue(record.attribute(type), dataFromText(text));
}

native::StoredRecord makeRecord(std::string_view type, std::string_view name) {
  native::StoredRecord record;
  record.recordType = std::string(type);
  addText(record, kDSNAttrRecordName, name);
  return record;
}

std::string statusText(const char* what, DirectoryStatus status) {
  return std::string(what) + " failed with directory status " + std::to_string(status);
}

}  // namespace

bool seedStandardRecords(const std::string& root, std::string* error) {
  native::DirectoryStore store(root + linuxPath(native::kLocalNodeFolder), std::string(kDirectoryDefaultLocalNodeName));
  struct Group {
    const char* name;
    const char* id;
    const char* realName;
  };
  static constexpr Group kGroups[] = {
      {"admin", "80", "Administrators"},
      {"staff", "20", "Staff"},
      {"_lpadmin", "98", "Printer Administrators"},
      {"wheel", "0", "System Group"},
  };
  std::vector<native::StoredRecord> records;
  for (const Group& group : kGroups) {
    auto record = makeRecord(kDSStdRecordTypeGroups, group.name);
    addText(record, kDS1AttrPrimaryGroupID, group.id);
    addText(record, kDS1AttrRealName, group.realName);
    addText(record, kDS1AttrGeneratedUID, makeUUID());
    if (std::string_view(group.name) == "admin" || std::string_view(group.name) == "wheel") {
      addText(record, kDSNAttrGroupMembership, "root");
    }
    records.push_back(std::move(record));
  }
  auto rootUser = makeRecord(kDSStdRecordTypeUsers, "root");
  addText(rootUser, kDS1AttrUniqueID, "0");
  addText(rootUser, kDS1AttrPrimaryGroupID, "0");
  addText(rootUser, kDS1AttrRealName, "System Administrator");
  addText(rootUser, kDS1AttrNFSHomeDirectory, linuxPath("/var/root"));
  addText(rootUser, kDS1AttrUserShell, "/bin/sh");
  addText(rootUser, kDS1AttrGeneratedUID, makeUUID());
  // No password: root logs in only through the platform's own means.
  addText(rootUser, kDS1AttrPassword, "*");
  records.push_back(std::move(rootUser));
  const DirectoryStatus status = store.importRecords(records);
  if (status != kDirectoryNoError) {
    if (error) *error = statusText("writing the standard records", status);
    return false;
  }
  return true;
}

bool seedUsers(const std::string& root, const std::vector<SeedUser>& users, std::string* error) {
  native::DirectoryStore store(root + linuxPath(native::kLocalNodeFolder), std::string(kDirectoryDefaultLocalNodeName));
  std::vector<native::StoredRecord> records;
  records.reserve(users.size());
  for (const SeedUser& user : users) {
    auto record = makeRecord(kDSStdRecordTypeUsers, user.name);
    addText(record, kDS1AttrUniqueID, std::to_string(user.uniqueID));
    addText(record, kDS1AttrPrimaryGroupID, std::to_string(user.primaryGroupID));
    addText(record, kDS1AttrRealName, user.realName.empty() ? user.name : user.realName);
    addText(record, kDS1AttrNFSHomeDirectory, linuxPath("/Users/" + user.name));
    addText(record, kDS1AttrUserShell, "/bin/bash");
    addText(record, kDS1AttrGeneratedUID, makeUUID());
    addText(record, kDSNAttrAuthenticationAuthority, ";ShadowHash;");
    addText(record, kDS1AttrPassword, "********");
    for (const std::string_view marker :
         {kDSNativeAttrWritersPasswd, kDSNativeAttrWritersHint, kDSNativeAttrWritersRealName,
          kDSNativeAttrWritersPicture, kDSNativeAttrWritersJPEGPhoto}) {
      addText(record, marker, user.name);
    }
    addText(record, kDSNativeAttrShadowPasswd, "");
    records.push_back(std::move(record));
  }
  if (const DirectoryStatus status = store.importRecords(records); status != kDirectoryNoError) {
    if (error) *error = statusText("writing the user records", status);
    return false;
  }
  for (std::size_t i = 0; i < users.size(); ++i) {
    if (!users[i].password) continue;
    native::ShadowEntry entry;
    auto hash = native::hashPassword(users[i].password->view());
    if (!hash) {
      if (error) *error = "hashing the password of " + users[i].name + " failed";
      return false;
    }
    entry.secureHash = std::move(*hash);
    const std::string file = *native::DirectoryStore::recordFileName(users[i].name);
    if (const DirectoryStatus status = store.writeShadow(kDSStdRecordTypeUsers, file, entry);
        status != kDirectoryNoError) {
      if (error) *error = statusText("writing a password", status);
      return false;
    }
  }
  const auto join = [&](const char* group, bool administratorsOnly) {
    std::string file = *native::DirectoryStore::recordFileName(group);
    return store.modifyRecord(kDSStdRecordTypeGroups, &file, [&](native::StoredRecord& record) {
      for (std::size_t i = 0; i < users.size(); ++i) {
        if (administratorsOnly && !users[i].administrator) continue;
        addText(record, kDSNAttrGroupMembership, users[i].name);
        if (const auto guid = records[i].firstText(kDS1AttrGeneratedUID)) addText(record, kDSNAttrGroupMembers, *guid);
      }
      return kDirectoryNoError;
    });
  };
  const bool anyAdministrator =
      std::any_of(users.begin(), users.end(), [](const SeedUser& u) { return u.administrator; });
  for (const auto& [group, administratorsOnly] :
       {std::pair{"staff", false}, std::pair{"_lpadmin", false}, std::pair{"admin", true}}) {
    if (administratorsOnly && !anyAdministrator) continue;
    const DirectoryStatus status = join(group, administratorsOnly);
    if (status != kDirectoryNoError && status != kDirectoryRecordNotFound) {
      if (error) *error = statusText("adding users to their groups", status);
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::platform
