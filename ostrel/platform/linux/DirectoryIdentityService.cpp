// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/platform/linux/DirectoryIdentityService.h"

#include <algorithm>
#include <limits>
#include <memory>

#include "ostrel/core/Log.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/RecordDictionary.h"
#include "ostrel/platform/Services.h"

namespace ostrel::platform::native {
namespace {

// Finds users and groups by UUID through the directory service's session, node and buffer calls. A
// lookup opens one session, asks the search node which nodes to search, then queries the local
// node first and the others in turn, gathering matches in one vector. Both the search path query
// and the record queries run through collect, which handles buffer growth and continuations, while
// their callbacks decode each filled buffer by indexes that start at 1. Scoped handles close each
// node before its session.
constexpr std::uint32_t kBufferSize = 3072;

DirectoryService& directory() {
  return *services().directory;
}

// Splits a node name at its slashes and drops empty parts, so "/A//B/" gives "A" and "B", and an
// empty name gives no parts.
std::vector<std::string> components(const std::string& nodeName) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < nodeName.size()) {
    std::size_t end = nodeName.find('/', start);
    if (end == std::string::npos) end = nodeName.size();
    if (end > start) parts.push_back(nodeName.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Closes what it was given when it goes.
struct OpenSession {
  // 0 stands for not opened: the handle is declared before the open call that fills it, and a
  // reference still 0 is not closed.
  DirectoryReference reference = 0;
  ~OpenSession() {
    if (reference != 0) (void)directory().closeSession(reference);
  }
};
struct OpenNode {
  NodeReference reference = 0;
  ~OpenNode() {
    if (reference != 0) (void)directory().closeNode(reference);
  }
};

// Runs a query into a buffer that grows on buffer-too-small, over all continuations; calls `read`
// for each filled buffer. Returns the first failing status, or kDirectoryNoError.
template <class Query, class Read>
DirectoryStatus collect(DirectoryReference session, NodeReference node, Query query, Read read) {
  std::uint32_t size = kBufferSize;
  std::unique_ptr<DataBuffer> buffer = directory().allocateDataBuffer(session, size);
  ContinuationData continuation = 0;
  DirectoryStatus status = kDirectoryNoError;
  while (buffer) {
    std::uint32_t count = 0;
    status = query(buffer.get(), &count, &continuation);
    // Doubles the size (3072, 6144, 12288 and so on) and repeats the query with the same
    // continuation. Above half the 32-bit range doubling would wrap, so the status then falls
    // through and ends the loop as the result.
    if (status == kDirectoryBufferTooSmall && size <= std::numeric_limits<std::uint32_t>::max() / 2) {
      size *= 2;
      buffer = directory().allocateDataBuffer(session, size);
      continue;
    }
    // The buffer is reused for the next continuation, so `read` must copy out whatever it keeps. A
    // failure in it replaces the query's status and stops the loop.
    if (status == kDirectoryNoError) status = read(*buffer, count);
    if (status != kDirectoryNoError || continuation == 0) break;
  }
  // The loop also ends when an allocation gives no buffer; status may then still be no error or
  // buffer-too-small, so it is set here.
  if (!buffer) status = kDirectoryInvalidArgument;
  // Still set when the loop stopped before the last part, for example because `read` failed; a
  // query that ran to its end leaves 0 here.
  if (continuation != 0) (void)directory().releaseContinuation(node, continuation);
  return status;
}

// One record entry as a record dictionary that holds the first value of each attribute, as data.
DirectoryStatus firstValues(NodeReference node, const DataBuffer& buffer, const RecordEntry& record,
                            Dictionary* values) {
  for (std::uint32_t index = 1; index <= record.attributeCount; ++index) {
    AttributeEntry attribute;
    if (const auto status = directory().getAttributeEntry(node, buffer, record, index, &attribute); status != 0) {
      return status;
    }
    // An attribute without values is left out of the dictionary, so a later lookup sees it as
    // absent.
    if (attribute.valueCount == 0) continue;
    AttributeValueEntry value;
    if (const auto status = directory().getAttributeValue(node, buffer, attribute, 1, &value); status != 0) {
      return status;
    }
    Array entries;
    // The dictionary holds an array of value entries per attribute, here with a single entry; the
    // bytes are moved, not copied.
    entries.push_back(Value(makeValueEntry(Value(std::move(value.bytes)), value.valueID)));
    values->set(attribute.attributeType, Value(std::move(entries)));
  }
  return kDirectoryNoError;
}

// An absent attribute (null) becomes the empty string.
std::string text(const Data* bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The identities with `uuid` in one open node.
DirectoryStatus searchNode(DirectoryReference session, NodeReference node, const std::string& nodeName,
                           const std::string& uuid, std::vector<Identity>* found) {
  const Data value = dataFromText(uuid);
  // Users are asked for before groups, so within one node the users come first in `found`.
  for (const auto kind : {IdentityKind::user, IdentityKind::group}) {
    const std::vector<std::string> types{
        std::string(kind == IdentityKind::user ? kDSStdRecordTypeUsers : kDSStdRecordTypeGroups)};
    const std::vector<std::string> wanted{std::string(kDSNAttrRecordName), std::string(kDS1AttrGeneratedUID),
                                          std::string(kDSNativeAttrLinkedIdentity)};
    const DirectoryStatus status = collect(
        session, node,
        [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* continuation) {
          return directory().searchRecords(node, buffer, types, std::string(kDS1AttrGeneratedUID), value, wanted, false,
                                           count, continuation);
        },
        [&](const DataBuffer& buffer, std::uint32_t count) {
          for (std::uint32_t index = 1; index <= count; ++index) {
            RecordEntry record;
            Dictionary values;
            DirectoryStatus read = directory().getRecordEntry(node, buffer, index, &record);
            if (read == kDirectoryNoError) read = firstValues(node, buffer, record, &values);
            if (read != kDirectoryNoError) return read;
            Identity identity;
            identity.kind = kind;
            const Data* posixName = firstData(values, kDSNAttrRecordName);
            // Falls back to the name in the record entry when the record name attribute came back
            // without a value.
            identity.posixName = posixName ? text(posixName) : record.recordName;
            identity.uuid = text(firstData(values, kDS1AttrGeneratedUID));
            identity.nodeName = nodeName;
            if (const Data* linked = firstData(values, kDSNativeAttrLinkedIdentity)) identity.linkedIdentity = *linked;
            found->push_back(std::move(identity));
          }
          return kDirectoryNoError;
        });
    // Matches already appended stay in `found`; a failed user query also skips the group query of
    // this node.
    if (status != kDirectoryNoError) return status;
  }
  return kDirectoryNoError;
}

// The names of the nodes the search node searches, in order; empty when it cannot be asked.
std::vector<std::string> searchPath(DirectoryReference session) {
  OpenNode search;
  // Failing to open the search node is not fatal: with an empty path the caller still searches the
  // local node.
  if (directory().openNode(session, components(std::string(kDirectorySearchNodeName)), &search.reference) != 0) {
    return {};
  }
  std::vector<std::string> names;
  const std::vector<std::string> wanted{std::string(kDS1AttrSearchPath)};
  const DirectoryStatus status = collect(
      session, search.reference,
      [&](DataBuffer* buffer, std::uint32_t* count, ContinuationData* continuation) {
        return directory().getNodeInfo(search.reference, wanted, buffer, false, count, continuation);
      },
      [&](const DataBuffer& buffer, std::uint32_t) {
        RecordEntry record;
        DirectoryStatus read = directory().getRecordEntry(search.reference, buffer, 1, &record);
        for (std::uint32_t index = 1; read == kDirectoryNoError && index <= record.attributeCount; ++index) {
          AttributeEntry attribute;
          read = directory().getAttributeEntry(search.reference, buffer, record, index, &attribute);
          // After a failed read this continue leads to the loop condition, which ends the loop and
          // lets the status be returned.
          if (read != kDirectoryNoError || attribute.attributeType != kDS1AttrSearchPath) continue;
          for (std::uint32_t valueIndex = 1; read == kDirectoryNoError && valueIndex <= attribute.valueCount;
               ++valueIndex) {
            AttributeValueEntry value;
            read = directory().getAttributeValue(search.reference, buffer, attribute, valueIndex, &value);
            if (read == kDirectoryNoError) names.emplace_back(value.bytes.begin(), value.bytes.end());
          }
        }
        return read;
      });
  // A failure midway is just logged; the names read before it are still returned and searched.
  if (status != kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return names;
}

}  // namespace

std::optional<std::vector<Identity>> DirectoryIdentityService::findIdentitiesByUUID(const std::string& uuid) {
  OpenSession session;
  if (const DirectoryStatus status = directory().openSession(&session.reference); status != kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return std::nullopt;
  }
  // The local node is put first whatever the search path says, so it is searched even when that
  // path is empty.
  std::vector<std::string> nodes{std::string(kDirectoryDefaultLocalNodeName)};
  for (std::string& name : searchPath(session.reference)) {
    // Skips names already listed, keeping the order: a path of local, X, X gives local, X.
    // Searching a node twice would report its identities twice.
    if (std::find(nodes.begin(), nodes.end(), name) == nodes.end()) nodes.push_back(std::move(name));
  }
  std::vector<Identity> found;
  for (const std::string& name : nodes) {
    const bool required = name == kDirectoryDefaultLocalNodeName;
    // Declared inside the loop, so each node is closed before the next is opened.
    OpenNode node;
    DirectoryStatus status = directory().openNode(session.reference, components(name), &node.reference);
    if (status == kDirectoryNoError) status = searchNode(session.reference, node.reference, name, uuid, &found);
    if (status == kDirectoryNoError) continue;
    // A node of the search path that is not there (a network node) is no failure of the query.
    if (!required && status == kDirectoryNodeNotFound) continue;
    // Other failures are logged. For a node other than the local one the search goes on, and
    // matches it gave before failing are kept.
    OSTREL_LOG_STATUS(status);
    // No value means the lookup itself failed; an empty vector means that it ran and matched
    // nothing.
    if (required) return std::nullopt;
  }
  return found;
}

std::optional<std::string> DirectoryIdentityService::linkedIdentityName(const Data&) {
  return std::nullopt;
}

}  // namespace ostrel::platform::native
