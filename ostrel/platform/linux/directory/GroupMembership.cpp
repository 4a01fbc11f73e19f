// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/directory/GroupMembership.h"

#include <algorithm>
#include <set>

#include "ostrel/core/AsciiText.h"

namespace ostrel::platform::native {

// Walks the nesting graph depth first with an explicit stack: each group popped is tested for a
// direct match, then the groups it nests are pushed for later. A match by name or UUID ends the
// walk at once, so the store is listed only if a group with nested groups is reached without one.
// Names must match exactly, while UUIDs match in any letter case.
bool isMemberOfGroup(DirectoryStore& store, const StoredRecord& group, const MemberIdentity& member) {
  // The store's other groups are read only when a nesting has to be followed.
  std::vector<StoredRecord> groups;
  bool groupsRead = false;
  std::set<std::string> visited;
  std::vector<StoredRecord> pending{group};
  while (!pending.empty()) {
    const StoredRecord current = std::move(pending.back());
    pending.pop_back();
    const std::optional<std::string> uuid = current.firstText(kDS1AttrGeneratedUID);
    // Upper-casing keeps one UUID spelt in two cases from counting as two groups. A group without
    // a UUID is tracked by name, and the "name:" prefix keeps such a key apart from a UUID.
    if (!visited.insert(uuid ? asciiUpperCase(*uuid) : "name:" + current.name()).second) continue;
    if (const StoredAttribute* names = current.find(kDSNAttrGroupMembership)) {
      for (const StoredValue& value : names->values) {
        const std::string_view text = textOf(value.bytes);
        if (std::any_of(member.names.begin(), member.names.end(),
                        [&](const std::string& name) { return !name.empty() && name == text; })) {
          return true;
        }
      }
    }
    if (const StoredAttribute* uuids = current.find(kDSNAttrGroupMembers); uuids && member.uuid) {
      for (const StoredValue& value : uuids->values) {
        if (equalsIgnoringCase(textOf(value.bytes), *member.uuid)) return true;
      }
    }
    const StoredAttribute* nested = current.find(kDSNAttrNestedGroups);
    if (!nested || nested->values.empty()) continue;
    if (!groupsRead) {
      groupsRead = true;
      std::vector<std::string> files;
      // A failed listing or an unreadable group is passed over, so the answer then rests on the
      // groups that could be read.
      if (store.listRecordFiles(kDSStdRecordTypeGroups, &files) == kDirectoryNoError) {
        for (const std::string& file : files) {
          StoredRecord candidate;
          if (store.readRecordFile(kDSStdRecordTypeGroups, file, &candidate) == kDirectoryNoError) {
            groups.push_back(std::move(candidate));
          }
        }
      }
    }
    for (const StoredValue& value : nested->values) {
      const std::string_view nestedUUID = textOf(value.bytes);
      for (const StoredRecord& candidate : groups) {
        const std::optional<std::string> candidateUUID = candidate.firstText(kDS1AttrGeneratedUID);
        if (candidateUUID && equalsIgnoringCase(*candidateUUID, nestedUUID)) pending.push_back(candidate);
      }
    }
  }
  return false;
}

}  // namespace ostrel::platform::native
