// SPDX-License-Identifier: LGPL-2.1-or-later
// LocalDirectoryService: listings and searches, packed into result buffers and resumed through
// continuations.

#include <algorithm>
#include <memory>

#include "ostrel/core/Log.h"
#include "ostrel/platform/linux/directory/DirectoryBuffer.h"
#include "ostrel/platform/linux/directory/LocalDirectoryService.h"
#include "ostrel/platform/linux/directory/LocalDirectoryServiceChecks.h"
#include "ostrel/platform/linux/directory/ReturnIfError.h"

namespace ostrel::platform::native {

// Answers record listings and searches page by page. getRecordList and searchRecords turn their
// arguments into a plan of store, type and file, and runQuery walks it: it reads a record, filters
// it, has encode make a block of it and appends that to the caller's buffer. When the buffer
// fills, the Continuation with its place in the plan is kept in continuations_ under a new handle,
// and a call with that handle goes on from there. The reader and the attribute list are reused
// from record to record, so a record must be encoded before the next is read.
void LocalDirectoryService::encode(const Continuation& query, const DirectoryStore& store,
                                   const RecordFileReader& record, std::vector<std::uint8_t>& out) {
  std::vector<BlockAttribute>& attributes = blockAttributes_;
  attributes.clear();
  // An empty type list without `all` wants nothing, and the block then carries just the record's
  // name and type.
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
  // The node location comes from the store, not from the record's own attributes, so it is added
  // here and follows them.
  if (wants(kDSNAttrMetaNodeLocation)) {
    attributes.push_back(BlockAttribute{kDSNAttrMetaNodeLocation, nullptr, 1, store.nodeName()});
  }
  encodeRecordBlock(record.name(), record.recordType(), attributes, query.infoOnly, out);
}

// Fills the buffer with the next page of a query. `fresh` is a new query that has no handle yet;
// when it is null, *continuation names a kept one, which must belong to `node`. On success
// *continuation is 0 once the plan is finished, otherwise the handle to go on with.
DirectoryStatus LocalDirectoryService::runQuery(NodeReference node, DataBuffer* buffer, std::uint32_t* count,
                                                ContinuationData* continuation, std::unique_ptr<Continuation> fresh) {
  Continuation* query = fresh.get();
  if (!query) {
    const auto found = continuations_.find(*continuation);
    if (found == continuations_.end() || found->second->node != node) return kDirectoryInvalidReference;
    query = found->second.get();
  }
  *count = 0;
  // Refusing here happens before the query moves, so a kept continuation can be used again with a
  // larger buffer.
  if (!beginRecordBuffer(*buffer, query->infoOnly)) return kDirectoryBufferTooSmall;
  std::uint32_t packed = 0;
  // One answer's records come from one look at the account files of each store; a lookup of a few
  // records reads them one by one.
  constexpr std::size_t kListing = 16;
  std::vector<std::unique_ptr<DirectoryStore::ReadScope>> scopes;
  // The number is given on the first page and stays in the Continuation, so the read scopes of
  // later pages carry the same token.
  if (query->query == 0) query->query = nextQuery_++;
  // The size of the whole plan decides, not what is left of it: 16 items are read one by one, 17
  // open a scope. Each store gets one scope at most, and the scopes last until this call returns.
  const auto within = [&scopes, listing = query->plan.size() > kListing, token = query->query](DirectoryStore& store) {
    if (!listing) return;
    if (std::none_of(scopes.begin(), scopes.end(), [&](const auto& scope) { return scope->store() == &store; })) {
      scopes.push_back(std::make_unique<DirectoryStore::ReadScope>(store, token));
    }
  };
  // The reader's views are encoded straight away, and its buffers serve record after record.
  RecordFileReader& record = reader_;
  while (query->next < query->plan.size()) {
    // A block left in `pending` did not fit the previous buffer. It is packed as it was encoded
    // then, without reading the record again.
    if (query->pending.empty()) {
      const PlanItem& item = query->plan[query->next];
      within(*item.store);
      bool corrupt = false;
      // A search composes every attribute (it filters on one); a listing only those it returns.
      const bool everything = query->all || query->filter;
      const DirectoryStatus status = item.store->readRecordFile(item.type, item.file, record, &corrupt,
                                                                everything ? nullptr : &query->attributeTypes);
      if (status == kDirectoryRecordNotFound || corrupt) {
        // Gone since the listing began, or corrupt (already reported): not part of the answer.
        ++query->next;
        continue;
      }
      // Any other failure ends the whole query: records already packed are dropped with the
      // buffer, and the count is still 0.
      if (status != kDirectoryNoError) {
        buffer->clear();
        // The comma keeps both steps under the `if`. The erase destroys the Continuation that
        // `query` and `item` refer to, so only the copied status may be used afterwards.
        if (!fresh) continuations_.erase(*continuation), *continuation = 0;
        return status;
      }
      if (query->filter) {
        // The plan holds mere candidates, so the value is checked on the record itself. One value
        // with exactly the same bytes is enough; a record without the attribute does not match.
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
      if (packed == 0) {
        // The continuation stays as it was (a fresh query keeps none), so a retry with a larger
        // buffer resumes at this record.
        if (fresh) *continuation = 0;
        (void)beginRecordBuffer(*buffer, query->infoOnly);
        return kDirectoryBufferTooSmall;
      }
      // The page is full. `pending` and `next` stay as they are, so the following call starts with
      // this record: if 25 of 40 planned records fit, the count is 25 and `next` is 25.
      break;
    }
    // Both steps belong together: a block left in `pending` would be packed a second time in place
    // of the next record.
    query->pending.clear();
    ++query->next;
    ++packed;
  }
  record.trim();
  *count = packed;
  // The plan can also run out with nothing packed, when every candidate was skipped; that is a
  // success with a count of 0.
  if (query->next >= query->plan.size()) {
    if (!fresh) continuations_.erase(*continuation);
    *continuation = 0;
  } else if (fresh) {
    *continuation = nextHandle_++;
    // The map takes ownership only at this point, so a query answered in one page never occupies a
    // handle.
    continuations_.emplace(*continuation, std::move(fresh));
  }
  return kDirectoryNoError;
}

// Plans every name for every type in every store, in the order store, type, name: 2 stores, 2
// types and 3 names give 12 items. Those without a record drop out in runQuery.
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
  // A resumed call goes by the kept query alone; the names, types and attribute arguments are
  // neither checked nor used.
  if (*continuation != 0) return runQuery(node, buffer, recordCount, continuation, nullptr);
  if (!isValidRecordTypeList(recordTypes) || !isValidAttributeList(attributeTypes)) return kDirectoryInvalidArgument;
  // One pattern among the names makes the plan take every record file of each type. The other
  // names are still checked, but no longer narrow the answer.
  const bool allRecords = std::any_of(recordNames.begin(), recordNames.end(),
                                      [](const std::string& name) { return isRecordNamePattern(name); });
  std::vector<std::string> files;
  for (const auto& name : recordNames) {
    if (isRecordNamePattern(name)) continue;
    const auto file = DirectoryStore::recordFileName(name);
    if (!file) {
      OSTREL_LOG_MESSAGE("invalid record name " + shownName(name));
      return kDirectoryInvalidArgument;
    }
    // Compared by file, not by name, so two spellings that lead to the same file return the record
    // once.
    if (std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(*file);
  }
  auto query = std::make_unique<Continuation>();
  query->node = node;
  query->attributeTypes = attributeTypes;
  query->all = std::find(attributeTypes.begin(), attributeTypes.end(), kDSAttributesAll) != attributeTypes.end();
  query->infoOnly = attributeInfoOnly;
  for (DirectoryStore* store : state->stores) {
    // A store that cannot be read fails the call instead of silently shortening the answer.
    OSTREL_RETURN_IF_ERROR(store->checkReadable());
    for (const auto& type : recordTypes) {
      if (allRecords) {
        std::vector<std::string> all;
        OSTREL_RETURN_IF_ERROR(store->listRecordFiles(type, &all));
        for (auto& file : all) query->plan.push_back(PlanItem{store, type, std::move(file)});
      } else {
        for (const auto& file : files) query->plan.push_back(PlanItem{store, type, file});
      }
    }
  }
  return runQuery(node, buffer, recordCount, continuation, std::move(query));
}

// Chooses the candidate files by the narrowest way the attribute allows (name, index, or every
// record of the type) and leaves the actual matching to the filter in runQuery.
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
  // An empty list asks for every attribute here, whereas getRecordList sets `all` only for
  // kDSAttributesAll.
  query->all = attributeTypes.empty() ||
               std::find(attributeTypes.begin(), attributeTypes.end(), kDSAttributesAll) != attributeTypes.end();
  query->infoOnly = attributeInfoOnly;
  query->filter = true;
  query->filterType = attributeType;
  query->filterValue = value;
  for (DirectoryStore* store : state->stores) {
    OSTREL_RETURN_IF_ERROR(store->checkReadable());
    for (const auto& type : recordTypes) {
      std::vector<std::string> files;
      DirectoryStatus status = kDirectoryNoError;
      // A value that cannot be a record name adds no candidate, so the search finds nothing where
      // a listing by that name would be refused.
      if (attributeType == kDSNAttrRecordName) {
        // A record is filed under its name, so the candidate is a single file.
        if (const auto file = DirectoryStore::recordFileName(textOf(value))) files.push_back(*file);
      } else if (DirectoryStore::isIndexed(attributeType)) {
        status = store->lookupIndexed(type, attributeType, textOf(value), &files);
      } else {
        status = store->listRecordFiles(type, &files);
      }
      OSTREL_RETURN_IF_ERROR(status);
      for (auto& file : files) query->plan.push_back(PlanItem{store, type, std::move(file)});
    }
  }
  return runQuery(node, buffer, recordCount, continuation, std::move(query));
}

// Needed only for a query abandoned before its end: runQuery itself drops one that finishes or
// fails on a record. A handle that belongs to another node is refused and stays valid there.
DirectoryStatus LocalDirectoryService::releaseContinuation(NodeReference node, ContinuationData continuation) {
  const auto found = continuations_.find(continuation);
  if (found == continuations_.end() || found->second->node != node) return kDirectoryInvalidReference;
  continuations_.erase(found);
  return kDirectoryNoError;
}

// This getter and the two below work from the filled buffer alone; the node reference is not
// looked at.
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

}  // namespace ostrel::platform::native
