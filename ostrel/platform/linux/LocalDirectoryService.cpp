/*
 * Answers directory calls for the default local node and the search node out of DirectoryStore
 * folders, handing out numeric references for sessions, nodes, records and unfinished queries. A
 * session comes before its nodes, and a node before its queries, records and authentication;
 * closing a session closes its nodes, and closing a node drops its records and continuations.
 * Queries first plan which record files to read, then runQuery packs as many as fit the caller's
 * buffer and keeps the rest as a continuation. Attribute changes through a record reference go
 * through modify, which asks mayWrite whether the node's authentication permits them. Passwords
 * are kept in shadow entries beside the records.
 */
#include "ostrel/platform/linux/LocalDirectoryService.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>

#include "ostrel/core/Log.h"
#include "ostrel/core/PropertyList.h"
#include "ostrel/core/Utf8.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/Services.h"
#include "ostrel/platform/linux/DirectoryBuffer.h"
#include "ostrel/platform/linux/DirectoryPasswords.h"

namespace ostrel::platform::native {

namespace {

constexpr std::string_view kLocalNodeFolder = "/var/db/dslocal/nodes/Default";
constexpr std::string_view kSearchNodeConfig = "/Library/Preferences/DirectoryService/SearchNodeConfig.plist";
// This text is also the start of the Windows value below, so searching an authority for it finds
// either form.
constexpr std::string_view kShadowHashAuthority = ";ShadowHash;";
constexpr std::string_view kWindowsAuthority = ";ShadowHash;SMB-NT";
// Larger values are refused: a record is read whole on every lookup.
constexpr std::size_t kMaxValueSize = 16u << 20;

// The view shares the bytes of its argument and is valid only as long as they are; no terminating
// zero is implied.
std::string_view textOf(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::string_view textOf(const Data& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Compares with explicit lengths because the views need not be zero-terminated. An empty needle is
// found in every text.
bool containsNoCase(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (::strncasecmp(haystack.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

// Two names are the same when they would be filed under the same file name, so this follows the
// store's own rule. A name that cannot be filed equals nothing, not even itself.
bool sameNameNoCase(std::string_view a, std::string_view b) {
  const auto fa = DirectoryStore::recordFileName(a);
  const auto fb = DirectoryStore::recordFileName(b);
  return fa && fb && *fa == *fb;
}

// Empty parts are dropped: "/A/B", "A/B" and "//A/B/" all give "A" and "B", and an empty name
// gives no parts.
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

// Puts a slash before each part, so "A" and "B" become "/A/B", the form openNode compares with the
// known node names; no parts give an empty name, which matches no node.
std::string joinNodeName(const std::vector<std::string>& components) {
  std::string name;
  for (const auto& component : components) name += "/" + component;
  return name;
}

// The nodes in the order they are to be searched. Without a configuration file, or with one that
// has no SearchPath array, that is the default local node alone; only the second case is logged.
// An array that is there is taken at its word, so one without usable entries gives an empty path.
std::vector<std::string> readSearchPath() {
  const std::string path = systemPath(kSearchNodeConfig);
  std::string error;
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
    // Entries that are not strings or do not start with "/" are left out without a message.
    if (entry.stringValue() && entry.stringValue()->starts_with("/")) names.push_back(*entry.stringValue());
  }
  return names;
}

// An empty list is refused, since a query must name at least one type; a type is valid when the
// store has a folder for it. Text that is not UTF-8 is replaced in the log message.
bool isValidRecordTypeList(const std::vector<std::string>& types) {
  if (types.empty()) return false;
  for (const auto& type : types) {
    if (!DirectoryStore::typeFolder(type)) {
      OSTREL_LOG_MESSAGE("invalid record type " + Value(isValidUtf8(type) ? type : "(not UTF-8)").description());
      return false;
    }
  }
  return true;
}

// Unlike the record types, an empty list passes here: getRecordList and searchRecords each give it
// a meaning of their own.
bool isValidAttributeList(const std::vector<std::string>& types) {
  for (const auto& type : types) {
    if (type != kDSAttributesAll && !isValidAttributeType(type)) {
      OSTREL_LOG_MESSAGE("invalid attribute type " + Value(isValidUtf8(type) ? type : "(not UTF-8)").description());
      return false;
    }
  }
  return true;
}

bool checkAttributeType(std::string_view type) {
  if (isValidAttributeType(type)) return true;
  OSTREL_LOG_MESSAGE("invalid attribute type " +
                     Value(isValidUtf8(type) ? std::string(type) : std::string("(not UTF-8)")).description());
  return false;
}

// Whether a new or renamed record may bear `name`; logs why not.
bool checkNewRecordName(const std::string& name) {
  const std::string shown = Value(isValidUtf8(name) ? name : std::string("(not UTF-8)")).description();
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

// A value of exactly 16,777,216 bytes (16 << 20) still passes.
bool checkValueSize(const Data& value) {
  if (value.size() <= kMaxValueSize) return true;
  OSTREL_LOG_MESSAGE("refused an attribute value of " + std::to_string(value.size()) + " bytes");
  return false;
}

// Replaces the authentication authority's shadow-hash value, keeping other values, so the
// Windows-compatible hash is named there exactly while it is stored.
void rewriteAuthority(StoredRecord& record, bool windows) {
  StoredAttribute& authority = record.attribute(kDSNAttrAuthenticationAuthority);
  bool replaced = false;
  std::vector<StoredValue> kept;
  for (StoredValue& value : authority.values) {
    const std::string_view text = textOf(value.bytes);
    if (containsNoCase(text, kShadowHashAuthority)) {
      if (!replaced) {
        value.bytes = dataFromText(windows ? kWindowsAuthority : kShadowHashAuthority);
        kept.push_back(std::move(value));
        replaced = true;
      }
      continue;
    }
    // Without the Windows scheme, other values that mention SMB-NT go too.
    if (!windows && containsNoCase(text, "SMB-NT")) continue;
    kept.push_back(std::move(value));
  }
  authority.values = std::move(kept);
  if (!replaced) record.addValue(authority, dataFromText(windows ? kWindowsAuthority : kShadowHashAuthority));
}

}  // namespace

// Names the attribute that lists who may change `attributeType` on their own record. An empty view
// means that the attribute has no such marker, and mayWrite then leaves the change to root and
// administrators. The match is exact, including case.
std::string_view selfChangeMarker(std::string_view attributeType) noexcept {
  struct Marker {
    std::string_view attribute;
    std::string_view marker;
  };
  static constexpr Marker kMarkers[] = {
      {"dsAttrTypeStandard:RealName", "dsAttrTypeNative:_writers_realname"},
      {"dsAttrTypeStandard:AuthenticationHint", "dsAttrTypeNative:_writers_hint"},
      {"dsAttrTypeStandard:Picture", "dsAttrTypeNative:_writers_picture"},
      {"dsAttrTypeStandard:JPEGPhoto", "dsAttrTypeNative:_writers_jpegphoto"},
      {"dsAttrTypeNative:LinkedIdentity", "dsAttrTypeNative:_writers_LinkedIdentity"},
      {"dsAttrTypeStandard:UserCertificate", "dsAttrTypeNative:_writers_UserCertificate"},
  };
  for (const Marker& entry : kMarkers) {
    if (entry.attribute == attributeType) return entry.marker;
  }
  return {};
}

// A member is found by name in the group's membership list, by GeneratedUID in its member list, or
// in the same ways in a group nested below it. A user without a readable record can still match by
// the name given, but not by identifier. A group that cannot be read has no members.
bool isGroupMember(const DirectoryStore& store, std::string_view userName, std::string_view groupName) {
  StoredRecord user;
  std::optional<std::string> userGuid;
  if (store.readRecord(kDSStdRecordTypeUsers, userName, &user) == kDirectoryNoError) {
    userGuid = user.firstText(kDS1AttrGeneratedUID);
  }
  std::vector<StoredRecord> groups;  // read lazily for nested lookups
  bool groupsRead = false;
  std::set<std::string> visited;
  std::vector<StoredRecord> pending;
  StoredRecord first;
  if (store.readRecord(kDSStdRecordTypeGroups, groupName, &first) != kDirectoryNoError) return false;
  pending.push_back(std::move(first));
  // Nesting is followed breadth-first with a visited set, so a cycle of groups ends.
  while (!pending.empty()) {
    StoredRecord group = std::move(pending.back());
    pending.pop_back();
    // The key is the group's GeneratedUID, or its name with "name:" before it when it has none, so
    // that a name cannot be taken for an identifier. If A nests B and B nests A, A comes up a
    // second time, is not inserted again and is passed over, and the loop runs out.
    if (!visited.insert(group.firstText(kDS1AttrGeneratedUID).value_or("name:" + group.name())).second) continue;
    if (const StoredAttribute* members = group.find(kDSNAttrGroupMembership)) {
      for (const StoredValue& value : members->values) {
        // The stored record's own name counts as well as the one asked for, as the two may be
        // spelled differently.
        if (textOf(value.bytes) == userName || (!user.name().empty() && textOf(value.bytes) == user.name())) {
          return true;
        }
      }
    }
    if (const StoredAttribute* members = group.find(kDSNAttrGroupMembers); members && userGuid) {
      for (const StoredValue& value : members->values) {
        if (strcasecmp(std::string(textOf(value.bytes)).c_str(), userGuid->c_str()) == 0) return true;
      }
    }
    const StoredAttribute* nested = group.find(kDSNAttrNestedGroups);
    if (!nested || nested->values.empty()) continue;
    // All groups are read at most once per call, and only when some group nests others. The flag
    // is set before the listing, so a failed listing is not tried again and nested groups then add
    // nothing.
    if (!groupsRead) {
      groupsRead = true;
      std::vector<std::string> files;
      if (store.listRecordFiles(kDSStdRecordTypeGroups, &files) == kDirectoryNoError) {
        for (const auto& file : files) {
          StoredRecord candidate;
          if (store.readRecordFile(kDSStdRecordTypeGroups, file, &candidate) == kDirectoryNoError) {
            groups.push_back(std::move(candidate));
          }
        }
      }
    }
    // Nested groups are named by identifier, so each is looked up among all groups read; an
    // identifier that no group bears is ignored.
    for (const StoredValue& value : nested->values) {
      const std::string guid(textOf(value.bytes));
      for (const StoredRecord& candidate : groups) {
        const auto candidateGuid = candidate.firstText(kDS1AttrGeneratedUID);
        if (candidateGuid && strcasecmp(candidateGuid->c_str(), guid.c_str()) == 0) pending.push_back(candidate);
      }
    }
  }
  return false;
}

LocalDirectoryService::LocalDirectoryService() = default;
LocalDirectoryService::~LocalDirectoryService() = default;

// One store per folder, made on first use. The map holds it through a unique_ptr, so the raw
// pointers kept by nodes, records and query plans stay valid while the map grows.
DirectoryStore* LocalDirectoryService::storeFor(const std::string& folder, const std::string& nodeName) {
  auto& slot = stores_[folder];
  if (!slot) slot = std::make_unique<DirectoryStore>(folder, nodeName);
  return slot.get();
}

// Keyed by the folder that systemPath gives now: if that comes to resolve elsewhere, another store
// is made, and nodes already open keep the one they had.
DirectoryStore& LocalDirectoryService::localStore() {
  return *storeFor(systemPath(kLocalNodeFolder), std::string(kDirectoryDefaultLocalNodeName));
}

// Null for a reference that is unknown or closed; callers turn that into
// kDirectoryInvalidReference.
LocalDirectoryService::NodeState* LocalDirectoryService::findNode(NodeReference node) {
  const auto found = nodes_.find(node);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Sessions, nodes, records and continuations all draw their numbers from nextHandle_, so a number
// given for one kind is not given for another.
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
  // The references are collected first because closeNode erases from nodes_, which must not happen
  // while the loop walks it.
  std::vector<NodeReference> owned;
  for (const auto& [reference, node] : nodes_) {
    if (node.session == session) owned.push_back(reference);
  }
  for (const NodeReference reference : owned) (void)closeNode(reference);
  return kDirectoryNoError;
}

// Null for a size of 0, a size above the limit, or memory that cannot be had, so callers have one
// failure to test for.
std::unique_ptr<DataBuffer> LocalDirectoryService::allocateDataBuffer(DirectoryReference, std::uint32_t size) {
  if (size == 0 || size > kDataBufferMaxSize) return nullptr;
  try {
    return std::make_unique<DataBuffer>(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The answer is one name at most and is written whole, so the continuation is always 0. The
// default local node and the locally hosted nodes are the same single node here.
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

// Only two names can be opened. The local node must be readable at this moment, or the open fails;
// the search node opens whatever its path holds, even with no store behind it, and its queries
// then find nothing. `node` stays 0 unless the open succeeds.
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
    if (const DirectoryStatus status = store.checkReadable(); status != kDirectoryNoError) return status;
    state.stores.push_back(&store);
  } else if (name == kDirectorySearchNodeName) {
    state.search = true;
    // Read once here: a later change of the configuration reaches only nodes opened after it.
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

// Record references and continuations go with the node, since both lead back to it; their numbers
// are invalid afterwards.
DirectoryStatus LocalDirectoryService::closeNode(NodeReference node) {
  if (!nodes_.erase(node)) return kDirectoryInvalidReference;
  std::erase_if(records_, [node](const auto& entry) { return entry.second.node == node; });
  std::erase_if(continuations_, [node](const auto& entry) { return entry.second->node == node; });
  return kDirectoryNoError;
}

// Describes the node as one record in the buffer, with the node's name as the record name. The
// search path is offered by the search node alone. Attributes asked for that a node does not have
// are left out, and `attributeCount` tells how many were packed.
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
  // Value IDs count from 1 in list order: "/A/B" gives "A" with ID 1 and "B" with ID 2.
  const auto toValues = [](const std::vector<std::string>& texts) {
    std::vector<StoredValue> values;
    AttributeValueID id = 1;
    for (const auto& text : texts) values.push_back(StoredValue{dataFromText(text), id++});
    return values;
  };
  // The two lists must live until the block is encoded, because the attributes only point to them.
  const std::vector<StoredValue> path = toValues(splitNodeName(state->name));
  const std::vector<StoredValue> searchPath = toValues(state->searchPath);
  std::vector<BlockAttribute> attributes;
  if (wants(kDSNAttrNodePath)) attributes.push_back(BlockAttribute{kDSNAttrNodePath, &path, 0, {}});
  if (state->search && wants(kDS1AttrSearchPath))
    attributes.push_back(BlockAttribute{kDS1AttrSearchPath, &searchPath, 0, {}});
  const auto block = encodeRecordBlock(state->name, kDSNodeInfoRecordType, attributes, attributeInfoOnly);
  if (!beginRecordBuffer(*buffer, attributeInfoOnly) || !appendRecordBlock(*buffer, block)) {
    buffer->clear();
    return kDirectoryBufferTooSmall;
  }
  *attributeCount = static_cast<std::uint32_t>(attributes.size());
  return kDirectoryNoError;
}

// Looks at the authentication kept on this node, not at the process. One made by password is
// tested against the "admin" group of the node's first store on each call, so a change of
// membership takes effect without a new authentication.
bool LocalDirectoryService::sessionIsAdmin(const NodeState& node) const {
  if (!node.auth) return false;
  // An authorization is only granted to root or a verified administrator.
  if (node.auth->viaAuthorization) return true;
  if (node.stores.empty()) return false;
  return isGroupMember(*node.stores.front(), node.auth->userName, "admin");
}

// Asks in turn for root, an administrator's authentication, and an account changing its own user
// record. The last needs both a record and an attribute type, so callers that pass neither, as for
// creating and deleting, leave it to root and administrators.
DirectoryStatus LocalDirectoryService::mayWrite(const NodeState& node, const StoredRecord* record,
                                                std::string_view attributeType) const {
  if (::geteuid() == 0) return kDirectoryNoError;
  if (!node.auth) return kDirectoryPermissionDenied;
  if (sessionIsAdmin(node)) return kDirectoryNoError;
  if (record && !attributeType.empty() && record->recordType == kDSStdRecordTypeUsers &&
      sameNameNoCase(record->name(), node.auth->userName)) {
    const std::string_view marker = selfChangeMarker(attributeType);
    if (const StoredAttribute* writers = marker.empty() ? nullptr : record->find(marker)) {
      for (const StoredValue& value : writers->values) {
        // For an account "user1" to change its RealName, the record's _writers_realname must hold
        // the value "user1", spelled exactly as the record's name.
        if (textOf(value.bytes) == record->name()) return kDirectoryNoError;
      }
    }
  }
  return kDirectoryPermissionDenied;
}

// Fills `record` and `file` on the way, so callers go on with the account just checked without a
// second lookup. An unknown name, a disabled account, a missing hash and a wrong password all give
// kDirectoryAuthenticationFailed; other store errors are passed on, as they say nothing about the
// password.
DirectoryStatus LocalDirectoryService::checkPassword(DirectoryStore& store, std::string_view name,
                                                     std::string_view password, StoredRecord* record,
                                                     std::string* file) {
  const DirectoryStatus status = store.readRecord(kDSStdRecordTypeUsers, name, record, file);
  if (status == kDirectoryRecordNotFound || status == kDirectoryInvalidArgument) return kDirectoryAuthenticationFailed;
  if (status != kDirectoryNoError) return status;
  if (isDisabledAccount(*record)) return kDirectoryAuthenticationFailed;
  ShadowEntry shadow;
  const DirectoryStatus read = store.readShadow(*record, &shadow);
  if (read == kDirectoryValueNotFound) return kDirectoryAuthenticationFailed;
  if (read == kDirectoryPermissionDenied) {
    // The hashes are root's alone (so on the real root): only a privileged checker can tell.
    OSTREL_LOG_MESSAGE("the password of " + Value(record->name()).description() +
                       " cannot be checked without privileges");
    return read;
  }
  if (read != kDirectoryNoError) return read;
  return verifyPassword(password, shadow.secureHash) ? kDirectoryNoError : kDirectoryAuthenticationFailed;
}

// `windows` chooses the scheme; nullopt keeps the present one. An account with an NT hash thus
// gets a new one with each password, and an account without stays without.
DirectoryStatus LocalDirectoryService::storePassword(DirectoryStore& store, const std::string& file,
                                                     const StoredRecord& record, std::string_view password,
                                                     std::optional<bool> windows) {
  // Having no entry yet is no error: `previous` then has no NT hash and this is the account's
  // first password. Any other failed read stops here, before the old entry could be overwritten
  // without knowing its scheme.
  ShadowEntry previous;
  const DirectoryStatus read = store.readShadow(record, &previous);
  if (read != kDirectoryNoError && read != kDirectoryValueNotFound) return read;
  ShadowEntry entry;
  auto hash = hashPassword(password);
  if (!hash) return kDirectoryInvalidArgument;
  entry.secureHash = std::move(*hash);
  wipe(*hash);
  // Without a scheme change the Windows-compatible hash is kept in step with the password.
  const bool keepsNT = windows.value_or(previous.ntHash.has_value());
  if (keepsNT) {
    entry.ntHash = ntHash(password);
    // A password that is not valid UTF-8 has no NT hash. Nothing has been written at this point,
    // so the old password stays in force.
    if (!entry.ntHash) return kDirectoryInvalidArgument;
  }
  return store.writeShadow(kDSStdRecordTypeUsers, file, entry);
}

// Changes only what the record says about the scheme; the hashes must already have been stored to
// match. The file name is copied because modifyRecord takes its address.
DirectoryStatus LocalDirectoryService::setWindowsAuthority(DirectoryStore& store, const std::string& file,
                                                           bool windows) {
  std::string moving = file;
  return store.modifyRecord(kDSStdRecordTypeUsers, &moving, [windows](StoredRecord& record) {
    rewriteAuthority(record, windows);
    return kDirectoryNoError;
  });
}

// Covers sign-in and password changes, told apart by `method`. Only the sign-in methods set the
// node's `auth`, and only without `checkOnly`; a failed attempt leaves an earlier authentication
// in place. Apart from the authorization form, the data is a list of items with the account's name
// first.
DirectoryStatus LocalDirectoryService::authenticate(NodeReference node, std::string_view method, bool checkOnly,
                                                    const DataBuffer& authentication, DataBuffer* response,
                                                    ContinuationData* continuation) {
  if (continuation) *continuation = 0;
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (method == kDSStdAuthWithAuthorizationRef) {
    // The length must match exactly: `form` has a fixed size, and the copy below writes as many
    // bytes as the buffer holds.
    if (authentication.length() != kAuthorizationExternalFormLength) {
      OSTREL_LOG_MESSAGE("authorization data of " + std::to_string(authentication.length()) + " bytes");
      return kDirectoryInvalidArgument;
    }
    AuthorizationExternalForm form{};
    std::copy(authentication.bytes().begin(), authentication.bytes().end(), form.begin());
    AuthorizationAuthority* authority = services().authorization;
    const auto authorization = authority ? authority->resolveExternalForm(form) : nullptr;
    if (!authorization || !authorization->isAuthorized()) return kDirectoryAuthenticationFailed;
    // An authorization made from a password stands for its account, which may have been disabled
    // (or removed) since.
    if (authorization->credentialKind() == AuthorizationCredentialKind::Password) {
      StoredRecord subject;
      if (state->stores.empty() ||
          state->stores.front()->readRecord(kDSStdRecordTypeUsers, authorization->subjectName(), &subject) !=
              kDirectoryNoError ||
          isDisabledAccount(subject)) {
        return kDirectoryAuthenticationFailed;
      }
    }
    // The `true` marks the authentication as coming from an authorization, which sessionIsAdmin
    // accepts without looking at groups.
    if (!checkOnly) state->auth = NodeAuth{authorization->subjectName(), true};
    return kDirectoryNoError;
  }
  const auto items = splitAuthenticationItems(authentication.bytes());
  if (!items) {
    OSTREL_LOG_MESSAGE("malformed authentication data for " + std::string(method));
    return kDirectoryInvalidArgument;
  }
  if (state->stores.empty()) return kDirectoryAuthenticationFailed;
  // On a search node with several stores, passwords are checked and changed in the first one only.
  DirectoryStore& store = *state->stores.front();
  const auto need = [&items, method](std::size_t count) {
    if (items->size() >= count) return true;
    OSTREL_LOG_MESSAGE(std::string(method) + " needs " + std::to_string(count) + " data items");
    return false;
  };
  // Rests on an authentication made earlier on this node, or on the process being root; the items
  // of this call do not count towards it.
  const bool privileged = ::geteuid() == 0 || sessionIsAdmin(*state);
  StoredRecord record;
  std::string file;

  if (method == kDSStdAuthNodeNativeClearTextOK || method == kDSStdAuthNodeNativeNoClearText) {
    if (!need(2)) return kDirectoryInvalidArgument;
    const DirectoryStatus status = checkPassword(store, textOf((*items)[0]), textOf((*items)[1]), &record, &file);
    if (status != kDirectoryNoError) return status;
    // Keeps the name as the record spells it, not as the caller typed it, since later membership
    // and marker tests compare names.
    if (!checkOnly) state->auth = NodeAuth{record.name(), false};
    return kDirectoryNoError;
  }
  // Takes the name, the current password and the new one. The current password is required even of
  // a privileged caller; the right to change it comes on top, from privilege or from the account's
  // own name in _writers_passwd.
  if (method == kDSStdAuthChangePasswd) {
    if (!need(3)) return kDirectoryInvalidArgument;
    const DirectoryStatus status = checkPassword(store, textOf((*items)[0]), textOf((*items)[1]), &record, &file);
    if (status != kDirectoryNoError) return status;
    bool allowed = privileged;
    if (const StoredAttribute* writers = record.find("dsAttrTypeNative:_writers_passwd")) {
      for (const StoredValue& value : writers->values) allowed = allowed || textOf(value.bytes) == record.name();
    }
    if (!allowed) return kDirectoryPermissionDenied;
    // nullopt keeps the account's present scheme, so the authentication authority needs no
    // rewrite.
    return storePassword(store, file, record, textOf((*items)[2]), std::nullopt);
  }
  const bool readsOrWritesAsAdmin =
      method == kDSStdAuthSetPasswdAsRoot || method == kDSStdAuthWriteSecureHash || method == kDSStdAuthReadSecureHash;
  const bool setsScheme = method == kDSStdAuthSetShadowHashWindows || method == kDSStdAuthSetShadowHashSecure;
  if (!readsOrWritesAsAdmin && !setsScheme) return kDirectoryAuthMethodNotSupported;
  // Reading a hash needs the account's name alone; the others need a second item, the new
  // password, the hash or the current password.
  if (!need(method == kDSStdAuthReadSecureHash ? 1 : 2)) return kDirectoryInvalidArgument;
  if (const DirectoryStatus status = store.readRecord(kDSStdRecordTypeUsers, textOf((*items)[0]), &record, &file);
      status != kDirectoryNoError) {
    return status;
  }
  if (method == kDSStdAuthSetPasswdAsRoot) {
    if (!privileged) return kDirectoryPermissionDenied;
    return storePassword(store, file, record, textOf((*items)[1]), std::nullopt);
  }
  if (method == kDSStdAuthWriteSecureHash) {
    if (!privileged) return kDirectoryPermissionDenied;
    const std::string_view hash = textOf((*items)[1]);
    if (!isSecureHash(hash)) {
      OSTREL_LOG_MESSAGE("refused a secure hash that is not a yescrypt hash");
      return kDirectoryInvalidArgument;
    }
    // The written hash may be of another password, so a stored NT hash would no longer match it.
    ShadowEntry entry;
    entry.secureHash = std::string(hash);
    // The hash goes first and the authority follows only if that worked, so a failed write leaves
    // the record's scheme as it was.
    if (const DirectoryStatus status = store.writeShadow(kDSStdRecordTypeUsers, file, entry);
        status != kDirectoryNoError) {
      return status;
    }
    return setWindowsAuthority(store, file, false);
  }
  if (method == kDSStdAuthReadSecureHash) {
    if (!privileged) return kDirectoryPermissionDenied;
    ShadowEntry entry;
    if (const DirectoryStatus status = store.readShadow(record, &entry); status != kDirectoryNoError) return status;
    // The response buffer is needed by this method alone, so a missing one is reported only here.
    // It is emptied before the hash is put in.
    if (!response) return kDirectoryInvalidArgument;
    response->clear();
    if (!response->appendItem(entry.secureHash)) return kDirectoryBufferTooSmall;
    return kDirectoryNoError;
  }
  // Changing the scheme needs the password itself (to make the NT hash); a caller that is not
  // privileged proves it is the account holder by giving the current one.
  const std::string_view password = textOf((*items)[1]);
  if (!privileged) {
    // Reads the record again, which also brings `record` and `file` up to date for the write
    // below. A privileged caller skips this, so the password given then becomes the account's
    // password unchecked.
    const DirectoryStatus status = checkPassword(store, textOf((*items)[0]), password, &record, &file);
    if (status != kDirectoryNoError) return status;
  }
  const bool windows = method == kDSStdAuthSetShadowHashWindows;
  if (const DirectoryStatus status = storePassword(store, file, record, password, windows);
      status != kDirectoryNoError) {
    return status;
  }
  return setWindowsAuthority(store, file, windows);
}

// Turns the record just read into the block that goes into a caller's buffer. The attributes hold
// views into the reader's data, so encoding must finish before the next record is read; the list
// itself is a member, to be filled again for each record without new allocations.
void LocalDirectoryService::encode(const Continuation& query, const DirectoryStore& store,
                                   const RecordFileReader& record, std::vector<std::uint8_t>& out) {
  std::vector<BlockAttribute>& attributes = blockAttributes_;
  attributes.clear();
  const auto wants = [&query](std::string_view type) {
    return query.all ||
           std::find(query.attributeTypes.begin(), query.attributeTypes.end(), type) != query.attributeTypes.end();
  };
  for (const RecordAttributeView& attr : record.attributes()) {
    if (!wants(attr.type)) continue;
    BlockAttribute& block = attributes.emplace_back(BlockAttribute{attr.type, nullptr, 0, {}});
    block.views = attr.values;
    block.viewed = true;
  }
  // Where a record was found is not taken from its file but from the store it came from, and only
  // when it is asked for.
  if (wants(kDSNAttrMetaNodeLocation)) {
    attributes.push_back(BlockAttribute{kDSNAttrMetaNodeLocation, nullptr, 1, store.nodeName()});
  }
  encodeRecordBlock(record.name(), record.recordType(), attributes, query.infoOnly, out);
}

// Packs planned records until the buffer is full or the plan ends. `fresh` is a new query; without
// it the query is looked up by `*continuation`. With five matching records and room for two, three
// calls return 2, 2 and 1 records; the first two leave a nonzero continuation, the last sets it to
// 0.
DirectoryStatus LocalDirectoryService::runQuery(NodeReference node, DataBuffer* buffer, std::uint32_t* count,
                                                ContinuationData* continuation, std::unique_ptr<Continuation> fresh) {
  Continuation* query = fresh.get();
  if (!query) {
    const auto found = continuations_.find(*continuation);
    // A continuation belongs to the node it was started on; another node's reference cannot resume
    // it.
    if (found == continuations_.end() || found->second->node != node) return kDirectoryInvalidReference;
    query = found->second.get();
  }
  *count = 0;
  if (!beginRecordBuffer(*buffer, query->infoOnly)) return kDirectoryBufferTooSmall;
  std::uint32_t packed = 0;
  // The reader's views are encoded straight away, and its buffers serve record after record.
  RecordFileReader& record = reader_;
  while (query->next < query->plan.size()) {
    // A block left here by the previous call did not fit then. It is used as it is, so that record
    // is neither read nor filtered again.
    if (query->pending.empty()) {
      const PlanItem& item = query->plan[query->next];
      bool corrupt = false;
      const DirectoryStatus status = item.store->readRecordFile(item.type, item.file, record, &corrupt);
      if (status == kDirectoryRecordNotFound || corrupt) {
        // Gone since the listing began, or corrupt (already reported): not part of the answer.
        ++query->next;
        continue;
      }
      if (status != kDirectoryNoError) {
        buffer->clear();
        // Erasing destroys the query, so it must not be touched after this. Records packed earlier
        // in this call are dropped with the buffer, and `*count` is still 0.
        if (!fresh) continuations_.erase(*continuation), *continuation = 0;
        return status;
      }
      if (query->filter) {
        // The value must match byte for byte, whichever way the candidates were found. A record
        // without the attribute is passed over.
        const RecordAttributeView* attr = record.find(query->filterType);
        const bool matches = attr && std::any_of(attr->values.begin(), attr->values.end(), [query](const auto& v) {
                               return v.bytes == textOf(query->filterValue);
                             });
        if (!matches) {
          ++query->next;
          continue;
        }
      }
      encode(*query, *item.store, record, query->pending);
    }
    if (!appendRecordBlock(*buffer, query->pending)) {
      // With nothing packed, not even one record fits and the caller needs a larger buffer. With
      // something packed, the block waits in `pending` for the next call.
      if (packed == 0) {
        // The continuation stays as it was (a fresh query keeps none), so a retry with a larger
        // buffer resumes at this record.
        if (fresh) *continuation = 0;
        (void)beginRecordBuffer(*buffer, query->infoOnly);
        return kDirectoryBufferTooSmall;
      }
      break;
    }
    // Cleared only once the block is in the buffer: an empty `pending` is what tells the loop to
    // read the next record.
    query->pending.clear();
    ++query->next;
    ++packed;
  }
  record.trim();
  *count = packed;
  // A finished query keeps no continuation, so callers loop until it is 0. An unfinished new one
  // gets its number only here, where it moves into the map; a resumed one keeps the number it has.
  if (query->next >= query->plan.size()) {
    if (!fresh) continuations_.erase(*continuation);
    *continuation = 0;
  } else if (fresh) {
    *continuation = nextHandle_++;
    continuations_.emplace(*continuation, std::move(fresh));
  }
  return kDirectoryNoError;
}

// The plan is every store times every type times every name: one store, two types and three names
// make six entries, and those without a record are passed over in runQuery. If one name is a
// pattern for all records, each type is listed whole instead.
DirectoryStatus LocalDirectoryService::getRecordList(NodeReference node, DataBuffer* buffer,
                                                     const std::vector<std::string>& recordNames,
                                                     const std::vector<std::string>& recordTypes,
                                                     const std::vector<std::string>& attributeTypes,
                                                     bool attributeInfoOnly, std::uint32_t* recordCount,
                                                     ContinuationData* continuation) {
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!buffer || !recordCount || !continuation) return kDirectoryInvalidArgument;
  *recordCount = 0;
  // When resuming, names, types and attributes are not looked at again; the continuation carries
  // those of the first call.
  if (*continuation != 0) return runQuery(node, buffer, recordCount, continuation, nullptr);
  if (!isValidRecordTypeList(recordTypes) || !isValidAttributeList(attributeTypes)) return kDirectoryInvalidArgument;
  const bool allRecords = std::any_of(recordNames.begin(), recordNames.end(),
                                      [](const std::string& name) { return isRecordNamePattern(name); });
  std::vector<std::string> files;
  for (const auto& name : recordNames) {
    if (isRecordNamePattern(name)) continue;
    // Checked even when a pattern already asks for all records, so one unusable name fails the
    // whole call.
    const auto file = DirectoryStore::recordFileName(name);
    if (!file) {
      OSTREL_LOG_MESSAGE("invalid record name " +
                         Value(isValidUtf8(name) ? name : std::string("(not UTF-8)")).description());
      return kDirectoryInvalidArgument;
    }
    // Names that lead to the same file are planned once, so a record is not returned twice for two
    // spellings.
    if (std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(*file);
  }
  auto query = std::make_unique<Continuation>();
  query->node = node;
  query->attributeTypes = attributeTypes;
  // An empty attribute list asks for no attributes here, only for the records; in searchRecords it
  // asks for all of them.
  query->all = std::find(attributeTypes.begin(), attributeTypes.end(), kDSAttributesAll) != attributeTypes.end();
  query->infoOnly = attributeInfoOnly;
  for (DirectoryStore* store : state->stores) {
    // Asked first, so that a store that cannot be read ends the query with its error instead of
    // looking like an empty one.
    if (const DirectoryStatus status = store->checkReadable(); status != kDirectoryNoError) return status;
    for (const auto& type : recordTypes) {
      if (allRecords) {
        std::vector<std::string> all;
        if (const DirectoryStatus status = store->listRecordFiles(type, &all); status != kDirectoryNoError) {
          return status;
        }
        for (auto& file : all) query->plan.push_back(PlanItem{store, type, std::move(file)});
      } else {
        for (const auto& file : files) query->plan.push_back(PlanItem{store, type, file});
      }
    }
  }
  return runQuery(node, buffer, recordCount, continuation, std::move(query));
}

// Finds records with an attribute value equal to `value`. The plan holds candidates only; runQuery
// compares each with the value before packing it, so a wider candidate list costs time but does
// not change the answer.
DirectoryStatus LocalDirectoryService::searchRecords(NodeReference node, DataBuffer* buffer,
                                                     const std::vector<std::string>& recordTypes,
                                                     const std::string& attributeType, const Data& value,
                                                     const std::vector<std::string>& attributeTypes,
                                                     bool attributeInfoOnly, std::uint32_t* recordCount,
                                                     ContinuationData* continuation) {
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!buffer || !recordCount || !continuation) return kDirectoryInvalidArgument;
  *recordCount = 0;
  if (*continuation != 0) return runQuery(node, buffer, recordCount, continuation, nullptr);
  if (!isValidRecordTypeList(recordTypes) || !isValidAttributeList(attributeTypes) ||
      !checkAttributeType(attributeType)) {
    return kDirectoryInvalidArgument;
  }
  auto query = std::make_unique<Continuation>();
  query->node = node;
  query->attributeTypes = attributeTypes;
  query->all = attributeTypes.empty() ||
               std::find(attributeTypes.begin(), attributeTypes.end(), kDSAttributesAll) != attributeTypes.end();
  query->infoOnly = attributeInfoOnly;
  query->filter = true;
  query->filterType = attributeType;
  query->filterValue = value;
  for (DirectoryStore* store : state->stores) {
    if (const DirectoryStatus status = store->checkReadable(); status != kDirectoryNoError) return status;
    for (const auto& type : recordTypes) {
      std::vector<std::string> files;
      DirectoryStatus status = kDirectoryNoError;
      // The cheapest source of candidates is taken: the index, then the file name, and only then
      // every record of the type.
      if (DirectoryStore::isIndexed(attributeType)) {
        status = store->lookupIndexed(type, attributeType, textOf(value), &files);
      } else if (attributeType == kDSNAttrRecordName) {
        // A record is filed under its name, so the candidate is a single file.
        if (const auto file = DirectoryStore::recordFileName(textOf(value))) files.push_back(*file);
      } else {
        status = store->listRecordFiles(type, &files);
      }
      if (status != kDirectoryNoError) return status;
      for (auto& file : files) query->plan.push_back(PlanItem{store, type, std::move(file)});
    }
  }
  return runQuery(node, buffer, recordCount, continuation, std::move(query));
}

// For a caller that stops early. A query read to its end has already dropped its continuation, so
// releasing it again gives kDirectoryInvalidReference.
DirectoryStatus LocalDirectoryService::releaseContinuation(NodeReference node, ContinuationData continuation) {
  const auto found = continuations_.find(continuation);
  if (found == continuations_.end() || found->second->node != node) return kDirectoryInvalidReference;
  continuations_.erase(found);
  return kDirectoryNoError;
}

// This and the two calls after it decode what a query left in the buffer. They need no open node
// and ignore the reference.
DirectoryStatus LocalDirectoryService::getRecordEntry(NodeReference, const DataBuffer& buffer,
                                                      std::uint32_t recordIndex, RecordEntry* entry) {
  return readRecordEntry(buffer, recordIndex, entry);
}

DirectoryStatus LocalDirectoryService::getAttributeEntry(NodeReference, const DataBuffer& buffer,
                                                         const RecordEntry& record, std::uint32_t attributeIndex,
                                                         AttributeEntry* entry) {
  return readAttributeEntry(buffer, record, attributeIndex, entry);
}

DirectoryStatus LocalDirectoryService::getAttributeValue(NodeReference, const DataBuffer& buffer,
                                                         const AttributeEntry& attribute, std::uint32_t valueIndex,
                                                         AttributeValueEntry* value) {
  return readAttributeValue(buffer, attribute, valueIndex, value);
}

// The first store that has the record wins, in search path order. The reference keeps the store,
// type and file name but not the content, so each later change works on the record as it is then.
// Opening asks for no rights; they are checked when something is changed.
DirectoryStatus LocalDirectoryService::openRecord(NodeReference node, const std::string& recordType,
                                                  const std::string& recordName, RecordReference* record) {
  if (record) *record = 0;
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!record || !isValidRecordTypeList({recordType})) return kDirectoryInvalidArgument;
  // The answer when the node has no store at all.
  DirectoryStatus status = kDirectoryRecordNotFound;
  for (DirectoryStore* store : state->stores) {
    std::string file;
    status = store->readRecord(recordType, recordName, nullptr, &file);
    if (status == kDirectoryInvalidArgument) {
      OSTREL_LOG_MESSAGE("invalid record name " +
                         Value(isValidUtf8(recordName) ? recordName : std::string("(not UTF-8)")).description());
      return status;
    }
    if (status == kDirectoryRecordNotFound) continue;
    if (status != kDirectoryNoError) return status;
    *record = nextHandle_++;
    records_.emplace(*record, RecordState{node, store, recordType, file});
    return kDirectoryNoError;
  }
  return status;
}

// New records go into the node's first store. The name is checked before the rights, so a name
// that cannot be used is reported as such to anyone.
DirectoryStatus LocalDirectoryService::createRecord(NodeReference node, const std::string& recordType,
                                                    const std::string& recordName) {
  NodeState* state = findNode(node);
  if (!state) return kDirectoryInvalidReference;
  if (!isValidRecordTypeList({recordType}) || !checkNewRecordName(recordName)) return kDirectoryInvalidArgument;
  if (state->stores.empty()) return kDirectoryRecordNotFound;
  if (const DirectoryStatus status = mayWrite(*state, nullptr, {}); status != kDirectoryNoError) return status;
  return state->stores.front()->createRecord(recordType, recordName);
}

DirectoryStatus LocalDirectoryService::closeRecord(RecordReference record) {
  return records_.erase(record) ? kDirectoryNoError : kDirectoryInvalidReference;
}

// Needs root or an administrator, as no attribute is named that an account could hold rights to.
// The reference ends only when the deletion succeeds; after a failure it can be used again.
DirectoryStatus LocalDirectoryService::deleteRecord(RecordReference record) {
  const auto found = records_.find(record);
  if (found == records_.end()) return kDirectoryInvalidReference;
  RecordState& target = found->second;
  NodeState* state = findNode(target.node);
  if (!state) return kDirectoryInvalidReference;
  if (const DirectoryStatus status = mayWrite(*state, nullptr, {}); status != kDirectoryNoError) return status;
  const DirectoryStatus status = target.store->deleteRecord(target.type, target.file);
  if (status == kDirectoryNoError) records_.erase(found);
  return status;
}

// The way in for the changes below: finds the record and its node, then lets the store load the
// record and runs `change` on it. The refusal returns before `change` is called, so a caller
// without rights does not alter the record.
DirectoryStatus LocalDirectoryService::modify(RecordReference record, std::string_view attributeType,
                                              const std::function<DirectoryStatus(StoredRecord&)>& change) {
  const auto found = records_.find(record);
  if (found == records_.end()) return kDirectoryInvalidReference;
  RecordState& target = found->second;
  NodeState* state = findNode(target.node);
  if (!state) return kDirectoryInvalidReference;
  return target.store->modifyRecord(target.type, &target.file, [&](StoredRecord& stored) {
    // Checked on the record as it is under the lock, so a marker removed meanwhile counts.
    if (const DirectoryStatus status = mayWrite(*state, &stored, attributeType); status != kDirectoryNoError) {
      return status;
    }
    return change(stored);
  });
}

// Replaces the first name and leaves further ones. modify gets no attribute type, so an account
// cannot rename itself by way of a marker.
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

// Without a first value the attribute is added empty; on one that already exists, a given value is
// appended to those it has.
DirectoryStatus LocalDirectoryService::addAttribute(RecordReference record, const std::string& attributeType,
                                                    const std::optional<Data>& firstValue) {
  if (!checkAttributeType(attributeType) || (firstValue && !checkValueSize(*firstValue))) {
    return kDirectoryInvalidArgument;
  }
  return modify(record, attributeType, [&](StoredRecord& stored) {
    StoredAttribute& attr = stored.attribute(attributeType);
    if (firstValue) stored.addValue(attr, *firstValue);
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

// Values are addressed by ID, not position, so adding or removing others does not shift the
// target. The new bytes keep the ID, and a missing attribute is told apart from a missing value.
DirectoryStatus LocalDirectoryService::setAttributeValue(RecordReference record, const std::string& attributeType,
                                                         AttributeValueID valueID, const Data& value) {
  if (!checkAttributeType(attributeType) || !checkValueSize(value)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    // find returns null for a missing attribute, where attribute, as used for adding, gives one to
    // fill; so a change aimed at nothing is reported.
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
    return stored.remove(attributeType) ? kDirectoryNoError : kDirectoryAttributeNotFound;
  });
}

// Removing the last value leaves the attribute in place, empty; removeAttribute takes the
// attribute itself away.
DirectoryStatus LocalDirectoryService::removeAttributeValue(RecordReference record, const std::string& attributeType,
                                                            AttributeValueID valueID) {
  if (!checkAttributeType(attributeType)) return kDirectoryInvalidArgument;
  return modify(record, attributeType, [&](StoredRecord& stored) {
    StoredAttribute* attr = stored.find(attributeType);
    if (!attr) return kDirectoryAttributeNotFound;
    const auto before = attr->values.size();
    std::erase_if(attr->values, [valueID](const StoredValue& v) { return v.id == valueID; });
    // An unchanged count means that no value had the ID.
    return attr->values.size() == before ? kDirectoryValueNotFound : kDirectoryNoError;
  });
}

}  // namespace ostrel::platform::native
