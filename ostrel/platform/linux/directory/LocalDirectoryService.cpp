// SPDX-License-Identifier: LGPL-2.1-or-later
// LocalDirectoryService: sessions, nodes, records and the checks of who may write them.

#include "ostrel/platform/linux/directory/LocalDirectoryService.h"

#include <unistd.h>

#include <algorithm>
#include <new>

#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/linux/directory/DirectoryBuffer.h"
#include "ostrel/platform/linux/directory/GroupMembership.h"
#include "ostrel/platform/linux/directory/LocalDirectoryServiceChecks.h"
#include "ostrel/platform/linux/directory/ReturnIfError.h"

namespace ostrel::platform::native {

namespace {

// Serves directory sessions, nodes and records from handle tables over the local record stores,
// and decides who may change a record. A session owns nodes and a node owns record references and
// continuations, so closing one drops what hangs from it. openNode resolves a name to a list of
// stores; openRecord walks that list and keeps the store and file name where the record was found,
// not its contents. Renames and attribute changes then go through the store's modifyRecord, whose
// callback runs mayWrite and the edit together under the node lock.
constexpr std::string_view kSearchNodeConfig = "/Library/Preferences/DirectoryService/SearchNodeConfig.plist";
// Larger values are refused: a record is read whole on every lookup.
constexpr std::size_t kMaxValueSize = 16u << 20;

// Empty components are dropped, so leading, trailing and doubled slashes do not matter. For
// "/Local/Default" the slash at 0 yields nothing, the one at 6 yields "Local", and the end at 14
// yields "Default"; start then becomes 15 and the loop ends.
std::vector<std::string> splitNodeName(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (end > start) parts.emplace_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Puts a slash before each component, so {"Local", "Default"} becomes "/Local/Default" and an
// empty list becomes an empty name. openNode compares this joined form with the known node names.
std::string joinNodeName(const std::vector<std::string>& components) {
  std::string name;
  for (const auto& component : components) name += "/" + component;
  return name;
}

// Falls back to the default local node alone when the configuration is missing or has no
// SearchPath array. An array that is present is taken at its word: if no entry in it is usable,
// the path is empty and a search node opened with it has no stores.
std::vector<std::string> readSearchPath() {
  const std::string path = systemPath(kSearchNodeConfig);
  std::string error;
  // A file that is not there is an ordinary state and is not logged, unlike one that is there but
  // cannot be used.
  if (::access(path.c_str(), F_OK) != 0) return {std::string(kDirectoryDefaultLocalNodeName)};
  const auto config = readPropertyListFile(path, &error);
  const Dictionary* top = config ? config->dictionaryValue() : nullptr;
  const Value* list = top ? top->find("SearchPath") : nullptr;
  if (!list || !list->arrayValue()) {
    OSTREL_LOG_MESSAGE("ignored unreadable search node configuration: " + (config ? "no SearchPath array" : error));
    return {std::string(kDirectoryDefaultLocalNodeName)};
  }
  std::vector<std::string> names;
  for (const Value& entry : *list->arrayValue()) {
    // Entries that are not strings or do not start with "/" are skipped without failing the rest,
    // and the order of the others is kept, since openNode builds its store list in that order.
    if (entry.stringValue() && entry.stringValue()->starts_with("/")) names.push_back(*entry.stringValue());
  }
  return names;
}

// Whether a new or renamed record may bear `name`; logs why not.
bool checkNewRecordName(const std::string& name) {
  const std::string shown = shownName(name);
  if (!DirectoryStore::recordFileName(name)) {
    OSTREL_LOG_MESSAGE("invalid record name " + shown);
    return false;
  }
  if (DirectoryStore::isReservedRecordName(name)) {
    OSTREL_LOG_MESSAGE("refused the record name " + shown + ": searches read it as every record");
    return false;
  }
  return true;
}

// The limit is inclusive: 16u << 20 is 16777216 bytes, so a value of exactly that size passes and
// one byte more is refused. The log line gives the size and leaves out the content.
bool checkValueSize(const Data& value) {
  if (value.size() <= kMaxValueSize) return true;
  OSTREL_LOG_MESSAGE("refused an attribute value of " + std::to_string(value.size()) + " bytes");
  return false;
}

}  // namespace

// Gives names from callers a printable form for log lines. Bytes that are not valid UTF-8 are
// replaced by a fixed text before the Value is made, so they do not reach the log.
std::string shownName(std::string_view name) {
  return Value(isValidUtf8(name) ? std::string(name) : std::string("(not UTF-8)")).description();
}

// An empty list is refused here, whereas isValidAttributeList accepts one. A type is valid when
// the store can derive a folder name from it, which keeps a type that could not be filed from
// getting as far as a store call.
bool isValidRecordTypeList(const std::vector<std::string>& types) {
  if (types.empty()) return false;
  for (const auto& type : types) {
    if (!DirectoryStore::typeFolder(type)) {
      OSTREL_LOG_MESSAGE("invalid record type " + shownName(type));
      return false;
    }
  }
  return true;
}

// kDSAttributesAll is let through as a request for everything although it names no attribute.
// checkAttributeType, used for writes, makes no such exception.
bool isValidAttributeList(const std::vector<std::string>& types) {
  for (const auto& type : types) {
    if (type != kDSAttributesAll && !isValidAttributeType(type)) {
      OSTREL_LOG_MESSAGE("invalid attribute type " + shownName(type));
      return false;
    }
  }
  return true;
}

bool checkAttributeType(std::string_view type) {
  if (isValidAttributeType(type)) return true;
  OSTREL_LOG_MESSAGE("invalid attribute type " + shownName(type));
  return false;
}

// Maps an attribute users may be allowed to change on their own record to the attribute that lists
// the permitted writers. An empty result means the attribute has no such marker, and mayWrite then
// refuses anyone who is neither root nor an administrator. The marker attributes are not in the
// table themselves, so users cannot use this path to grant themselves further rights.
std::string_view selfChangeMarker(std::string_view attributeType) noexcept {
  struct Marker {
    std::string_view attribute;
    std::string_view marker;
  };
  static constexpr Marker kMarkers[] = {
      {kDS1AttrRealName, kDSNativeAttrWritersRealName},
      {kDS1AttrAuthenticationHint, kDSNativeAttrWritersHint},
      {kDS1AttrPicture, kDSNativeAttrWritersPicture},
      {kDSNAttrJPEGPhoto, kDSNativeAttrWritersJPEGPhoto},
      {kDSNativeAttrLinkedIdentity, kDSNativeAttrWritersLinkedIdentity},
      {kDSNAttrUserCertificate, kDSNativeAttrWritersUserCertificate},
  };
  for (const Marker& entry : kMarkers) {
    if (entry.attribute == attributeType) return entry.marker;
  }
  return {};
}

// Works for a user without a record too: the given name alone is then compared with the group's
// members. When the record is found, its own spelling and UUID are added, because the record
// lookup ignores letter case but the name comparison in isMemberOfGroup does not. Asked for "Anna"
// with a record named "anna", the group matches if it lists either form. A group that cannot be
// read counts as having no members.
bool isGroupMember(DirectoryStore& store, std::string_view userName, std::string_view groupName) {
  MemberIdentity member;
  member.names.emplace_back(userName);
  StoredRecord user;
  if (store.readRecord(kDSStdRecordTypeUsers, userName, &user) == kDirectoryNoError) {
    member.names.push_back(user.name());
    member.uuid = user.firstText(kDS1AttrGeneratedUID);
  }
  StoredRecord group;
  if (store.readRecord(kDSStdRecordTypeGroups, groupName, &group) != kDirectoryNoError) return false;
  return isMemberOfGroup(store, group, member);
}

LocalDirectoryService::LocalDirectoryService() = default;
LocalDirectoryService::~LocalDirectoryService() = default;

// Stores are made on first use and keyed by the resolved folder, so a different system root gets a
// store of its own instead of reusing one opened for another root. Open nodes and records hold
// plain pointers to these stores, so an entry must outlive every node and record that uses it.
DirectoryStore& LocalDirectoryService::localStore() {
  auto& slot = stores_[systemPath(kLocalNodeFolder)];
  if (!slot) slot = localNodeStore(systemRoot());
  return *slot;
}

// Gives nullptr for a reference that was not issued or is already closed; callers turn that into
// kDirectoryInvalidReference.
LocalDirectoryService::NodeState* LocalDirectoryService::findNode(NodeReference node) {
  const auto found = nodes_.find(node);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Sessions, nodes and records draw their references from the same counter. What makes a session
// reference valid afterwards is its presence in sessions_, which closeSession ends.
DirectoryStatus LocalDirectoryService::openSession(DirectoryReference* session) {
  if (!session) return kDirectoryInvalidArgument;
  *session = nextHandle_++;
  sessions_[*session] = true;
  return kDirectoryNoError;
}

DirectoryStatus LocalDirectoryService::openRemoteSession(const std::string&, std::int32_t, std::string_view,
                                                         const DataBuffer&, DataBuffer*, DirectoryReference* session) {
  // No network directory engine yet: every remote open fails the same way, and nothing is kept.
  if (session) *session = 0;
  return kDirectoryServiceUnavailable;
}

DirectoryStatus LocalDirectoryService::closeSession(DirectoryReference session) {
  if (!sessions_.erase(session)) return kDirectoryInvalidReference;
  // The references are gathered first because closeNode erases from nodes_, which would invalidate
  // the iterator of a loop still running over it.
  std::vector<NodeReference> owned;
  for (const auto& [reference, node] : nodes_) {
    if (node.session == session) owned.push_back(reference);
  }
  // The result can be dropped: closeNode fails only for an unknown reference, and these were just
  // read from nodes_.
  for (const NodeReference reference : owned) (void)closeNode(reference);
  return kDirectoryNoError;
}

// Reports an unusable size and a failed allocation alike as nullptr, so std::bad_alloc does not
// reach the caller. The session reference is not looked at.
std::unique_ptr<DataBuffer> LocalDirectoryService::allocateDataBuffer(DirectoryReference, std::uint32_t size) {
  if (size == 0 || size > kDataBufferMaxSize) return nullptr;
  try {
    return std::make_unique<DataBuffer>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The whole answer goes into one buffer, so the continuation is reset to 0 and there is no second
// call to make. The count is written only on success; a buffer that is too small leaves it as it
// was.
DirectoryStatus LocalDirectoryService::findNodeNames(DirectoryReference session, DataBuffer* buffer,
                                                     DirectoryNodeKind kind, std::uint32_t* count,
                                                     ContinuationData* continuation) {
  if (continuation) *continuation = 0;
  if (!sessions_.contains(session)) return kDirectoryInvalidReference;
  if (!buffer || !count) return kDirectoryInvalidArgument;
  std::vector<std::vector<std::string>> names;
  switch (kind) {
    case DirectoryNodeKind::DefaultLocalNode:
    case DirectoryNodeKind::LocalHostedNodes:
      names.push_back(splitNodeName(kDirectoryDefaultLocalNodeName));
      break;
    case DirectoryNodeKind::SearchNode:
      names.push_back(splitNodeName(kDirectorySearchNodeName));
      break;
  }
  if (!writeNodeNames(*buffer, names)) return kDirectoryBufferTooSmall;
  *count = static_cast<std::uint32_t>(names.size());
  return kDirectoryNoError;
}

DirectoryStatus LocalDirectoryService::getNodeName(DirectoryReference session, const DataBuffer& buffer,
                                                   std::uint32_t index, std::vector<std::string>* components) {
  if (!sessions_.contains(session)) return kDirectoryInvalidReference;
  return readNodeName(buffer, index, components);
}

// Builds the complete NodeState before taking a handle, so a failed open leaves nothing in nodes_
// and *node at 0.
DirectoryStatus LocalDirectoryService::openNode(DirectoryReference session,
                                                const std::vector<std::string>& pathComponents, NodeReference* node) {
  if (node) *node = 0;
  if (!sessions_.contains(session)) return kDirectoryInvalidReference;
  if (!node) return kDirectoryInvalidArgument;
  const std::string name = joinNodeName(pathComponents);
  NodeState state;
  state.session = session;
  state.name = name;
  if (name == kDirectoryDefaultLocalNodeName) {
    DirectoryStore& store = localStore();
    // The default node must be readable to open at all. The search node below makes no such check,
    // so an unreadable store shows up there when a record is read.
    OSTREL_RETURN_IF_ERROR(store.checkReadable());
    state.stores.push_back(&store);
  } else if (name == kDirectorySearchNodeName) {
    state.search = true;
    // The search path is read once, at opening. A later change to the configuration is seen by
    // nodes opened after it, not by this one.
    state.searchPath = readSearchPath();
    for (const std::string& entry : state.searchPath) {
      // Only nodes hosted here can be searched until a network directory engine exists.
      if (entry == kDirectoryDefaultLocalNodeName) state.stores.push_back(&localStore());
    }
  } else {
    return kDirectoryNodeNotFound;
  }
  *node = nextHandle_++;
  nodes_.emplace(*node, std::move(state));
  return kDirectoryNoError;
}

DirectoryStatus LocalDirectoryService::closeNode(NodeReference node) {
  if (!nodes_.erase(node)) return kDirectoryInvalidReference;
  // Record references and continuations name their node by handle, so they are dropped with it;
  // otherwise they would stay in the tables with no node to check rights against.
  std::erase_if(records_, [node](const auto& entry) { return entry.second.node == node; });
  std::erase_if(continuations_, [node](const auto& entry) { return entry.second->node == node; });
  return kDirectoryNoError;
}

// Answers from the node state alone, without reading a record. A requested type that the node does
// not have is left out without an error, so the count may be 0. SearchPath is given for the search
// node only.
DirectoryStatus LocalDirectoryService::getNodeInfo(NodeReference node, const std::vector<std::string>& attributeTypes,
                                                   DataBuffer* buffer, bool attributeInfoOnly,
                                                   std::uint32_t* attributeCount, ContinuationData* continuation) {
  if (continuation) *continuation = 0;
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!buffer || !attributeCount || !isValidAttributeList(attributeTypes)) return kDirectoryInvalidArgument;
  const auto wants = [&attributeTypes](std::string_view type) {
    return std::find(attributeTypes.begin(), attributeTypes.end(), type) != attributeTypes.end() ||
           std::find(attributeTypes.begin(), attributeTypes.end(), kDSAttributesAll) != attributeTypes.end();
  };
  // Values are numbered from 1 within each attribute, in list order: a node named "/Local/Default"
  // has "Local" as value 1 and "Default" as value 2.
  const auto toValues = [](const std::vector<std::string>& texts) {
    std::vector<StoredValue> values;
    AttributeValueID id = 1;
    for (const auto& text : texts) values.push_back(StoredValue{dataFromText(text), id++});
    return values;
  };
  // Both lists are kept in named locals because each BlockAttribute holds a pointer to its values;
  // they have to live until encodeRecordBlock has run.
  const std::vector<StoredValue> path = toValues(splitNodeName(state->name));
  const std::vector<StoredValue> searchPath = toValues(state->searchPath);
  std::vector<BlockAttribute> attributes;
  if (wants(kDSNAttrNodePath)) attributes.push_back(BlockAttribute{kDSNAttrNodePath, &path, 0, {}});
  if (state->search && wants(kDS1AttrSearchPath))
    attributes.push_back(BlockAttribute{kDS1AttrSearchPath, &searchPath, 0, {}});
  const auto block = encodeRecordBlock(state->name, kDSNodeInfoRecordType, attributes, attributeInfoOnly);
  if (!beginRecordBuffer(*buffer, attributeInfoOnly) || !appendRecordBlock(*buffer, block)) {
    // A header without its record block would be a half-written answer, so the buffer is emptied
    // before the failure is reported.
    buffer->clear();
    return kDirectoryBufferTooSmall;
  }
  *attributeCount = static_cast<std::uint32_t>(attributes.size());
  return kDirectoryNoError;
}

// Membership is looked up anew on each call, so adding the user to the admin group or removing
// them takes effect without a new authentication.
bool LocalDirectoryService::sessionIsAdmin(const NodeState& node) const {
  if (!node.auth) return false;
  // An authorization is only granted to root or a verified administrator.
  if (node.auth->viaAuthorization) return true;
  // A search node may have no stores, and then there is no group to ask. Otherwise the first store
  // decides, which is also the one createRecord writes to.
  if (node.stores.empty()) return false;
  return isGroupMember(*node.stores.front(), node.auth->userName, "admin");
}

// Decides from the widest right to the narrowest: a process running as root, then an authenticated
// administrator, then users changing a permitted attribute of their own record. Callers pass no
// record or an empty attribute type for changes that the last rule must not cover, such as
// creating, deleting or renaming.
DirectoryStatus LocalDirectoryService::mayWrite(const NodeState& node, const StoredRecord* record,
                                                std::string_view attributeType) const {
  if (::geteuid() == 0) return kDirectoryNoError;
  if (!node.auth) return kDirectoryPermissionDenied;
  if (sessionIsAdmin(node)) return kDirectoryNoError;
  // The own-record test needs a record of the Users type; a group that happens to bear the user's
  // name does not qualify.
  if (record && !attributeType.empty() && record->recordType == kDSStdRecordTypeUsers &&
      isSameRecordName(record->name(), node.auth->userName)) {
    const std::string_view marker = selfChangeMarker(attributeType);
    // An attribute without a marker skips the lookup and falls through to the refusal. To change
    // kDS1AttrRealName on the record "anna", kDSNativeAttrWritersRealName on that same record must
    // hold "anna", spelt exactly as the record's name.
    if (const StoredAttribute* writers = marker.empty() ? nullptr : record->find(marker)) {
      for (const StoredValue& value : writers->values) {
        if (textOf(value.bytes) == record->name()) return kDirectoryNoError;
      }
    }
  }
  return kDirectoryPermissionDenied;
}

// Finds where the record is stored without loading it for the caller. The first store that has the
// name wins, and *record stays 0 unless one does.
DirectoryStatus LocalDirectoryService::openRecord(NodeReference node, const std::string& recordType,
                                                  const std::string& recordName, RecordReference* record) {
  if (record) *record = 0;
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!record || !isValidRecordTypeList({recordType})) return kDirectoryInvalidArgument;
  // This is also the answer for a node without stores, where the loop does not run.
  DirectoryStatus status = kDirectoryRecordNotFound;
  for (DirectoryStore* store : state->stores) {
    std::string file;
    status = store->readRecord(recordType, recordName, nullptr, &file);
    if (status == kDirectoryInvalidArgument) {
      OSTREL_LOG_MESSAGE("invalid record name " + shownName(recordName));
      return status;
    }
    if (status == kDirectoryRecordNotFound) continue;
    // Any other failure ends the search. Going on could open a record of the same name in a later
    // store and hide that an earlier one could not be read.
    if (status != kDirectoryNoError) return status;
    *record = nextHandle_++;
    records_.emplace(*record, RecordState{node, store, recordType, file});
    return kDirectoryNoError;
  }
  return status;
}

// New records go into the node's first store. The name is checked before the rights, so a bad name
// gives kDirectoryInvalidArgument whoever asks.
DirectoryStatus LocalDirectoryService::createRecord(NodeReference node, const std::string& recordType,
                                                    const std::string& recordName) {
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!isValidRecordTypeList({recordType}) || !checkNewRecordName(recordName)) return kDirectoryInvalidArgument;
  if (state->stores.empty()) return kDirectoryRecordNotFound;
  OSTREL_RETURN_IF_ERROR(mayWrite(*state, nullptr, {}));
  return state->stores.front()->createRecord(recordType, recordName);
}

DirectoryStatus LocalDirectoryService::closeRecord(RecordReference record) {
  return records_.erase(record) ? kDirectoryNoError : kDirectoryInvalidReference;
}

DirectoryStatus LocalDirectoryService::deleteRecord(RecordReference record) {
  const auto found = records_.find(record);
  if (found == records_.end()) return kDirectoryInvalidReference;
  RecordState& target = found->second;
  NodeState* state = findNode(target.node);
  if (!state) return kDirectoryInvalidReference;
  // No record is passed, so the own-record rule cannot apply: deleting takes root or an
  // administrator, even for a user's own record.
  OSTREL_RETURN_IF_ERROR(mayWrite(*state, nullptr, {}));
  const DirectoryStatus status = target.store->deleteRecord(target.type, target.file);
  // After a failed delete the reference stays open and can be used again; after a successful one
  // it would point at a file that is gone.
  if (status == kDirectoryNoError) records_.erase(found);
  return status;
}

// Shared path for changes to a single attribute and for renames. The callback returns the refusal
// from mayWrite or the status from `change`, and either one, when not success, makes the store
// cancel the write. Edits can therefore report a missing attribute or value without undoing
// anything. An empty attribute type limits the change to root and administrators.
DirectoryStatus LocalDirectoryService::modify(RecordReference record, std::string_view attributeType,
                                              const std::function<DirectoryStatus(StoredRecord&)>& change) {
  const auto found = records_.find(record);
  if (found == records_.end()) return kDirectoryInvalidReference;
  RecordState& target = found->second;
  NodeState* state = findNode(target.node);
  if (!state) return kDirectoryInvalidReference;
  // target.file is passed by address because a rename moves the record's file; the store updates
  // it so that this reference still finds the record.
  return target.store->modifyRecord(target.type, &target.file, [&](StoredRecord& stored) {
    // Checked on the record as it is under the lock, so a marker removed meanwhile counts.
    OSTREL_RETURN_IF_ERROR(mayWrite(*state, &stored, attributeType));
    return change(stored);
  });
}

// Replaces the first RecordName value, the one a record is filed under, and leaves further names
// alone. The value keeps its ID, since only its bytes are changed. The store then moves the file
// and any shadow file that depends on the name.
DirectoryStatus LocalDirectoryService::setRecordName(RecordReference record, const std::string& newName) {
  if (!checkNewRecordName(newName)) return kDirectoryInvalidArgument;
  return modify(record, {}, [&newName](StoredRecord& stored) {
    StoredAttribute& names = stored.attribute(kDSNAttrRecordName);
    if (names.values.empty()) {
      stored.addValue(names, dataFromText(newName));
    } else {
      names.values.front().bytes = dataFromText(newName);
    }
    return kDirectoryNoError;
  });
}

DirectoryStatus LocalDirectoryService::addAttribute(RecordReference record, const std::string& attributeType,
                                                    const std::optional<Data>& firstValue) {
  if (!checkAttributeType(attributeType) || (firstValue && !checkValueSize(*firstValue))) {
    return kDirectoryInvalidArgument;
  }
  return modify(record, attributeType, [&](StoredRecord& stored) {
    // An attribute already there is extended, not replaced. Without a first value the call still
    // succeeds, and just makes sure the attribute is present in the record being edited.
    StoredAttribute& attr = stored.attribute(attributeType);
    if (firstValue) stored.addValue(attr, *firstValue);
    return kDirectoryNoError;
  });
}

// Adds several attributes in one write. Types and sizes are checked before the lock is taken, and
// a refusal for any attribute inside the callback cancels the write, so either everything is
// stored or nothing is. With two attributes where the user may write only the first, the first is
// added to the copy in memory and then dropped with it.
DirectoryStatus LocalDirectoryService::addAttributes(RecordReference record,
                                                     const std::vector<AttributeValues>& attributes) {
  for (const AttributeValues& attribute : attributes) {
    if (!checkAttributeType(attribute.type)) return kDirectoryInvalidArgument;
    for (const Data& value : attribute.values) {
      if (!checkValueSize(value)) return kDirectoryInvalidArgument;
    }
  }
  const auto found = records_.find(record);
  if (found == records_.end()) return kDirectoryInvalidReference;
  RecordState& target = found->second;
  NodeState* state = findNode(target.node);
  if (!state) return kDirectoryInvalidReference;
  return target.store->modifyRecord(target.type, &target.file, [&](StoredRecord& stored) {
    for (const AttributeValues& attribute : attributes) {
      // Each checked as its own write would be, on the record as it is under the lock.
      OSTREL_RETURN_IF_ERROR(mayWrite(*state, &stored, attribute.type));
      StoredAttribute& added = stored.attribute(attribute.type);
      for (const Data& value : attribute.values) stored.addValue(added, value);
    }
    return kDirectoryNoError;
  });
}

DirectoryStatus LocalDirectoryService::addAttributeValue(RecordReference record, const std::string& attributeType,
                                                         const Data& value) {
  if (!checkAttributeType(attributeType) || !checkValueSize(value)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    stored.addValue(stored.attribute(attributeType), value);
    return kDirectoryNoError;
  });
}

// Replaces the bytes of an existing value and keeps its ID, so a caller can go on using the ID. A
// missing attribute and a missing value have separate statuses, and neither leads to a write.
DirectoryStatus LocalDirectoryService::setAttributeValue(RecordReference record, const std::string& attributeType,
                                                         AttributeValueID valueID, const Data& value) {
  if (!checkAttributeType(attributeType) || !checkValueSize(value)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    StoredAttribute* attr = stored.find(attributeType);
    if (!attr) return kDirectoryAttributeNotFound;
    for (StoredValue& existing : attr->values) {
      if (existing.id == valueID) {
        existing.bytes = value;
        return kDirectoryNoError;
      }
    }
    return kDirectoryValueNotFound;
  });
}

DirectoryStatus LocalDirectoryService::removeAttribute(RecordReference record, const std::string& attributeType) {
  if (!checkAttributeType(attributeType)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    // Reporting a missing attribute as an error also keeps the record file from being rewritten
    // for nothing.
    return stored.remove(attributeType) ? kDirectoryNoError : kDirectoryAttributeNotFound;
  });
}

DirectoryStatus LocalDirectoryService::removeAttributeValue(RecordReference record, const std::string& attributeType,
                                                            AttributeValueID valueID) {
  if (!checkAttributeType(attributeType)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    StoredAttribute* attr = stored.find(attributeType);
    if (!attr) return kDirectoryAttributeNotFound;
    // Comparing the count before and after tells whether the ID was there. With values 1, 2 and 3,
    // removing 2 leaves two and succeeds, while removing 7 leaves three and gives
    // kDirectoryValueNotFound, which cancels the write.
    const auto before = attr->values.size();
    std::erase_if(attr->values, [valueID](const StoredValue& v) { return v.id == valueID; });
    return attr->values.size() == before ? kDirectoryValueNotFound : kDirectoryNoError;
  });
}

}  // namespace ostrel::platform::native
