// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The directory service: sessions, nodes, record queries into result buffers with continuations,
// record and attribute writes, and node authentication by method name. Library code reaches it
// only through services().directory.
//
// Handles (sessions, nodes, records, continuations) are unsigned 32-bit numbers; 0 is never a
// valid handle and means "closed" or "none". Every operation returns a DirectoryStatus; 0 is
// success. No operation throws.
//
// Values are byte strings: UTF-8 text or raw bytes. The service stores whichever it is given and
// reads back the same bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/DirectoryConstants.h"

namespace ostrel::platform {

using DirectoryStatus = std::int32_t;
using DirectoryReference = std::uint32_t;  // a session
using NodeReference = std::uint32_t;       // an open node
using RecordReference = std::uint32_t;     // an open record
using ContinuationData = std::uint32_t;    // where a listing resumes; 0 is none
using AttributeValueID = std::uint32_t;    // names one value within its attribute

// Status values. Every value is fixed and may be shown to users and logged.
inline constexpr DirectoryStatus kDirectoryNoError = 0;
// The result buffer cannot hold even one record (or the node information); retry with a larger
// buffer and the same continuation.
inline constexpr DirectoryStatus kDirectoryBufferTooSmall = -6501;
// No record with that type and name (or no node with that name for record operations).
inline constexpr DirectoryStatus kDirectoryRecordNotFound = -6502;
// The session, the node's authentication or the process's privileges do not allow the change
// (or the file system refused it).
inline constexpr DirectoryStatus kDirectoryPermissionDenied = -6503;
// The credentials did not check: unknown user, wrong password, unknown authorization handle.
inline constexpr DirectoryStatus kDirectoryAuthenticationFailed = -6504;
// A malformed record name, record type, attribute type, value, authentication data or buffer
// size.
inline constexpr DirectoryStatus kDirectoryInvalidArgument = -6505;
// createRecord or setRecordName with a name that is already taken (without regard to case).
inline constexpr DirectoryStatus kDirectoryRecordAlreadyExists = -6506;
// The service cannot be reached (remote sessions, for now always).
inline constexpr DirectoryStatus kDirectoryServiceUnavailable = -6507;
// A session, node, record or continuation handle that is unknown or already closed.
inline constexpr DirectoryStatus kDirectoryInvalidReference = -6508;
// openNode with a name no node has.
inline constexpr DirectoryStatus kDirectoryNodeNotFound = -6509;
// The record has no attribute of that type.
inline constexpr DirectoryStatus kDirectoryAttributeNotFound = -6510;
// The attribute has no value with that value ID.
inline constexpr DirectoryStatus kDirectoryValueNotFound = -6511;
// An authentication method the node does not offer.
inline constexpr DirectoryStatus kDirectoryAuthMethodNotSupported = -6512;
// The store (its folders or a record file) cannot be read: this is never reported as "no
// records".
inline constexpr DirectoryStatus kDirectoryStoreUnreadable = -6513;
// A write to the store failed (file system error); the store keeps its previous state.
inline constexpr DirectoryStatus kDirectoryStoreWriteFailed = -6514;
// A result buffer that the reader cannot make sense of (not filled by this service, damaged).
inline constexpr DirectoryStatus kDirectoryInvalidBuffer = -6515;
// A record, attribute or value index outside 1...count.
inline constexpr DirectoryStatus kDirectoryIndexOutOfRange = -6516;

// A status as a person reads it: its meaning and its number, such as "the store could not be read
// (-6513)". A number the table does not know is "an unknown directory status (N)". Never empty.
[[nodiscard]] OSTREL_EXPORT std::string describeDirectoryStatus(DirectoryStatus status);

// Node kinds for findNodeNames.
enum class DirectoryNodeKind : std::uint8_t {
  DefaultLocalNode,  // "/Local/Default"
  SearchNode,        // "/Search"
  LocalHostedNodes,  // every node hosted on this machine
};

// Largest buffer allocateDataBuffer hands out.
inline constexpr std::uint32_t kDataBufferMaxSize = 64u << 20;

// A caller-sized byte buffer: authentication data in, results and responses out. size() is the
// capacity fixed at creation, length() the part in use. The bytes are zeroed when the buffer is
// cleared or destroyed, since authentication data holds passwords.
class OSTREL_EXPORT DataBuffer {
 public:
  // A zero-filled buffer of `size` bytes with length 0.
  explicit DataBuffer(std::uint32_t size);
  ~DataBuffer();
  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  [[nodiscard]] std::uint32_t size() const noexcept { return static_cast<std::uint32_t>(bytes_.size()); }
  [[nodiscard]] std::uint32_t length() const noexcept { return length_; }
  // Sets the length in use; returns false (and changes nothing) when it exceeds size().
  bool setLength(std::uint32_t length) noexcept;
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  // The bytes in use.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), length_}; }
  // Appends raw bytes; returns false (and changes nothing) when they do not fit.
  bool append(std::span<const std::uint8_t> bytes) noexcept;
  // Appends one authentication data item: a 32-bit length in host byte order, then the bytes.
  // Returns false (and changes nothing) when it does not fit.
  bool appendItem(std::span<const std::uint8_t> bytes) noexcept;
  bool appendItem(std::string_view text) noexcept;
  // Zeroes the bytes and sets the length to 0.
  void clear() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint32_t length_ = 0;
};

// Splits authentication data into its items (32-bit host-order length + bytes each). Returns
// nullopt when an item's length runs past the end.
[[nodiscard]] OSTREL_EXPORT std::optional<std::vector<std::span<const std::uint8_t>>> splitAuthenticationItems(
    std::span<const std::uint8_t> data);

// One record of a result buffer, from getRecordEntry. `position` is the reader's own bookmark.
struct RecordEntry {
  std::string recordName;
  std::string recordType;
  std::uint32_t attributeCount = 0;
  std::uint32_t position = 0;
};

// One attribute of a record entry, from getAttributeEntry.
struct AttributeEntry {
  std::string attributeType;
  std::uint32_t valueCount = 0;
  std::uint32_t position = 0;
};

// One value of an attribute entry, from getAttributeValue. The length is bytes.size().
struct AttributeValueEntry {
  Data bytes;
  AttributeValueID valueID = 0;
};

// The directory service interface. Implementations are thread-compatible: one thread at a time.
class OSTREL_EXPORT DirectoryService {
 public:
  virtual ~DirectoryService() = default;

  // Sessions.
  // Opens a session with the service on this machine.
  [[nodiscard]] virtual DirectoryStatus openSession(DirectoryReference* session) = 0;
  // Opens a session with the service of another machine, authenticating with `method` and
  // `authentication` (user name and password as two data items); the service may write into
  // `response` (may be null). Fails with kDirectoryServiceUnavailable while no network directory
  // engine exists.
  [[nodiscard]] virtual DirectoryStatus openRemoteSession(const std::string& address, std::int32_t port,
                                                          std::string_view method, const DataBuffer& authentication,
                                                          DataBuffer* response, DirectoryReference* session) = 0;
  // Closes a session and every node, record and continuation opened through it.
  [[nodiscard]] virtual DirectoryStatus closeSession(DirectoryReference session) = 0;
  // A buffer of `size` bytes for the calls below, or nullptr when size is 0, above
  // kDataBufferMaxSize, or memory cannot be had. The session may be 0.
  [[nodiscard]] virtual std::unique_ptr<DataBuffer> allocateDataBuffer(DirectoryReference session,
                                                                       std::uint32_t size) = 0;

  // Node names.
  // Puts the names of the nodes of a kind into `buffer` and their number into `*count`; the
  // continuation is always set to 0. kDirectoryBufferTooSmall when they do not fit.
  [[nodiscard]] virtual DirectoryStatus findNodeNames(DirectoryReference session, DataBuffer* buffer,
                                                      DirectoryNodeKind kind, std::uint32_t* count,
                                                      ContinuationData* continuation) = 0;
  // The path components of node `index` (1...count) of a findNodeNames buffer:
  // {"Local", "Default"} for "/Local/Default".
  [[nodiscard]] virtual DirectoryStatus getNodeName(DirectoryReference session, const DataBuffer& buffer,
                                                    std::uint32_t index, std::vector<std::string>* components) = 0;

  // Nodes.
  // Opens a node by its path components. kDirectoryNodeNotFound for an unknown name,
  // kDirectoryStoreUnreadable when the node's store cannot be read.
  [[nodiscard]] virtual DirectoryStatus openNode(DirectoryReference session,
                                                 const std::vector<std::string>& pathComponents,
                                                 NodeReference* node) = 0;
  // Closes a node, its records and continuations; its authentication ends with it.
  [[nodiscard]] virtual DirectoryStatus closeNode(NodeReference node) = 0;
  // Puts node information into `buffer` as one record entry (type kDSNodeInfoRecordType, named
  // after the node) holding the requested attribute types the node knows (kDSNAttrNodePath: the
  // path components, one value each; kDS1AttrSearchPath: the node names searched, in order).
  // `*attributeCount` gets the number of attributes. The continuation is always set to 0.
  [[nodiscard]] virtual DirectoryStatus getNodeInfo(NodeReference node, const std::vector<std::string>& attributeTypes,
                                                    DataBuffer* buffer, bool attributeInfoOnly,
                                                    std::uint32_t* attributeCount, ContinuationData* continuation) = 0;
  // Authenticates on a node with the named method and its data items (see the method constants;
  // authorization-based authentication takes the 32-byte external form as the whole data, with no
  // length item). With `checkOnly` the credentials are checked and the node's session is left as
  // it was; otherwise a success authenticates the node's session until it is closed. `response`
  // (may be null) receives method results: for the secure-hash read, a 32-bit host-order length
  // followed by the hash. kDirectoryAuthenticationFailed for credentials that do not check,
  // kDirectoryPermissionDenied for a change the caller may not make, kDirectoryBufferTooSmall when
  // the response does not fit.
  [[nodiscard]] virtual DirectoryStatus authenticate(NodeReference node, std::string_view method, bool checkOnly,
                                                     const DataBuffer& authentication, DataBuffer* response,
                                                     ContinuationData* continuation) = 0;

  // Queries. Both fill `buffer` with as many whole records as fit, set `*recordCount`, and set
  // `*continuation` to a handle for the next call when records remain (0 when the listing is
  // complete). Pass the continuation back unchanged to resume; a continuation that is not taken
  // to its end can be released. kDirectoryBufferTooSmall when not even the next record fits (the
  // continuation is left as it was, so the caller retries with a larger buffer). When
  // `attributeInfoOnly` is set, attribute entries carry their type and value count but no values.
  // Lists records by name (exact match without regard to case; kDSRecordsAll for every record) of
  // the given types, with the given attribute types (kDSAttributesAll for every attribute).
  [[nodiscard]] virtual DirectoryStatus getRecordList(NodeReference node, DataBuffer* buffer,
                                                      const std::vector<std::string>& recordNames,
                                                      const std::vector<std::string>& recordTypes,
                                                      const std::vector<std::string>& attributeTypes,
                                                      bool attributeInfoOnly, std::uint32_t* recordCount,
                                                      ContinuationData* continuation) = 0;
  // Finds the records of the given types that have a value of `attributeType` equal to `value`,
  // byte for byte, and returns them with `attributeTypes` (empty: every attribute, the node
  // location and the record name included).
  [[nodiscard]] virtual DirectoryStatus searchRecords(NodeReference node, DataBuffer* buffer,
                                                      const std::vector<std::string>& recordTypes,
                                                      const std::string& attributeType, const Data& value,
                                                      const std::vector<std::string>& attributeTypes,
                                                      bool attributeInfoOnly, std::uint32_t* recordCount,
                                                      ContinuationData* continuation) = 0;
  // Releases a continuation handed back by a query on `node`.
  [[nodiscard]] virtual DirectoryStatus releaseContinuation(NodeReference node, ContinuationData continuation) = 0;

  // Reading a result buffer. Indexes start at 1. kDirectoryIndexOutOfRange outside 1...count,
  // kDirectoryInvalidBuffer for a buffer this service did not fill.
  [[nodiscard]] virtual DirectoryStatus getRecordEntry(NodeReference node, const DataBuffer& buffer,
                                                       std::uint32_t recordIndex, RecordEntry* entry) = 0;
  [[nodiscard]] virtual DirectoryStatus getAttributeEntry(NodeReference node, const DataBuffer& buffer,
                                                          const RecordEntry& record, std::uint32_t attributeIndex,
                                                          AttributeEntry* entry) = 0;
  [[nodiscard]] virtual DirectoryStatus getAttributeValue(NodeReference node, const DataBuffer& buffer,
                                                          const AttributeEntry& attribute, std::uint32_t valueIndex,
                                                          AttributeValueEntry* value) = 0;

  // Records.
  // Opens a record by type and name (without regard to case).
  [[nodiscard]] virtual DirectoryStatus openRecord(NodeReference node, const std::string& recordType,
                                                   const std::string& recordName, RecordReference* record) = 0;
  // Creates a record with only its record name; it is not opened. kDirectoryRecordAlreadyExists
  // when a record of the type has the name in any letter case; kDirectoryInvalidArgument (and a
  // log line) for a name that cannot be a record's, a pattern name (isRecordNamePattern) in any
  // letter case among them.
  [[nodiscard]] virtual DirectoryStatus createRecord(NodeReference node, const std::string& recordType,
                                                     const std::string& recordName) = 0;
  [[nodiscard]] virtual DirectoryStatus closeRecord(RecordReference record) = 0;
  // Deletes an open record; on success the handle is closed.
  [[nodiscard]] virtual DirectoryStatus deleteRecord(RecordReference record) = 0;
  // Renames an open record (its first record name). Refuses the names createRecord refuses, with
  // the same status.
  [[nodiscard]] virtual DirectoryStatus setRecordName(RecordReference record, const std::string& newName) = 0;
  // Adds an attribute, with a first value when one is given. Adding an attribute the record has
  // already appends the value (or does nothing without one).
  [[nodiscard]] virtual DirectoryStatus addAttribute(RecordReference record, const std::string& attributeType,
                                                     const std::optional<Data>& firstValue) = 0;
  // Appends a value to an attribute, adding the attribute when missing.
  [[nodiscard]] virtual DirectoryStatus addAttributeValue(RecordReference record, const std::string& attributeType,
                                                          const Data& value) = 0;
  // Replaces the value that has `valueID`; the value keeps its ID.
  [[nodiscard]] virtual DirectoryStatus setAttributeValue(RecordReference record, const std::string& attributeType,
                                                          AttributeValueID valueID, const Data& value) = 0;
  // Removes an attribute with all its values.
  [[nodiscard]] virtual DirectoryStatus removeAttribute(RecordReference record, const std::string& attributeType) = 0;
  // Removes the value that has `valueID`.
  [[nodiscard]] virtual DirectoryStatus removeAttributeValue(RecordReference record, const std::string& attributeType,
                                                             AttributeValueID valueID) = 0;

  // One attribute and its values, for addAttributes.
  struct AttributeValues {
    std::string type;
    std::vector<Data> values;
  };
  // Adds the attributes, each with its values (none adds it without values), to an open record as
  // one change: all of them, or, with the status of the first that cannot be added, none. The
  // local directory writes the record once; this default adds them one by one with addAttribute
  // and addAttributeValue and stops at the first failure (what was added before it stays).
  [[nodiscard]] virtual DirectoryStatus addAttributes(RecordReference record,
                                                      const std::vector<AttributeValues>& attributes);
};

// Forwards every call to another implementation; a fault-injecting or counting wrapper in a test
// overrides only what it needs.
class OSTREL_EXPORT DirectoryServiceWrapper : public DirectoryService {
 public:
  explicit DirectoryServiceWrapper(DirectoryService& target) : target_(target) {}

  DirectoryStatus openSession(DirectoryReference* session) override { return target_.openSession(session); }
  DirectoryStatus openRemoteSession(const std::string& address, std::int32_t port, std::string_view method,
                                    const DataBuffer& authentication, DataBuffer* response,
                                    DirectoryReference* session) override {
    return target_.openRemoteSession(address, port, method, authentication, response, session);
  }
  DirectoryStatus closeSession(DirectoryReference session) override { return target_.closeSession(session); }
  std::unique_ptr<DataBuffer> allocateDataBuffer(DirectoryReference session, std::uint32_t size) override {
    return target_.allocateDataBuffer(session, size);
  }
  DirectoryStatus findNodeNames(DirectoryReference session, DataBuffer* buffer, DirectoryNodeKind kind,
                                std::uint32_t* count, ContinuationData* continuation) override {
    return target_.findNodeNames(session, buffer, kind, count, continuation);
  }
  DirectoryStatus getNodeName(DirectoryReference session, const DataBuffer& buffer, std::uint32_t index,
                              std::vector<std::string>* components) override {
    return target_.getNodeName(session, buffer, index, components);
  }
  DirectoryStatus openNode(DirectoryReference session, const std::vector<std::string>& pathComponents,
                           NodeReference* node) override {
    return target_.openNode(session, pathComponents, node);
  }
  DirectoryStatus closeNode(NodeReference node) override { return target_.closeNode(node); }
  DirectoryStatus getNodeInfo(NodeReference node, const std::vector<std::string>& attributeTypes, DataBuffer* buffer,
                              bool attributeInfoOnly, std::uint32_t* attributeCount,
                              ContinuationData* continuation) override {
    return target_.getNodeInfo(node, attributeTypes, buffer, attributeInfoOnly, attributeCount, continuation);
  }
  DirectoryStatus authenticate(NodeReference node, std::string_view method, bool checkOnly,
                               const DataBuffer& authentication, DataBuffer* response,
                               ContinuationData* continuation) override {
    return target_.authenticate(node, method, checkOnly, authentication, response, continuation);
  }
  DirectoryStatus getRecordList(NodeReference node, DataBuffer* buffer, const std::vector<std::string>& recordNames,
                                const std::vector<std::string>& recordTypes,
                                const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                std::uint32_t* recordCount, ContinuationData* continuation) override {
    return target_.getRecordList(node, buffer, recordNames, recordTypes, attributeTypes, attributeInfoOnly, recordCount,
                                 continuation);
  }
  DirectoryStatus searchRecords(NodeReference node, DataBuffer* buffer, const std::vector<std::string>& recordTypes,
                                const std::string& attributeType, const Data& value,
                                const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                std::uint32_t* recordCount, ContinuationData* continuation) override {
    return target_.searchRecords(node, buffer, recordTypes, attributeType, value, attributeTypes, attributeInfoOnly,
                                 recordCount, continuation);
  }
  DirectoryStatus releaseContinuation(NodeReference node, ContinuationData continuation) override {
    return target_.releaseContinuation(node, continuation);
  }
  DirectoryStatus getRecordEntry(NodeReference node, const DataBuffer& buffer, std::uint32_t recordIndex,
                                 RecordEntry* entry) override {
    return target_.getRecordEntry(node, buffer, recordIndex, entry);
  }
  DirectoryStatus getAttributeEntry(NodeReference node, const DataBuffer& buffer, const RecordEntry& record,
                                    std::uint32_t attributeIndex, AttributeEntry* entry) override {
    return target_.getAttributeEntry(node, buffer, record, attributeIndex, entry);
  }
  DirectoryStatus getAttributeValue(NodeReference node, const DataBuffer& buffer, const AttributeEntry& attribute,
                                    std::uint32_t valueIndex, AttributeValueEntry* value) override {
    return target_.getAttributeValue(node, buffer, attribute, valueIndex, value);
  }
  DirectoryStatus openRecord(NodeReference node, const std::string& recordType, const std::string& recordName,
                             RecordReference* record) override {
    return target_.openRecord(node, recordType, recordName, record);
  }
  DirectoryStatus createRecord(NodeReference node, const std::string& recordType,
                               const std::string& recordName) override {
    return target_.createRecord(node, recordType, recordName);
  }
  DirectoryStatus closeRecord(RecordReference record) override { return target_.closeRecord(record); }
  DirectoryStatus deleteRecord(RecordReference record) override { return target_.deleteRecord(record); }
  DirectoryStatus setRecordName(RecordReference record, const std::string& newName) override {
    return target_.setRecordName(record, newName);
  }
  DirectoryStatus addAttribute(RecordReference record, const std::string& attributeType,
                               const std::optional<Data>& firstValue) override {
    return target_.addAttribute(record, attributeType, firstValue);
  }
  DirectoryStatus addAttributeValue(RecordReference record, const std::string& attributeType,
                                    const Data& value) override {
    return target_.addAttributeValue(record, attributeType, value);
  }
  DirectoryStatus setAttributeValue(RecordReference record, const std::string& attributeType, AttributeValueID valueID,
                                    const Data& value) override {
    return target_.setAttributeValue(record, attributeType, valueID, value);
  }
  DirectoryStatus removeAttribute(RecordReference record, const std::string& attributeType) override {
    return target_.removeAttribute(record, attributeType);
  }
  DirectoryStatus removeAttributeValue(RecordReference record, const std::string& attributeType,
                                       AttributeValueID valueID) override {
    return target_.removeAttributeValue(record, attributeType, valueID);
  }
  DirectoryStatus addAttributes(RecordReference record, const std::vector<AttributeValues>& attributes) override {
    return target_.addAttributes(record, attributes);
  }

 private:
  DirectoryService& target_;
};

// The bytes of a text value (UTF-8, no terminator).
[[nodiscard]] inline Data dataFromText(std::string_view text) {
  return Data(text.begin(), text.end());
}

// Whether two record names name the same record of the local node, which compares record names
// without regard to letter case. False when either cannot be a record name (empty, a NUL,
// invalid UTF-8, too long).
[[nodiscard]] OSTREL_EXPORT bool isSameRecordName(std::string_view a, std::string_view b);

}  // namespace ostrel::platform

// Interface complete.
