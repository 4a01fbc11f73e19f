// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Helpers of the directory tests: a recording wrapper around the platform directory service, and
// record seeding straight through the platform interface (not through the classes under test).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/core/LogCapture.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/DirectoryService.h"
#include "ostrel/platform/Services.h"

namespace ostrel::test {

using platform::DirectoryStatus;

// Counts the calls that reach the service and records buffer sizes and authentication data;
// single calls can be replaced through the hooks. Installed in the registry for its lifetime.
class RecordingDirectory : public platform::DirectoryServiceWrapper {
 public:
  // target_ must be bound before scope_ installs this object. In the reverse order the registry
  // would already name this wrapper, and each forwarded call would end up back in itself.
  RecordingDirectory()
      : DirectoryServiceWrapper(*platform::services().directory),
        target_(*platform::services().directory),
        scope_(&platform::Services::directory, this) {}

  // Calls made through this reference skip the counters and hooks. A hook that wants real
  // behaviour should use it, as going through the registry would enter the wrapper again.
  platform::DirectoryService& target() { return target_; }
  // The key is the method name as spelled in the overrides below. A method without an override,
  // such as createRecord, is never counted, so its count is 0 even after it has been called.
  int count(const std::string& call) const {
    const auto found = calls.find(call);
    return found == calls.end() ? 0 : found->second;
  }

  // The map is public so that a test can clear it after seeding and then count from zero.
  std::map<std::string, int> calls;
  // Buffer size and status of each record query, in order.
  std::vector<std::uint32_t> queryBufferSizes;
  // getRecordList and searchRecords share this list and the one above. Each query adds one entry
  // to both, so equal indexes belong to the same query.
  std::vector<DirectoryStatus> queryStatuses;
  // A size is added for each getNodeInfo call, even when the hook then returns an error, so
  // attempts with different buffer sizes can be followed one by one.
  std::vector<std::uint32_t> nodeInfoBufferSizes;
  // Filled before the hook runs, so replaced calls are recorded as well.
  std::vector<std::uint32_t> nodeNamesBufferSizes;
  // The last authentication and remote-session call.
  std::string lastMethod;
  // A remote open has no such flag and records false here.
  bool lastCheckOnly = false;
  Data lastAuthentication;
  // This is the size of the whole buffer, while lastAuthentication holds just the bytes filled in.
  // "diradmin" and "secret" take 4 + 8 + 4 + 6 = 22 bytes in a buffer of 256.
  std::uint32_t lastAuthenticationSize = 0;
  // A call without a response buffer records 0.
  std::uint32_t lastResponseSize = 0;
  Data lastSearchValue;

  // An empty hook lets the call through to the wrapped service. A set hook replaces the call
  // completely, so it must also fill the output arguments it is given; onGetNodeInfo is the
  // exception.
  std::function<DirectoryStatus(platform::DirectoryReference*)> onOpenSession;
  std::function<DirectoryStatus(const std::string&, platform::DirectoryReference*)> onOpenRemoteSession;
  std::function<DirectoryStatus(platform::DirectoryNodeKind, platform::DataBuffer*, std::uint32_t*)> onFindNodeNames;
  std::function<DirectoryStatus(platform::NodeReference, bool, platform::DataBuffer*)> onAuthenticate;
  // This hook can inject a failure but not an answer: when it returns kDirectoryNoError, the call
  // still goes on to the wrapped service.
  std::function<DirectoryStatus(platform::DataBuffer*)> onGetNodeInfo;

  DirectoryStatus openSession(platform::DirectoryReference* session) override {
    // Counting comes before the hook, so a failure made up by a hook counts as a call too.
    ++calls["openSession"];
    return onOpenSession ? onOpenSession(session) : target_.openSession(session);
  }
  DirectoryStatus openRemoteSession(const std::string& address, std::int32_t port, std::string_view method,
                                    const platform::DataBuffer& authentication, platform::DataBuffer* response,
                                    platform::DirectoryReference* session) override {
    ++calls["openRemoteSession"];
    // The data is noted before the call is decided, so a test can inspect what was sent even when
    // the open fails. Remote opens and local logins share these fields, and the later call
    // overwrites the earlier.
    noteAuthentication(method, false, authentication, response);
    if (onOpenRemoteSession) return onOpenRemoteSession(address, session);
    return target_.openRemoteSession(address, port, method, authentication, response, session);
  }
  DirectoryStatus findNodeNames(platform::DirectoryReference session, platform::DataBuffer* buffer,
                                platform::DirectoryNodeKind kind, std::uint32_t* count,
                                platform::ContinuationData* continuation) override {
    ++calls["findNodeNames"];
    // The buffer is read before anything is forwarded, so callers must pass a real one; the same
    // holds for the other calls that record a size.
    nodeNamesBufferSizes.push_back(buffer->size());
    // The hook is not given the continuation, which keeps the value the caller passed in.
    if (onFindNodeNames) return onFindNodeNames(kind, buffer, count);
    return target_.findNodeNames(session, buffer, kind, count, continuation);
  }
  DirectoryStatus getNodeInfo(platform::NodeReference node, const std::vector<std::string>& attributeTypes,
                              platform::DataBuffer* buffer, bool attributeInfoOnly, std::uint32_t* attributeCount,
                              platform::ContinuationData* continuation) override {
    ++calls["getNodeInfo"];
    nodeInfoBufferSizes.push_back(buffer->size());
    if (onGetNodeInfo) {
      const DirectoryStatus injected = onGetNodeInfo(buffer);
      // Just an error ends the call here. Success falls through, so the buffer and the attribute
      // count come from the wrapped service.
      if (injected != platform::kDirectoryNoError) return injected;
    }
    return target_.getNodeInfo(node, attributeTypes, buffer, attributeInfoOnly, attributeCount, continuation);
  }
  DirectoryStatus authenticate(platform::NodeReference node, std::string_view method, bool checkOnly,
                               const platform::DataBuffer& authentication, platform::DataBuffer* response,
                               platform::ContinuationData* continuation) override {
    ++calls["authenticate"];
    noteAuthentication(method, checkOnly, authentication, response);
    if (onAuthenticate) return onAuthenticate(node, checkOnly, response);
    return target_.authenticate(node, method, checkOnly, authentication, response, continuation);
  }
  DirectoryStatus getRecordList(platform::NodeReference node, platform::DataBuffer* buffer,
                                const std::vector<std::string>& recordNames,
                                const std::vector<std::string>& recordTypes,
                                const std::vector<std::string>& attributeTypes, bool attributeInfoOnly,
                                std::uint32_t* recordCount, platform::ContinuationData* continuation) override {
    ++calls["getRecordList"];
    queryBufferSizes.push_back(buffer->size());
    const DirectoryStatus status = target_.getRecordList(node, buffer, recordNames, recordTypes, attributeTypes,
                                                         attributeInfoOnly, recordCount, continuation);
    // The status is stored after the call and the size before it, so while a query is still
    // running the size list is one entry longer.
    queryStatuses.push_back(status);
    return status;
  }
  DirectoryStatus searchRecords(platform::NodeReference node, platform::DataBuffer* buffer,
                                const std::vector<std::string>& recordTypes, const std::string& attributeType,
                                const Data& value, const std::vector<std::string>& attributeTypes,
                                bool attributeInfoOnly, std::uint32_t* recordCount,
                                platform::ContinuationData* continuation) override {
    ++calls["searchRecords"];
    // A copy is kept, so the test can check the value after the caller's data is gone.
    lastSearchValue = value;
    queryBufferSizes.push_back(buffer->size());
    const DirectoryStatus status = target_.searchRecords(node, buffer, recordTypes, attributeType, value,
                                                         attributeTypes, attributeInfoOnly, recordCount, continuation);
    queryStatuses.push_back(status);
    return status;
  }
  DirectoryStatus openRecord(platform::NodeReference node, const std::string& recordType, const std::string& recordName,
                             platform::RecordReference* record) override {
    // seedRecord also opens its record through this method while the wrapper is installed. After
    // one seeding the count already stands at 1.
    ++calls["openRecord"];
    return target_.openRecord(node, recordType, recordName, record);
  }
  DirectoryStatus addAttribute(platform::RecordReference record, const std::string& attributeType,
                               const std::optional<Data>& firstValue) override {
    // Seeding adds one call here per attribute, so tests that count these calls either seed a
    // record without attributes or clear the map first.
    ++calls["addAttribute"];
    return target_.addAttribute(record, attributeType, firstValue);
  }
  DirectoryStatus addAttributeValue(platform::RecordReference record, const std::string& attributeType,
                                    const Data& value) override {
    ++calls["addAttributeValue"];
    return target_.addAttributeValue(record, attributeType, value);
  }
  DirectoryStatus setAttributeValue(platform::RecordReference record, const std::string& attributeType,
                                    platform::AttributeValueID valueID, const Data& value) override {
    ++calls["setAttributeValue"];
    return target_.setAttributeValue(record, attributeType, valueID, value);
  }

 private:
  // Takes copies of everything, because the method view and the buffers belong to the caller and
  // need not outlive the call.
  void noteAuthentication(std::string_view method, bool checkOnly, const platform::DataBuffer& authentication,
                          const platform::DataBuffer* response) {
    lastMethod = std::string(method);
    lastCheckOnly = checkOnly;
    lastAuthentication.assign(authentication.bytes().begin(), authentication.bytes().end());
    lastAuthenticationSize = authentication.size();
    lastResponseSize = response != nullptr ? response->size() : 0;
  }

  // Declared before scope_ because members are initialised in declaration order, whatever order
  // the constructor lists them in.
  platform::DirectoryService& target_;
  // Being the last member, it is destroyed first, so the registry stops pointing here before the
  // hooks and counters go away.
  platform::ScopedService<platform::DirectoryService> scope_;
};

// A record written straight through the platform interface, as root may: the attributes of
// `values`, each with its values as given (text or raw bytes).
void seedRecord(const std::string& recordType, const std::string& recordName,
                const std::vector<std::pair<std::string, std::vector<Data>>>& values);
// Sets a password through the platform interface, as root may.
void seedPassword(const std::string& userName, const std::string& password);
// Reads one attribute's values straight through the platform interface: nullopt when the record
// or the attribute is missing.
std::optional<std::vector<std::string>> readValues(const std::string& recordType, const std::string& recordName,
                                                   const std::string& attributeType);

// The elements of an Array, for the container matchers.
inline std::vector<Value> elements(const Array& array) {
  return {array.begin(), array.end()};
}

// A text value.
inline Data text(std::string_view value) {
  return platform::dataFromText(value);
}

// gmock matcher: one captured line starts with `prefix` ("### Error:-6508 File:DSRecord Line:").
inline auto HasLineStartingWith(const std::string& prefix) {
  // Other lines may surround the match, unlike with ElementsAre, which fixes the whole log. A
  // prefix that ends at "Line:" leaves out the line number, so edits that shift the source do not
  // break the test.
  return ::testing::Contains(::testing::StartsWith(prefix));
}

}  // namespace ostrel::test
