// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/EmbeddedMachine.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/linux/directory/DirectoryPasswords.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

// Seeding an embedded machine's local node writes the Linux record store directly: many records
// go in under one store lock, which the directory interface has no call for.

namespace ostrel::platform {

namespace {

using native::StoredAttribute;
using native::textOf;

// Appends one value and keeps those already there: calling it twice with one type leaves two
// values, which is how seedUsers adds several members to a group.
void addText(native::StoredRecord& record, std::string_view type, std::string_view text) {
  record.addValue(record.attribute(type), dataFromText(text));
}

native::StoredRecord makeRecord(std::string_view type, std::string_view name) {
  native::StoredRecord record;
  record.recordType = std::string(type);
  addText(record, kDSNAttrRecordName, name);
  return record;
}

// Joins the step that failed and the described status, as in "writing a password failed: ...", for
// the callers' error strings.
std::string statusText(const char* what, DirectoryStatus status) {
  return std::string(what) + " failed: " + describeDirectoryStatus(status);
}

}  // namespace

// Can run again on a root that already has the groups: those found are only topped up, while
// absent ones are gathered in `missing` and imported in one call at the end. A failure returns at
// once and leaves the groups changed before it as they are. `error` may be null.
bool seedStandardRecords(const std::string& root, std::string* error) {
  const std::unique_ptr<native::DirectoryStore> local = native::localNodeStore(root);
  native::DirectoryStore& store = *local;
  // `name` and `id` pass through linuxGroupName and linuxGroupID before they are stored, so a
  // record may bear another name or number than the table shows.
  struct Group {
    const char* name;
    std::uint32_t id;
    const char* realName;
  };
  // The groups the accounts layer names, under their names on this machine.
  static constexpr Group kGroups[] = {
      {"admin", 80, "Administrators"},
      {"staff", 20, "Staff"},
      {"_lpadmin", 98, "Printer Administrators"},
      {"wheel", 0, "System Group"},
  };
  std::vector<native::StoredRecord> missing;
  for (const Group& group : kGroups) {
    const std::string name = linuxGroupName(group.name);
    std::string file;
    // No record is asked for, only whether one exists and which file holds it; modifyRecord below
    // needs that file name.
    const DirectoryStatus found = store.readRecord(kDSStdRecordTypeGroups, name, nullptr, &file);
    if (found == kDirectoryRecordNotFound) {
      auto record = makeRecord(kDSStdRecordTypeGroups, name);
      const auto id = linuxGroupID(group.id);
      if (!id) continue;  // a group the distribution numbers, and this root lacks
      addText(record, kDS1AttrPrimaryGroupID, std::to_string(*id));
      addText(record, kDS1AttrRealName, group.realName);
      if (name == "admin") addText(record, kDSNAttrGroupMembership, "root");
      missing.push_back(std::move(record));
      continue;
    }
    if (found != kDirectoryNoError) {
      if (error) *error = statusText("reading the standard groups", found);
      return false;
    }
    // An existing group keeps its number, its real name and its members; only an absent real name
    // and, for "admin", an absent root are added.
    const DirectoryStatus status = store.modifyRecord(kDSStdRecordTypeGroups, &file, [&](native::StoredRecord& record) {
      if (!record.find(kDS1AttrRealName)) addText(record, kDS1AttrRealName, group.realName);
      // The reference is taken after the real name is in, so no other attribute is added to the
      // record while it is held.
      StoredAttribute& members = record.attribute(kDSNAttrGroupMembership);
      const bool hasRoot = std::any_of(members.values.begin(), members.values.end(),
                                       [](const native::StoredValue& value) { return textOf(value.bytes) == "root"; });
      if (name == "admin" && !hasRoot) record.addValue(members, dataFromText("root"));
      return kDirectoryNoError;
    });
    if (status != kDirectoryNoError) {
      if (error) *error = statusText("writing the standard groups", status);
      return false;
    }
  }
  // With every group already there, nothing is imported and the status is plain success.
  if (const DirectoryStatus status = missing.empty() ? kDirectoryNoError : store.importRecords(missing);
      status != kDirectoryNoError) {
    if (error) *error = statusText("writing the standard groups", status);
    return false;
  }
  return true;
}

// Works in three steps: all user records in one import, then a shadow entry for each user with a
// password, then the group memberships. The order matters because the later steps build on records
// the first has written. A failing step stops the rest, and what the earlier steps wrote stays.
bool seedUsers(const std::string& root, const std::vector<SeedUser>& users, std::string* error) {
  const std::unique_ptr<native::DirectoryStore> local = native::localNodeStore(root);
  native::DirectoryStore& store = *local;
  std::vector<native::StoredRecord> records;
  records.reserve(users.size());
  for (const SeedUser& user : users) {
    auto record = makeRecord(kDSStdRecordTypeUsers, user.name);
    addText(record, kDS1AttrUniqueID, std::to_string(user.uniqueID));
    // A group number this root has no counterpart for is stored as given: a user with primary
    // group 20 gets linuxGroupID(20) when there is one, and 20 otherwise.
    addText(record, kDS1AttrPrimaryGroupID,
            std::to_string(linuxGroupID(user.primaryGroupID).value_or(user.primaryGroupID)));
    addText(record, kDS1AttrRealName, user.realName.empty() ? user.name : user.realName);
    addText(record, kDS1AttrNFSHomeDirectory, linuxPath("/Users/" + user.name));
    addText(record, kDS1AttrUserShell, "/bin/bash");
    // Made once here and read back from `records` when the groups are filled, so the user record
    // and the groups' member lists carry the same identifier.
    addText(record, kDS1AttrGeneratedUID, makeUUID());
    // The record only names the scheme. The hash itself goes into a shadow entry further down, and
    // the asterisks stored next are not derived from the password.
    addText(record, kDSNAttrAuthenticationAuthority, ";ShadowHash;");
    addText(record, kDS1AttrPassword, "********");
    // Each marker holds the account's own name. The directory service looks for exactly that value
    // when it decides whether an account without administrator rights may change its own password
    // or attribute.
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
  // A user without a password keeps the record but gets no shadow entry.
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
  // Adds the users to one group in a single modifyRecord call, so the group is written once
  // however many users there are. With `administratorsOnly` the other users are passed over.
  const auto join = [&](const char* group, bool administratorsOnly) {
    std::string file = *native::DirectoryStore::recordFileName(linuxGroupName(group));
    return store.modifyRecord(kDSStdRecordTypeGroups, &file, [&](native::StoredRecord& record) {
      for (std::size_t i = 0; i < users.size(); ++i) {
        if (administratorsOnly && !users[i].administrator) continue;
        addText(record, kDSNAttrGroupMembership, users[i].name);
        // A member is listed twice, by name and by GeneratedUID. `records` and `users` run in
        // parallel, so index i must mean the same user in both; reordering either would give a
        // member another's identifier.
        if (const auto guid = records[i].firstText(kDS1AttrGeneratedUID)) addText(record, kDSNAttrGroupMembers, *guid);
      }
      return kDirectoryNoError;
    });
  };
  // Spares the "admin" group a rewrite that would add nobody.
  const bool anyAdministrator =
      std::any_of(users.begin(), users.end(), [](const SeedUser& u) { return u.administrator; });
  for (const auto& [group, administratorsOnly] :
       {std::pair{"staff", false}, std::pair{"_lpadmin", false}, std::pair{"admin", true}}) {
    if (administratorsOnly && !anyAdministrator) continue;
    const DirectoryStatus status = join(group, administratorsOnly);
    // A group this root does not have is passed over: the users are then simply not members of it.
    // Other failures end the seeding.
    if (status != kDirectoryNoError && status != kDirectoryRecordNotFound) {
      if (error) *error = statusText("adding users to their groups", status);
      return false;
    }
  }
  return true;
}

}  // namespace ostrel::platform
