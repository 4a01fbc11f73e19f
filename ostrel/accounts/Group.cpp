// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/accounts/Group.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <set>

#include "ostrel/accounts/AccountText.h"
#include "ostrel/accounts/User.h"
#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/GroupNames.h"
#include "ostrel/platform/IdentityService.h"
#include "ostrel/platform/Random.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// What gid() answers when the record gives no ID. It is cached like a real ID, so the record is
// not asked again.
constexpr std::int32_t kUnreadableID = -2;

std::string text(std::string_view type) {
  return std::string(type);
}

const std::string& groupsType() {
  // Built on the first call and kept, so callers may hold the reference.
  static const std::string type(platform::kDSStdRecordTypeGroups);
  return type;
}

// The comparison is exact, case included, and entries that are not text never match.
bool containsText(const Array& list, const std::string& wanted) {
  return std::any_of(list.begin(), list.end(), [&](const Value& value) {
    const std::string* string = value.stringValue();
    return string != nullptr && *string == wanted;
  });
}

void eraseText(Array& list, const std::string& unwanted) {
  // Going from the back keeps the indexes still to be visited valid after an erase: removing "a"
  // from {a, b, a} erases index 2, then index 0.
  for (std::size_t i = list.size(); i > 0; --i) {
    const std::string* string = list[i - 1].stringValue();
    if (string != nullptr && *string == unwanted) list.erase(i - 1);
  }
}

}  // namespace

Group::Group(std::string recordName, std::string recordType, std::shared_ptr<DSNode> node)
    : DSRecord(std::move(recordName), std::move(recordType), std::move(node)) {}

std::string Group::_className() const {
  return "Group";
}

// ---- Construction ----

std::shared_ptr<Group> Group::initWithRecordName_type_node(const char* recordName, const char* recordType,
                                                           std::shared_ptr<DSNode> node) {
  // Must come before the constructor call, since a std::string cannot be built from a null
  // pointer.
  if (recordName == nullptr || recordType == nullptr) return nullptr;
  std::shared_ptr<Group> group(new Group(recordName, recordType, node));
  // The result of open() is not looked at, so a returned group does not show that its node is
  // open. A null node is accepted and simply stored.
  if (node && !node->isOpen()) node->open();
  return group;
}

std::shared_ptr<Group> Group::_initWithInfo_node(const Dictionary& info, std::shared_ptr<DSNode> node) {
  // The record name is the one attribute a group cannot do without; the others stay unset when
  // missing, and their getters then read the record on demand.
  const std::optional<std::string> recordName = platform::firstText(info, platform::kDSNAttrRecordName);
  if (!recordName) return nullptr;
  std::shared_ptr<Group> group(new Group(*recordName, groupsType(), node));
  group->mUUIDString = platform::firstText(info, platform::kDS1AttrGeneratedUID);
  group->mRealNameString = platform::firstText(info, platform::kDS1AttrRealName);
  // Kept as the text the directory gave; gid() turns it into a number at each call.
  if (const auto id = platform::firstText(info, platform::kDS1AttrPrimaryGroupID)) group->mGUIDNumber = Value(*id);
  if (node && !node->isOpen()) node->open();
  return group;
}

// ---- Lookup ----

std::vector<std::shared_ptr<Group>> Group::allLocalGroups() {
  std::vector<std::shared_ptr<Group>> groups;
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return groups;
  // Asking for all four attributes in one search lets _initWithInfo_node fill the caches, so
  // listing the groups needs no further read for each one.
  const std::optional<Array> found = node->findRecordsWithName_type_attribute(
      {text(platform::kDSRecordsAll)}, {groupsType()},
      {text(platform::kDSNAttrRecordName), text(platform::kDS1AttrGeneratedUID), text(platform::kDS1AttrPrimaryGroupID),
       text(platform::kDS1AttrRealName)});
  if (!found) return groups;
  groups.reserve(found->size());
  for (const Value& record : *found) {
    const Dictionary* info = record.dictionaryValue();
    if (info == nullptr) continue;
    // A record without a name yields nullptr and is left out, so the result can be shorter than
    // the answer.
    if (auto group = _initWithInfo_node(*info, node)) groups.push_back(std::move(group));
  }
  return groups;
}

std::shared_ptr<Group> Group::findGroupByName(const std::string& name) {
  return findGroupByName_node(name, nullptr);
}

std::shared_ptr<Group> Group::findGroupByName_node(const std::string& name, std::shared_ptr<DSNode> node) {
  // Asked for by name, a pattern would answer with every group and so name any of them.
  if (platform::isRecordNamePattern(name)) return nullptr;
  if (!node) node = DSNode::openDefaultLocalNode();
  if (!node) return nullptr;
  // Only whether anything was found matters here; the content of the answer is not used.
  const std::optional<Array> found =
      node->findRecordsWithName_type_attribute({name}, {groupsType()}, {text(platform::kDSNAttrRecordName)});
  if (!found || found->empty()) return nullptr;
  // The name as asked: a lookup that differs from the stored name only in case keeps the caller's
  // spelling.
  return initWithRecordName_type_node(name.c_str(), groupsType().c_str(), node);
}

std::shared_ptr<Group> Group::findGroupByID(std::uint32_t groupID) {
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return nullptr;
  const std::optional<Array> found =
      node->findRecordsByID_type_attribute(groupID, {groupsType()}, text(platform::kDS1AttrPrimaryGroupID));
  if (!found || found->empty()) return nullptr;
  // When several groups share the ID, the first one in the answer wins.
  const Dictionary* info = (*found)[0].dictionaryValue();
  if (info == nullptr) return nullptr;
  const std::optional<std::string> recordName = platform::firstText(*info, platform::kDSNAttrRecordName);
  if (!recordName) return nullptr;
  return initWithRecordName_type_node(recordName->c_str(), groupsType().c_str(), node);
}

std::shared_ptr<Group> Group::findGroupByGUID(const std::string& uuid) {
  // Two steps: the identity service turns the UUID into a short name, then the default local node
  // is searched for that name.
  const std::optional<std::vector<platform::Identity>> found =
      platform::services().identity->findIdentitiesByUUID(uuid);
  if (!found) return nullptr;
  // The service answers users and groups alike; only a group identity names a group.
  for (const platform::Identity& identity : *found) {
    // The first group identity decides: if the local node has no group of that name, the result is
    // nullptr and later identities are not tried.
    if (identity.kind == platform::IdentityKind::group) return findGroupByName(identity.posixName);
  }
  return nullptr;
}

std::shared_ptr<Group> Group::adminGroup() {
  // Every caller gets the same object, so the caches and changes made through it are shared by all
  // of them.
  static const NeverDestroyed<std::shared_ptr<Group>> admin;
  // A failed search leaves the pointer null, which is why the next call searches again.
  if (!*admin) *admin = findGroupByName(platform::linuxGroupName("admin"));
  return *admin;
}

// ---- Creation and free IDs ----

std::shared_ptr<Group> Group::createGroupWithName_realName_gid_inNode(const std::string& name,
                                                                      const std::optional<std::string>& realName,
                                                                      std::int32_t gid, std::shared_ptr<DSNode> node) {
  const std::string uuid = platform::makeUUID();
  if (!node) node = DSNode::openDefaultLocalNode();
  std::shared_ptr<Group> group = initWithRecordName_type_node(name.c_str(), groupsType().c_str(), node);
  if (!group) return nullptr;
  // The longest text, "-2147483648", takes 12 bytes with its terminator, so 16 are enough.
  char id[16];
  std::snprintf(id, sizeof id, "%i", gid);
  Dictionary attributes;
  attributes.set(text(platform::kDS1AttrPassword), Value("*"));
  attributes.set(text(platform::kDS1AttrPrimaryGroupID), Value(id));
  // The empty string creates the attribute without values, so member UUIDs are kept from the start.
  attributes.set(text(platform::kDSNAttrGroupMembers), Value(""));
  if (realName) attributes.set(text(platform::kDS1AttrRealName), Value(*realName));
  // Without a UUID the attribute is left out rather than written empty.
  if (!uuid.empty()) attributes.set(text(platform::kDS1AttrGeneratedUID), Value(uuid));
  if (!group->createRecordWithAttributes(attributes)) return nullptr;
  // Posted only once the record exists: the new object has no cached ID yet, so building the
  // payload makes gid() read it back from the record.
  group->_postNotification(kGroupWasAddedNotification);
  return group;
}

std::shared_ptr<Group> Group::createGroupWithName_gid_inNode(const std::string& name, std::int32_t gid,
                                                             std::shared_ptr<DSNode> node) {
  return createGroupWithName_realName_gid_inNode(name, std::nullopt, gid, std::move(node));
}

std::int32_t Group::nextFreeGroupID() {
  // Lives for the process: consecutive calls hand out consecutive IDs without asking again.
  static std::int32_t remembered = 0;
  // Zero means nothing has been handed out yet, or that the last search found nothing; both lead
  // to a new search. After 501 the next calls give 502, 503 and so on up to 999; 1000 falls
  // outside the test below and the directory is searched again.
  if (remembered != 0) ++remembered;
  if (remembered >= 1 && remembered <= 999) return remembered;
  remembered = nextFreeGroupIDInRange({501, 498});
  return remembered;
}

std::int32_t Group::nextFreeGroupIDInRange(GroupIDRange range) {
  const std::shared_ptr<DSNode> node = DSNode::openDefaultLocalNode();
  if (!node) return 0;
  const std::optional<Array> found = node->findRecordsWithName_type_attribute(
      {text(platform::kDSRecordsAll)}, {groupsType()}, {text(platform::kDS1AttrPrimaryGroupID)});
  if (!found || found->empty()) return 0;
  std::vector<std::int64_t> ids;
  ids.reserve(found->size());
  for (const Value& record : *found) {
    const Dictionary* info = record.dictionaryValue();
    if (info == nullptr) continue;
    // A group without an ID holds none.
    if (const auto id = platform::firstText(*info, platform::kDS1AttrPrimaryGroupID))
      ids.push_back(account_text::integerOfText(*id));
  }
  // The sums are done in 64 bits because start + length can exceed what 32 bits hold.
  const std::int64_t start = range.start;
  const std::int64_t end = start + range.length;
  std::int64_t candidate = start;
  // One pass is enough to end one above the highest ID at or above the start, in whatever order
  // the IDs come: with start 501 and the IDs 505, 20 and 503 the candidate becomes 506 and stays
  // there.
  for (const std::int64_t id : ids) {
    if (id >= 0 && id >= candidate) candidate = id + 1;
  }
  // For {501, 498} the end is 999, so a highest ID of 998 still gives 999, while a highest ID of
  // 999 gives 1000 and leads to the gap search.
  if (candidate <= end && candidate <= INT_MAX) return static_cast<std::int32_t>(candidate);
  // The IDs above have reached the end of the range: take the lowest gap. A set of the used IDs
  // keeps the scan independent of the range's length.
  std::set<std::int64_t> used;
  for (const std::int64_t id : ids) {
    // Here the end itself is excluded, unlike in the test above.
    if (id >= start && id < end) used.insert(id);
  }
  // The set is sorted and free of duplicates, so the first ID that differs from the running count
  // marks a gap. With 501, 502 and 999 in use and the range {501, 498}, the set holds 501 and 502
  // and the answer is 503. Two groups sharing an ID would break the count if duplicates were kept.
  std::int64_t free = start;
  for (const std::int64_t id : used) {
    if (id != free) break;
    ++free;
  }
  if (free >= end || free > INT_MAX) return 0;
  return static_cast<std::int32_t>(free);
}

// ---- ID, UUID and real name ----

std::optional<std::string> Group::_readFirstValue(const std::string& attributeType) {
  // True only when this call opened the record, so a record the caller had open stays open.
  const bool openedHere = !isOpen() && open();
  std::optional<std::string> first;
  if (const std::optional<Array> values = attributeForType_fullInfo(attributeType, false)) {
    if (!values->empty()) {
      // Only the first value counts: if it is not text the result is none, even when others
      // follow.
      if (const std::string* string = (*values)[0].stringValue()) first = *string;
    }
  }
  if (openedHere) close();
  return first;
}

std::int32_t Group::gid() {
  // The cache has three states: null before any read, text when it came from a record dictionary,
  // and a number after a read here or a setgid.
  if (mGUIDNumber.isNull()) {
    const std::optional<std::string> first = _readFirstValue(text(platform::kDS1AttrPrimaryGroupID));
    // A missing ID is stored as -2, so a later call does not read the record again, unlike
    // generatedUID and realName, which cache only what they find.
    mGUIDNumber = Value(first && !first->empty() ? account_text::integerOfText(*first) : kUnreadableID);
  }
  if (const std::string* string = mGUIDNumber.stringValue()) {
    // Text goes through integerOfText, so an ID beyond the 32-bit signed range comes out as the
    // nearest limit.
    return string->empty() ? kUnreadableID : account_text::integerOfText(*string);
  }
  const std::optional<std::int64_t> number = mGUIDNumber.integerValue();
  return number ? static_cast<std::int32_t>(*number) : kUnreadableID;
}

bool Group::setgid(std::int32_t gid) {
  char id[16];
  std::snprintf(id, sizeof id, "%d", gid);
  // The directory gets text while the cache gets the number. The cache changes only after the
  // write succeeded, so a refused write leaves the old ID in place.
  if (!_setValue_forKey(Value(id), text(platform::kDS1AttrPrimaryGroupID))) return false;
  mGUIDNumber = Value(gid);
  return true;
}

std::optional<std::string> Group::generatedUID() {
  // An absent UUID leaves the cache unset, so each further call reads the record again until there
  // is one.
  if (!mUUIDString) mUUIDString = _readFirstValue(text(platform::kDS1AttrGeneratedUID));
  return mUUIDString;
}

bool Group::setGeneratedUID(const std::string& uuid) {
  if (!_setValue_forKey(Value(uuid), text(platform::kDS1AttrGeneratedUID))) return false;
  mUUIDString = uuid;
  return true;
}

std::optional<std::string> Group::realName() {
  if (!mRealNameString) mRealNameString = _readFirstValue(text(platform::kDS1AttrRealName));
  return mRealNameString;
}

bool Group::setRealName(const std::string& realName) {
  if (!_setValue_forKey(Value(realName), text(platform::kDS1AttrRealName))) return false;
  mRealNameString = realName;
  _postNotification(kGroupRealNameDidChangeNotification);
  return true;
}

bool Group::setRecordNameTo(const std::string& newName) {
  // The base class does the renaming; this override adds the notification, and only after a
  // success.
  if (!DSRecord::setRecordNameTo(newName)) return false;
  _postNotification(kGroupNameDidChangeNotification);
  return true;
}

// ---- Membership ----

Array& Group::_loadList(std::optional<Array>& cache, const std::string& attributeType) {
  if (!cache) {
    // The list is created before the read, so an empty or failed read counts as loaded too and is
    // not repeated for this object.
    cache.emplace();
    if (const std::optional<Dictionary> record = attributesForTypes(Array{Value(attributeType)})) {
      for (std::string& member : platform::allTexts(*record, attributeType)) cache->push_back(Value(std::move(member)));
    }
  }
  // The reference points at the member itself, so what the methods below add or erase shows in
  // arrays callers already hold, and what a caller changes shows here.
  return *cache;
}

Array& Group::arrayOfMemberNames() {
  return _loadList(mUsers, text(platform::kDSNAttrGroupMembership));
}

Array& Group::arrayOfMemberGUIDs() {
  return _loadList(mUserGUIDs, text(platform::kDSNAttrGroupMembers));
}

Array& Group::arrayOfNestedGUIDs() {
  return _loadList(mNestedGUIDs, text(platform::kDSNAttrNestedGroups));
}

void Group::_checkGUIDAttribute() {
  // The answer is kept for the life of the object; a GroupMembers attribute that appears later is
  // not noticed.
  if (mGUIDChecked) return;
  // An attribute without values counts: it says the group keeps member UUIDs.
  mHasGUID = attributeForType_fullInfo(text(platform::kDSNAttrGroupMembers), true).has_value();
  mGUIDChecked = true;
}

bool Group::_removeEveryValue(const std::string& value, const std::string& attributeType) {
  // Full information is asked for because removal goes by value ID, and plain values carry none.
  const std::optional<Array> entries = attributeForType_fullInfo(attributeType, true);
  // No attribute means no value to remove, which counts as success.
  if (!entries) return true;
  bool removed = true;
  for (const Value& entry : *entries) {
    const std::string* string = platform::textOfEntry(entry);
    // An entry without an ID is passed over; one whose ID is unreadable counts as not removed.
    if (string == nullptr || !entry.dictionaryValue()->contains(platform::kAttributeValueIDKey) || *string != value) {
      continue;
    }
    const std::optional<std::uint32_t> valueID = platform::valueIDOfEntry(entry);
    // A failure is remembered but does not end the loop, so the remaining equal values are still
    // removed.
    if (!valueID || !removeValueID_fromAttributeType(*valueID, attributeType)) removed = false;
  }
  return removed;
}

bool Group::addMember(const std::shared_ptr<User>& user) {
  if (!user) return false;
  // Either argument may be none; a user without a UUID is added by name alone.
  return addMemberUUID_name(user->generatedUID(), user->name());
}

bool Group::removeMember(const std::shared_ptr<User>& user) {
  if (!user) return false;
  return removeMemberUUID_name(user->generatedUID(), user->name());
}

bool Group::hasMember(const std::shared_ptr<User>& user) {
  if (!user) return false;
  // The name is tried first, so the UUID and the UUID list are fetched only when it does not
  // match.
  if (containsText(arrayOfMemberNames(), user->name())) return true;
  const std::optional<std::string> uuid = user->generatedUID();
  return uuid && containsText(arrayOfMemberGUIDs(), *uuid);
}

bool Group::hasMemberUUID(const std::optional<std::string>& uuid) {
  return uuid && containsText(arrayOfMemberGUIDs(), *uuid);
}

bool Group::addMemberUUID_name(const std::optional<std::string>& uuid, const std::optional<std::string>& name) {
  // One of the two is enough; the missing one is skipped in the steps below.
  if (!uuid && !name) {
    log::line("[Group addMemberUUID:name:] should have either name or UUID!");
    return false;
  }
  // Opened once around all reads and writes below, and closed here only if it was opened here.
  const bool openedHere = !isOpen() && open();
  bool result = false;
  bool wroteName = false;
  bool wroteUUID = false;
  // This test also loads the name list before the write. Loaded afterwards, the list would already
  // hold the new name and the push_back further down would enter it twice.
  if (name && !containsText(arrayOfMemberNames(), *name)) {
    result = addValue_toAttributeType(Value(*name), text(platform::kDSNAttrGroupMembership));
    wroteName = result;
  }
  // Has to run before mHasGUID is read, which is false until the check has been made.
  _checkGUIDAttribute();
  // As with the name, the UUID list is loaded before the write so that the later push_back adds
  // the UUID once. For a group that keeps no member UUIDs the list is not loaded here at all.
  if (uuid && mHasGUID && !containsText(arrayOfMemberGUIDs(), *uuid)) {
    // Replaces the result of the name write: a name written and a UUID refused gives false, and no
    // notification goes out.
    result = addValue_toAttributeType(Value(*uuid), text(platform::kDSNAttrGroupMembers));
    wroteUUID = result;
  }
  if (openedHere) close();
  // A name that reached the record is cached even when the UUID write after it failed, so a retry
  // through this object does not add the name a second time.
  if (wroteName) arrayOfMemberNames().push_back(Value(*name));
  if (result) {
    if (wroteUUID) arrayOfMemberGUIDs().push_back(Value(*uuid));
    _postNotification(kGroupMembershipDidChangeNotification);
  }
  return result;
}

bool Group::removeMemberUUID_name(const std::optional<std::string>& uuid, const std::optional<std::string>& name) {
  if (!uuid && !name) {
    log::line("[Group removeMemberUUID:name:] should have either name or UUID!");
    return false;
  }
  // The record stays open across both removals, and is closed before the result is examined so
  // that a refusal leaves no record open behind it.
  const bool openedHere = !isOpen() && open();
  // A removal the directory refuses is reported, not passed off as done: the caches stay and
  // nothing is posted.
  bool removed = true;
  if (name) removed = _removeEveryValue(*name, text(platform::kDSNAttrGroupMembership)) && removed;
  if (uuid) {
    _checkGUIDAttribute();
    // The call stands to the left of &&, so the UUID is removed even when removing the name has
    // failed.
    if (mHasGUID) removed = _removeEveryValue(*uuid, text(platform::kDSNAttrGroupMembers)) && removed;
  }
  if (openedHere) close();
  if (!removed) return false;
  // Only lists already loaded need the change; one not loaded yet will be read from the record
  // when first asked for.
  if (name && mUsers) eraseText(*mUsers, *name);
  if (uuid && mUserGUIDs) eraseText(*mUserGUIDs, *uuid);
  _postNotification(kGroupMembershipDidChangeNotification);
  return true;
}

bool Group::addNestedGroup(const std::shared_ptr<Group>& group) {
  if (!group) return false;
  const std::optional<std::string> uuid = group->generatedUID();
  // Beside refusing a duplicate, this loads the nested list before the write, so the push_back
  // below adds the UUID only once.
  if (!uuid || containsText(arrayOfNestedGUIDs(), *uuid)) return false;
  const bool openedHere = !isOpen() && open();
  const bool added = addValue_toAttributeType(Value(*uuid), text(platform::kDSNAttrNestedGroups));
  // Closing comes before the test of the result, so both outcomes leave the record as it was
  // found.
  if (openedHere) close();
  if (!added) return false;
  arrayOfNestedGUIDs().push_back(Value(*uuid));
  _postNotification(kGroupMembershipDidChangeNotification);
  return true;
}

bool Group::removeNestedGroup(const std::shared_ptr<Group>& group) {
  if (!group) return false;
  const std::optional<std::string> uuid = group->generatedUID();
  // The cached list decides: a group nested by someone else after the list was loaded counts as
  // not nested here. Unlike removeMemberUUID_name, removing what is not there is a failure.
  if (!uuid || !containsText(arrayOfNestedGUIDs(), *uuid)) return false;
  const bool openedHere = !isOpen() && open();
  const bool removed = _removeEveryValue(*uuid, text(platform::kDSNAttrNestedGroups));
  if (openedHere) close();
  if (!removed) return false;
  // Every equal entry goes from the cache, matching what _removeEveryValue did to the record.
  eraseText(arrayOfNestedGUIDs(), *uuid);
  _postNotification(kGroupMembershipDidChangeNotification);
  return true;
}

bool Group::hasNestedGroup(const std::shared_ptr<Group>& group) {
  if (!group) return false;
  const std::optional<std::string> uuid = group->generatedUID();
  // A group without a UUID cannot be found this way and counts as not nested.
  return uuid && containsText(arrayOfNestedGUIDs(), *uuid);
}

// ---- Deletion ----

bool Group::deleteGroup() {
  const bool openedHere = !isOpen() && open();
  const bool deleted = deleteRecord();
  // Closed whether or not the deletion worked, but only if this call opened it.
  if (openedHere) close();
  if (!deleted) return false;
  // Runs only after a successful deletion, so a refused one leaves the object usable as before.
  _cleanUpDeletedRecord();
  // An ID never read is read now, after the record is gone: the payload then carries -2.
  _postNotification(kGroupWasRemovedNotification);
  return true;
}

// ---- Notifications ----

Dictionary Group::_notificationPayload(std::int32_t gid, const std::optional<std::string>& name) {
  Dictionary payload;
  payload.set("gid", Value(gid));
  // Without a name the key is left out, so receivers must be ready for a payload that has only
  // "gid".
  if (name) payload.set("name", Value(*name));
  return payload;
}

void Group::_postNotification(std::string_view notification) {
  // gid() may read the record when no ID is cached, so posting can cost a directory read and
  // leaves the ID cached.
  const Dictionary payload = _notificationPayload(gid(), name());
  platform::services().distributedNotificationCenter->post(notification, &payload,
                                                           platform::NotificationReach::allSessions);
}

}  // namespace ostrel
