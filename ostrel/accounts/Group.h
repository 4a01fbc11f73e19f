// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One group: a directory record of type "dsRecTypeStandard:Groups", by default in the default
// local node. Finds groups by name, ID and UUID, creates them and picks free group IDs, and keeps
// membership in three forms: member short names ("dsAttrTypeStandard:GroupMembership"), member
// UUIDs ("dsAttrTypeStandard:GroupMembers", kept only when the record has that attribute) and
// nested groups ("dsAttrTypeStandard:NestedGroups").
//
// A Group caches what it has read (ID, UUID, real name, the three member lists) and never reads a
// cached value again: changes made through the object update the caches, changes made elsewhere
// are not seen. Creation, deletion, renaming and changes of the real name or the members are
// announced with a distributed notification to all login sessions, with no object and the
// payload {"gid": number, "name": string}; a write that fails posts nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/DSNode.h"
#include "ostrel/directory/DSRecord.h"

namespace ostrel {

class User;

// The group notifications.
inline constexpr std::string_view kGroupWasAddedNotification = "com.corvel.GroupWasAddedNotification";
inline constexpr std::string_view kGroupNameDidChangeNotification = "com.corvel.GroupNameDidChangeNotification";
inline constexpr std::string_view kGroupRealNameDidChangeNotification = "com.corvel.GroupRealNameDidChangeNotification";
inline constexpr std::string_view kGroupMembershipDidChangeNotification =
    "com.corvel.GroupMembershipDidChangeNotification";
inline constexpr std::string_view kGroupWasRemovedNotification = "com.corvel.GroupWasRemovedNotification";

// A span of group IDs: `start` and the `length` IDs from it.
struct GroupIDRange {
  std::uint32_t start = 0;
  std::uint32_t length = 0;
};

class OSTREL_EXPORT Group : public DSRecord {
 public:
  // ---- Lookup and creation ----

  // One Group per group record of the default local node, in the service's order, each cached
  // from its record (name, UUID, ID, real name). Empty when the search gives nothing.
  [[nodiscard]] static std::vector<std::shared_ptr<Group>> allLocalGroups();
  // The group named `name` (without regard to case) in the default local node, or nullptr.
  [[nodiscard]] static std::shared_ptr<Group> findGroupByName(const std::string& name);
  // The group named `name` (without regard to case) in `node` (null: the default local node), or
  // nullptr. The result's name is `name` as asked, not as stored.
  [[nodiscard]] static std::shared_ptr<Group> findGroupByName_node(const std::string& name,
                                                                   std::shared_ptr<DSNode> node);
  // The first group of the default local node whose "dsAttrTypeStandard:PrimaryGroupID" is
  // `groupID`, named by that record's first record name; nullptr when none is found.
  [[nodiscard]] static std::shared_ptr<Group> findGroupByID(std::uint32_t groupID);
  // The group whose UUID is `uuid`: the identity service is asked (every identity source, hidden
  // identities included) and the short name of the first group identity it answers is looked up
  // with findGroupByName. nullptr when the query cannot be made or finds no group.
  [[nodiscard]] static std::shared_ptr<Group> findGroupByGUID(const std::string& uuid);
  // The group "admin", found once and kept for the life of the process; while it is not found,
  // every call searches again.
  [[nodiscard]] static std::shared_ptr<Group> adminGroup();
  // Creates a group record named `name` with the ID `gid` in `node` (null: the default local
  // node): Password "*", PrimaryGroupID, an empty GroupMembers (so member UUIDs are kept from the
  // start), RealName when given and a fresh GeneratedUID. Posts
  // "com.corvel.GroupWasAddedNotification". nullptr (nothing posted) when the directory refuses,
  // for instance a name already in use or a session that may not write; the ID is not checked.
  [[nodiscard]] static std::shared_ptr<Group> createGroupWithName_realName_gid_inNode(
      const std::string& name, const std::optional<std::string>& realName, std::int32_t gid,
      std::shared_ptr<DSNode> node);
  // The same without a real name.
  [[nodiscard]] static std::shared_ptr<Group> createGroupWithName_gid_inNode(const std::string& name, std::int32_t gid,
                                                                             std::shared_ptr<DSNode> node);
  // An ID for a new group. The process remembers the last one handed out: while it stays within
  // 1...999 the next call hands out the one after it without consulting the directory; otherwise
  // (and on the first call) it asks nextFreeGroupIDInRange with {501, 498}. 0 when none is free.
  [[nodiscard]] static std::int32_t nextFreeGroupID();
  // A free group ID for `range`: one above the highest non-negative ID at or above the start,
  // when that is at most start + length (one past the range's end included); else the lowest ID
  // of the range that no group uses, or 0 when every one is used. 0 when the directory lists no
  // group.
  [[nodiscard]] static std::int32_t nextFreeGroupIDInRange(GroupIDRange range);

  // A Group named `recordName` of type `recordType` in `node` (opened when it is not open), not
  // opened itself, with nothing cached; nullptr when the name or the type is null.
  [[nodiscard]] static std::shared_ptr<Group> initWithRecordName_type_node(const char* recordName,
                                                                           const char* recordType,
                                                                           std::shared_ptr<DSNode> node);

  // ---- ID, UUID and real name ----
  // The readers open the record for the read when it is not open and close it again afterwards.

  // The group ID: the cached one, else the first "dsAttrTypeStandard:PrimaryGroupID" value, or -2
  // when that is missing or unreadable; the answer is cached either way.
  [[nodiscard]] std::int32_t gid();
  // Writes `gid` as decimal text, the single value of "dsAttrTypeStandard:PrimaryGroupID"; on
  // success the cached ID becomes `gid`. Posts nothing.
  bool setgid(std::int32_t gid);
  // The group's UUID: cached, or the first "dsAttrTypeStandard:GeneratedUID" value (then cached);
  // none when the record has none (nothing cached).
  [[nodiscard]] std::optional<std::string> generatedUID() override;
  // Writes `uuid` as the single "dsAttrTypeStandard:GeneratedUID" value; on success caches it.
  // Posts nothing.
  bool setGeneratedUID(const std::string& uuid);
  // The real name: cached, or the first "dsAttrTypeStandard:RealName" value (then cached); none
  // when the record has none.
  [[nodiscard]] std::optional<std::string> realName();
  // Writes `realName` as the single "dsAttrTypeStandard:RealName" value; on success caches it and
  // posts "com.corvel.GroupRealNameDidChangeNotification".
  bool setRealName(const std::string& realName);
  // Renames the open record; on success posts "com.corvel.GroupNameDidChangeNotification".
  bool setRecordNameTo(const std::string& newName) override;

  // ---- Membership ----

  // The cached member short names, loaded from "dsAttrTypeStandard:GroupMembership" on the first
  // call. Changes made through this object are applied to this same array; valid while the
  // object lives.
  [[nodiscard]] Array& arrayOfMemberNames();
  // The cached member UUIDs ("dsAttrTypeStandard:GroupMembers"), as arrayOfMemberNames.
  [[nodiscard]] Array& arrayOfMemberGUIDs();
  // The cached UUIDs of nested groups ("dsAttrTypeStandard:NestedGroups"), as arrayOfMemberNames.
  [[nodiscard]] Array& arrayOfNestedGUIDs();

  // addMemberUUID_name with the user's UUID and short name; NO for a null user.
  bool addMember(const std::shared_ptr<User>& user);
  // removeMemberUUID_name with the user's UUID and short name; NO for a null user.
  bool removeMember(const std::shared_ptr<User>& user);
  // Whether the user's short name is among the member names or its UUID among the member UUIDs;
  // NO for a null user.
  [[nodiscard]] bool hasMember(const std::shared_ptr<User>& user);
  // Whether `uuid` is among the member UUIDs; NO for none.
  [[nodiscard]] bool hasMemberUUID(const std::optional<std::string>& uuid);
  // Adds a member: the name when it is not a member yet, and the UUID when the record keeps member
  // UUIDs and it is not among them. The result is that of the last write made; NO when nothing
  // had to be written, and NO (logged) when both are none. The caches get what was written (a
  // written name also when the UUID write after it failed); on success
  // "com.corvel.GroupMembershipDidChangeNotification" is posted.
  bool addMemberUUID_name(const std::optional<std::string>& uuid, const std::optional<std::string>& name);
  // Removes every value equal to the name from the member names, and to the UUID from the member
  // UUIDs (when kept), drops both from the caches and posts the membership notification. YES
  // even when neither was a member; NO (logged) when both are none.
  bool removeMemberUUID_name(const std::optional<std::string>& uuid, const std::optional<std::string>& name);
  // Nests `group` in this one by its UUID; posts the membership notification on success. NO for
  // a null group, one already nested or one without a UUID.
  bool addNestedGroup(const std::shared_ptr<Group>& group);
  // Removes every nested value equal to the group's UUID and posts the membership notification.
  // NO for a null group, one not nested or one without a UUID.
  bool removeNestedGroup(const std::shared_ptr<Group>& group);
  // Whether the group's UUID is among the nested-group UUIDs; NO for a null group.
  [[nodiscard]] bool hasNestedGroup(const std::shared_ptr<Group>& group);

  // ---- Deletion ----

  // Deletes the record; on success drops the node and posts
  // "com.corvel.GroupWasRemovedNotification". The object still answers name and its cached
  // values afterwards.
  bool deleteGroup();

  // The notification payload for a group: {"gid": gid, "name": name}, "gid" alone without a name.
  [[nodiscard]] static Dictionary _notificationPayload(std::int32_t gid, const std::optional<std::string>& name);

 protected:
  Group(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node);

  // A Group for a record dictionary in `node`: named by its first RecordName value, cached from
  // its first GeneratedUID, RealName and PrimaryGroupID values; nullptr without a record name.
  [[nodiscard]] static std::shared_ptr<Group> _initWithInfo_node(const Dictionary& info, std::shared_ptr<DSNode> node);

  [[nodiscard]] std::string _className() const override;

 private:
  // Posts `notification` with this group's payload.
  void _postNotification(std::string_view notification);
  // Sets mHasGUID from whether the record has "dsAttrTypeStandard:GroupMembers", once per object.
  void _checkGUIDAttribute();
  // The first value of `attributeType` as text, read with the record opened around the read when
  // it was not open.
  std::optional<std::string> _readFirstValue(const std::string& attributeType);
  // The cached list `cache`, loaded from `attributeType` on first use.
  Array& _loadList(std::optional<Array>& cache, const std::string& attributeType);
  // Removes, by value ID, every value of `attributeType` equal to `value`; NO when the directory
  // refused one of the removals (logged), YES also when none was there.
  bool _removeEveryValue(const std::string& value, const std::string& attributeType);

  // Number (after a read) or decimal text (from a record dictionary); null until known.
  Value mGUIDNumber;
  std::optional<Array> mUsers;
  std::optional<Array> mUserGUIDs;
  std::optional<Array> mNestedGUIDs;
  bool mGUIDChecked = false;
  bool mHasGUID = false;
  std::optional<std::string> mUUIDString;
  std::optional<std::string> mRealNameString;
};

}  // namespace ostrel
