// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The in-process client of the local directory store: sessions, the default local node
// "/Local/Default" (the store at systemPath("/var/db/dslocal/nodes/Default")) and the search node
// "/Search" over the search path of systemPath("/Library/Preferences/DirectoryService/SearchNodeConfig.plist")
// ({"SearchPath": [node names]}; the local node alone when the file is missing).
//
// Writes are allowed to a root process, to a node authenticated as a member of "admin" (or with
// an authorization), and to a node authenticated as a record's own user for the attributes whose
// self-change marker holds that user's name. Everything else gets kDirectoryPermissionDenied.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/linux/directory/DirectoryBuffer.h"
#include "ostrel/platform/linux/directory/DirectoryStore.h"

namespace ostrel::platform::native {

// Defined in three units: LocalDirectoryService.cpp (sessions, nodes, records and write checks),
// LocalDirectoryServiceQueries.cpp (listings and searches into result buffers, continuations) and
// LocalDirectoryServiceAuthentication.cpp (node authentication, a table of methods).
class LocalDirectoryService final : public DirectoryService {
 public:
  LocalDirectoryService();
  ~LocalDirectoryService() override;

  DirectoryStatus openSession(DirectoryReference* session) override;
  DirectoryStatus openRemoteSession(const std::string& address, std::int32_t port, std::string_view method,
                                    const DataBuffer& authentication, DataBuffer* response,
                                    DirectoryReference* session) override;
  DirectoryStatus closeSession(DirectoryReference session) override;
  std::unique_ptr<DataBuffer> allocateDataBuffer(DirectoryReference session, std::uint32_t size) override;
  DirectoryStatus findNodeNames(DirectoryReference session, DataBuffer* buffer, DirectoryNodeKind kind,
                                std::uint32_t* count, ContinuationData* continuation) override;
  DirectoryStatus getNodeName(DirectoryReference session, const DataBuffer& buffer, std::uint32_t index,
                              std::vector<std::string>* components) override;
  DirectoryStatus openNode(DirectoryReference session, const std::vector<std::string>& pathComponents,
                           NodeReference* node) override;
  DirectoryStatus closeNode(NodeReference node) override;
  DirectoryStatus getNodeInfo(NodeReference node, const std::vector<std::string>& attributeTypes, DataBuffer* buffer,
                              bool attributeInfoOnly, std::uint32_t* attributeCount,
                              ContinuationData* continuation) override;
  DirectoryStatus authenticate(NodeReference node, std::string_view method, bool checkOnly,
                               const DataBuffer& authentication, DataBuffer* response,
                               ContinuationData* continuation) override;
  DirectoryStatus getRecordList(NodeReference node, DataBuffer* buffer, const std::vector<std::string>& recordNames,
                                const std::vector<std::string>& recordTypes,
                                const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                std::uint32_t* recordCount, ContinuationData* continuation) override;
  DirectoryStatus searchRecords(NodeReference node, DataBuffer* buffer, const std::vector<std::string>& recordTypes,
                                const std::string& attributeType, const Data& value,
                                const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                std::uint32_t* recordCount, ContinuationData* continuation) override;
  DirectoryStatus releaseContinuation(NodeReference node, ContinuationData continuation) override;
  DirectoryStatus getRecordEntry(NodeReference node, const DataBuffer& buffer, std::uint32_t recordIndex,
                                 RecordEntry* entry) override;
  DirectoryStatus getAttributeEntry(NodeReference node, const DataBuffer& buffer, const RecordEntry& record,
                                    std::uint32_t attributeIndex, AttributeEntry* entry) override;
  DirectoryStatus getAttributeValue(NodeReference node, const DataBuffer& buffer, const AttributeEntry& attribute,
                                    std::uint32_t valueIndex, AttributeValueEntry* value) override;
  DirectoryStatus openRecord(NodeReference node, const std::string& recordType, const std::string& recordName,
                             RecordReference* record) override;
  DirectoryStatus createRecord(NodeReference node, const std::string& recordType,
                               const std::string& recordName) override;
  DirectoryStatus closeRecord(RecordReference record) override;
  DirectoryStatus deleteRecord(RecordReference record) override;
  DirectoryStatus setRecordName(RecordReference record, const std::string& newName) override;
  DirectoryStatus addAttribute(RecordReference record, const std::string& attributeType,
                               const std::optional<Data>& firstValue) override;
  DirectoryStatus addAttributeValue(RecordReference record, const std::string& attributeType,
                                    const Data& value) override;
  DirectoryStatus setAttributeValue(RecordReference record, const std::string& attributeType, AttributeValueID valueID,
                                    const Data& value) override;
  DirectoryStatus removeAttribute(RecordReference record, const std::string& attributeType) override;
  DirectoryStatus removeAttributeValue(RecordReference record, const std::string& attributeType,
                                       AttributeValueID valueID) override;
  // One write of the record for all of them (and, for an account, one write of its lines).
  DirectoryStatus addAttributes(RecordReference record, const std::vector<AttributeValues>& attributes) override;

  // The store of the default local node under the current system root, made on first use and
  // kept for the life of the service.
  [[nodiscard]] DirectoryStore& localStore();

 private:
  struct NodeAuth {
    std::string userName;
    bool viaAuthorization = false;
  };
  struct NodeState {
    DirectoryReference session = 0;
    std::string name;
    std::vector<DirectoryStore*> stores;  // the local node's store, or the search path's
    std::vector<std::string> searchPath;  // the search node's configured path
    bool search = false;
    std::optional<NodeAuth> auth;
  };
  struct RecordState {
    NodeReference node = 0;
    DirectoryStore* store = nullptr;
    std::string type;
    std::string file;
  };
  struct PlanItem {
    DirectoryStore* store;
    std::string type;
    std::string file;
  };
  struct Continuation {
    NodeReference node = 0;
    std::uint64_t query = 0;  // names the listing for the stores' read scopes
    std::vector<PlanItem> plan;
    std::size_t next = 0;
    std::vector<std::uint8_t> pending;  // the encoded record that did not fit last time
    std::vector<std::string> attributeTypes;
    bool all = false;
    bool infoOnly = false;
    bool filter = false;
    std::string filterType;
    Data filterValue;
  };

  NodeState* findNode(NodeReference node);
  DirectoryStatus runQuery(NodeReference node, DataBuffer* buffer, std::uint32_t* count, ContinuationData* continuation,
                           std::unique_ptr<Continuation> fresh);
  void encode(const Continuation& query, const DirectoryStore& store, const RecordFileReader& record,
              std::vector<std::uint8_t>& out);
  bool sessionIsAdmin(const NodeState& node) const;
  DirectoryStatus mayWrite(const NodeState& node, const StoredRecord* record, std::string_view attributeType) const;
  DirectoryStatus modify(RecordReference record, std::string_view attributeType,
                         const std::function<DirectoryStatus(StoredRecord&)>& change);
  // kDSStdAuthWithAuthorizationRef: `authentication` is an authorization's external form.
  DirectoryStatus authenticateWithAuthorization(NodeState& node, bool checkOnly, const DataBuffer& authentication);

  std::uint32_t nextHandle_ = 1;
  std::uint64_t nextQuery_ = 1;
  std::map<DirectoryReference, bool> sessions_;
  std::map<NodeReference, NodeState> nodes_;
  std::map<RecordReference, RecordState> records_;
  std::map<ContinuationData, std::unique_ptr<Continuation>> continuations_;
  std::map<std::string, std::unique_ptr<DirectoryStore>> stores_;
  // The records of every query are read and encoded with these, so their buffers are allocated once.
  RecordFileReader reader_;
  std::vector<BlockAttribute> blockAttributes_;
};

// Whether `userName` is a member of `groupName` in the store: by name in GroupMembership, by
// GeneratedUID in GroupMembers, or through the groups named (by GeneratedUID) in NestedGroups, to
// any depth.
[[nodiscard]] bool isGroupMember(DirectoryStore& store, std::string_view userName, std::string_view groupName);

// The self-change marker attribute that lets a user change `attributeType` of their own record,
// or an empty view when users may not change it themselves.
[[nodiscard]] std::string_view selfChangeMarker(std::string_view attributeType) noexcept;

}  // namespace ostrel::platform::native
