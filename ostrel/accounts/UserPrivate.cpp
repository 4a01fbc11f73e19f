// SPDX-License-Identifier: LGPL-2.1-or-later
// The UserPrivate group of User: the attribute cache, the record queries behind the lookups, and
// the account notifications.

#define OSTREL_LOG_UNIT "User"

#include <algorithm>
#include <type_traits>

#include "ostrel/accounts/User.h"
#include "ostrel/accounts/UserAttributes.h"
#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/DistributedNotificationCenter.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace attr = user_attributes;

namespace {

// The "attributeValue" of a value entry, or none (a null value included).
std::optional<Value> presentValueOfEntry(const Value& entry) {
  const Value* value = platform::valueOfEntry(entry);
  if (value == nullptr || value->isNull()) return std::nullopt;
  return *value;
}

// The first value of an entry: a single entry's own, a list's first element's.
std::optional<Value> firstValueOfEntry(const Value& entry) {
  if (const Array* list = entry.arrayValue()) {
    if (list->empty()) return std::nullopt;
    // Only the first element counts: if its value is null or absent the result is none, even when
    // later elements hold values.
    return presentValueOfEntry((*list)[0]);
  }
  return presentValueOfEntry(entry);
}

// The cache entry for the values an attribute came with (nullptr: none): one value gives a single
// entry (empty for none), zero or several a list, nulls skipped. A mutable array is moved from.
template <class Values>
Value entryFor(Values* values) {
  // The constness of the array chooses between moving and copying, so a caller protects its data
  // by passing a pointer to const.
  constexpr bool take = !std::is_const_v<Values>;
  if (values == nullptr || values->size() == 1) {
    Dictionary entry;
    if (values != nullptr) {
      // A lone value that is not a dictionary leaves the entry empty, which reads as no value.
      if (auto* fields = (*values)[0].dictionaryValue()) {
        if constexpr (take) {
          entry = std::move(*fields);
        } else {
          entry = *fields;
        }
      }
    }
    return Value(std::move(entry));
  }
  Array list;
  list.reserve(values->size());
  for (auto& value : *values) {
    if (value.isNull()) continue;
    if constexpr (take) {
      list.push_back(std::move(value));
    } else {
      list.push_back(value);
    }
  }
  return Value(std::move(list));
}

}  // namespace

std::shared_ptr<User> User::_initWithInfo_node_attributes(const Dictionary& info, std::shared_ptr<DSNode> node,
                                                          const Array& attributes) {
  // Nothing is moved out of `info` without `take`, so it stays as the caller gave it.
  return _initTakingInfo(const_cast<Dictionary&>(info), std::move(node), attributes, false);
}

// Builds a user whose cache is filled from a query result, so later reads of the listed attributes
// need no further query. Info without a record name gives nullptr. With `take` the values are
// moved out of `info`, which the caller must then not read for them again.
std::shared_ptr<User> User::_initTakingInfo(Dictionary& info, std::shared_ptr<DSNode> node, const Array& attributes,
                                            bool take) {
  const std::optional<std::string> recordName = platform::firstText(info, platform::kDSNAttrRecordName);
  if (!recordName) return nullptr;
  std::shared_ptr<User> user(new User(*recordName, std::string(platform::kDSStdRecordTypeUsers), node));
  if (node && !node->isOpen()) node->open();
  user->mCache.reserve(attributes.size() + 1);
  for (const Value& type : attributes) {
    const std::string* attributeType = type.stringValue();
    // A type listed twice is skipped the second time: after a move its values would be hollow and
    // would overwrite the good entry.
    if (attributeType == nullptr || user->mCache.contains(*attributeType)) continue;
    Value* values = info.find(*attributeType);
    Array* list = values != nullptr ? values->arrayValue() : nullptr;
    // A type missing from `info` still gets an empty entry, which marks it as known to be absent.
    user->mCache.set(*attributeType, take ? entryFor(list) : entryFor(static_cast<const Array*>(list)));
  }
  return user;
}

// No name or no node gives nullopt, which keeps a search that could not run apart from one that
// ran and found nobody.
std::optional<Array> User::_findUsers_searchParent_attributes(const std::optional<std::string>& name, bool searchParent,
                                                              const Array& attributes) {
  if (!name) return std::nullopt;
  const std::vector<std::string> recordTypes{std::string(platform::kDSStdRecordTypeUsers)};
  const std::vector<std::string> recordNames{*name};
  const std::vector<std::string> attributeTypes = _createDSListFromArray(attributes);
  const std::shared_ptr<DSNode> node = searchParent ? DSNode::openSearchNode() : DSNode::openDefaultLocalNode();
  if (!node) return std::nullopt;
  return node->findRecordsWithName_type_attribute(recordNames, recordTypes, attributeTypes);
}

std::shared_ptr<User> User::_userWithInfo_attributes(const Dictionary& info, const Array& attributes) {
  const std::optional<std::string> locationName = platform::firstText(info, platform::kDSNAttrMetaNodeLocation);
  if (!locationName) return nullptr;
  std::shared_ptr<DSNode> node;
  // The default local node is recognized by name and opened through its own call; any other
  // location is looked up by name.
  if (*locationName == OstrelDirectoryService::sharedDirectoryService()->nameOfDefaultLocalNode()) {
    node = DSNode::openDefaultLocalNode();
  } else {
    node = DSNode::nodeWithName(*locationName);
  }
  // A node that does not open would give an account whose every read and write fails.
  if (!node || (!node->isOpen() && !node->open())) return nullptr;
  return _initWithInfo_node_attributes(info, std::move(node), attributes);
}

std::vector<std::string> User::_createDSListFromArray(const Array& strings) {
  std::vector<std::string> list;
  list.reserve(strings.size());
  for (const Value& value : strings) {
    const std::string* text = value.stringValue();
    if (text == nullptr) {
      OSTREL_LOG_STATUS(platform::kDirectoryInvalidArgument);
      // The list ends at the first element that is not text: "a", 5, "b" gives just "a".
      break;
    }
    list.push_back(*text);
  }
  return list;
}

// Loads a whole attribute set with one query instead of one query per attribute. The set depends
// on the node: the full set plus the guest mark for a local one, the short set for others. Entries
// already in the cache are kept, so staged changes survive a load.
void User::_cacheUserInfo() {
  static const Array fullSet = attr::arrayOf(attr::kFullStandardSet);
  static const Array fullSetWithGuest = [] {
    Array set = attr::arrayOf(attr::kFullStandardSet);
    set.push_back(Value(platform::kDSNativeAttrGuest));
    return set;
  }();
  static const Array shortSet = attr::arrayOf(attr::kShortStandardSet);

  const std::shared_ptr<DSNode> recordNode = node();
  const Array& set = !recordNode ? fullSet : (recordNode->isDovraNode() ? fullSetWithGuest : shortSet);
  if (!recordNode) {
    // With no record to ask, each missing type gets an empty entry, so reads find no value and do
    // not load again.
    for (const Value& type : set) {
      if (!mCache.contains(*type.stringValue())) mCache.set(*type.stringValue(), Value(Dictionary()));
    }
    return;
  }
  open();
  const std::optional<Dictionary> found = attributesForTypes(set);
  close();
  for (const Value& type : set) {
    const std::string& attributeType = *type.stringValue();
    // A type the query did not return, or a query that failed, is cached as an empty entry as
    // well; _recacheAttribute() is the way to ask again.
    if (!mCache.contains(attributeType))
      mCache.set(attributeType, entryFor(found ? platform::valueEntries(*found, attributeType) : nullptr));
  }
}

void User::_cacheAttributes_forKey(const std::optional<Array>& values, const std::string& attributeType) {
  if (mCache.contains(attributeType)) return;
  mCache.set(attributeType, entryFor(values ? &*values : nullptr));
}

// A miss loads the standard set and looks once more. An attribute outside that set stays nullptr;
// _noneStandardAttribute() fetches those singly. The pointer leads into mCache, so use it before
// the cache changes.
const Value* User::_cachedObjectForKey(const std::string& attributeType) {
  if (const Value* entry = mCache.find(attributeType)) return entry;
  _cacheUserInfo();
  return mCache.find(attributeType);
}

std::optional<Value> User::_cachedFirstObjectForKey(const std::string& attributeType) {
  const Value* entry = _cachedObjectForKey(attributeType);
  if (entry == nullptr) return std::nullopt;
  return firstValueOfEntry(*entry);
}

// Stages a change in the cache and keeps the entry's shape: a plain value goes into a single entry
// or a list's first element, an array replaces the entry whole, and null empties it. The entry is
// loaded first so that its shape is known.
void User::_setCachedObject_forKey(const Value& value, const std::string& attributeType) {
  if (!mCache.contains(attributeType)) _cacheUserInfo();
  Value* current = mCache.find(attributeType);
  if (current == nullptr) {
    // Clearing an attribute that has no entry changes nothing, so it is not marked as modified
    // either.
    if (value.isNull()) return;
    if (value.arrayValue() != nullptr) {
      mCache.set(attributeType, value);
    } else {
      mCache.set(attributeType, Value(Dictionary{{std::string(platform::kAttributeValueKey), value}}));
    }
  } else if (Array* list = current->arrayValue()) {
    if (value.isNull()) {
      // The emptied list stays in the cache, so the next read finds no value instead of fetching
      // the old one from the record.
      list->clear();
    } else if (value.arrayValue() != nullptr) {
      *current = value;
    } else if (list->empty()) {
      list->push_back(Value(Dictionary{{std::string(platform::kAttributeValueKey), value}}));
    } else if (Dictionary* first = (*list)[0].dictionaryValue()) {
      // Only the first element changes: setting "x" on a list of "a" and "b" leaves "x" and "b".
      first->set(std::string(platform::kAttributeValueKey), value);
    } else {
      (*list)[0] = Value(Dictionary{{std::string(platform::kAttributeValueKey), value}});
    }
  } else {
    if (value.arrayValue() != nullptr) {
      *current = value;
    } else if (Dictionary* entry = current->dictionaryValue()) {
      if (value.isNull()) {
        entry->erase(platform::kAttributeValueKey);
      } else {
        entry->set(std::string(platform::kAttributeValueKey), value);
      }
    } else if (!value.isNull()) {
      *current = Value(Dictionary{{std::string(platform::kAttributeValueKey), value}});
    }
  }
  // Each type is noted once, in the order of its first change, however often it is set.
  if (std::find(mModifiedFields.begin(), mModifiedFields.end(), attributeType) == mModifiedFields.end()) {
    mModifiedFields.push_back(attributeType);
  }
}

void User::_removeCachedAttribute(const std::string& attributeType) {
  if (!mCache.contains(attributeType)) _cacheUserInfo();
  // An empty entry stands in for the removed one. Erasing the key would make the next read load
  // the old value again.
  if (Value* entry = mCache.find(attributeType)) *entry = Value(Dictionary());
  if (std::find(mModifiedFields.begin(), mModifiedFields.end(), attributeType) == mModifiedFields.end()) {
    mModifiedFields.push_back(attributeType);
  }
}

// Drops the cached entry together with its modified mark, then reads the attribute afresh. A
// staged change to it is lost, so this belongs after a direct write to the record.
std::optional<Value> User::_recacheAttribute(const std::string& attributeType) {
  mCache.erase(attributeType);
  mModifiedFields.erase(std::remove(mModifiedFields.begin(), mModifiedFields.end(), attributeType),
                        mModifiedFields.end());
  return _noneStandardAttribute(attributeType);
}

// Fetches just this attribute when it is not cached. The outcome is cached even when nothing was
// found, so a second call sends no second query.
std::optional<Value> User::_noneStandardAttribute(const std::string& attributeType) {
  if (!mCache.contains(attributeType)) {
    _cacheAttributes_forKey(attributeForType_fullInfo(attributeType, true), attributeType);
  }
  const Value* entry = mCache.find(attributeType);
  if (entry == nullptr) return std::nullopt;
  return firstValueOfEntry(*entry);
}

void User::_setNoneStandardAttribute_value(const std::string& attributeType, const Value& value) {
  // Loading this one attribute first means the calls below find its key and do not set off
  // _cacheUserInfo() for the whole standard set.
  if (!mCache.contains(attributeType)) {
    _cacheAttributes_forKey(attributeForType_fullInfo(attributeType, true), attributeType);
  }
  if (value.isNull()) {
    _removeCachedAttribute(attributeType);
  } else {
    _setCachedObject_forKey(value, attributeType);
  }
}

void User::_postDistributedNotification(std::string_view name) {
  Dictionary payload;
  // Built in order and cut at the first absent value, so receivers can rely on a prefix.
  payload.set("uid", Value(userID()));
  payload.set("name", Value(this->name()));
  // The UUID goes in last and only if there is one, so receivers must cope with a payload without
  // it.
  if (const std::optional<std::string> uuid = generatedUID()) payload.set("generatedUID", Value(*uuid));
  platform::services().distributedNotificationCenter->post(name, &payload, platform::NotificationReach::allSessions);
}

}  // namespace ostrel
