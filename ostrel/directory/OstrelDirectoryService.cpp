// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/OstrelDirectoryService.h"

#include "ostrel/core/Log.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

// Node names come back from the service in 3072-byte buffers.
constexpr std::uint32_t kNodeNamesBufferSize = 3072;

// Read anew on each call, so the platform services must be set up before the first use.
platform::DirectoryService& directory() {
  return *platform::services().directory;
}

}  // namespace

// The static is initialised on the first call only, which also opens the session. If that open
// fails, the instance is kept all the same, and sharedSession() tries again later.
std::shared_ptr<OstrelDirectoryService> OstrelDirectoryService::sharedDirectoryService() {
  // Leaked on purpose: nodes and records made by other shared instances still use it at exit.
  static auto* instance = [] {
    // The static holds a pointer to a heap-allocated shared_ptr that is never deleted, so the
    // count cannot reach 0 and the destructor does not run for this instance.
    auto* shared = new std::shared_ptr<OstrelDirectoryService>(new OstrelDirectoryService);
    (*shared)->open();
    return shared;
  }();
  return *instance;
}

// Opens the session again if the first attempt failed or someone closed it. The result is 0 when
// the service still refuses, so 0 has to be expected by callers.
std::uint32_t OstrelDirectoryService::sharedSession() {
  const auto shared = sharedDirectoryService();
  if (!shared->isOpen()) shared->open();
  return shared->session();
}

OstrelDirectoryService::~OstrelDirectoryService() {
  close();
}

void OstrelDirectoryService::open() {
  // A second open keeps the session in use; replacing the handle would lose the only reference by
  // which close() can end it.
  if (isOpen()) {
    log::line("DirectoryService is already opened");
    return;
  }
  platform::DirectoryReference session = 0;
  const platform::DirectoryStatus status = directory().openSession(&session);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    mDirReference = 0;
    return;
  }
  mDirReference = session;
}

bool OstrelDirectoryService::isOpen() const noexcept {
  // 0 stands for no session, both before the first open and after close().
  return mDirReference != 0;
}

std::uint32_t OstrelDirectoryService::session() const noexcept {
  return mDirReference;
}

void OstrelDirectoryService::close() {
  if (!isOpen()) return;
  const platform::DirectoryStatus status = directory().closeSession(mDirReference);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  // Cleared even after a refused close, so that isOpen() turns false and the next open() can start
  // a new session.
  mDirReference = 0;
}

std::optional<std::string> OstrelDirectoryService::nameOfDefaultLocalNode() {
  // Each of the two names has its own cache member, passed by reference so that one helper can
  // fill either.
  return _cachedNodeName(mNameOfDefaultLocalNode, platform::DirectoryNodeKind::DefaultLocalNode);
}

std::optional<std::string> OstrelDirectoryService::nameOfSearchNode() {
  return _cachedNodeName(mNameOfSearchNode, platform::DirectoryNodeKind::SearchNode);
}

std::optional<std::string> OstrelDirectoryService::_cachedNodeName(std::optional<std::string>& cache,
                                                                   platform::DirectoryNodeKind kind) {
  // Only a name is remembered: a service that has no such node yet is asked again next time.
  if (!cache) cache = nameOfNodeWithName_patternMatch(std::nullopt, kind);
  // Still empty when the lookup failed, which the caller receives as nullopt.
  return cache;
}

// Takes the first name in the order the service lists them; an empty list and a failed search both
// give nullopt.
std::optional<std::string> OstrelDirectoryService::nameOfNodeWithName_patternMatch(const std::optional<Array>& names,
                                                                                   platform::DirectoryNodeKind kind) {
  const std::optional<Array> found = namesOfNodeWithName_patternMatch(names, kind);
  if (!found || found->empty()) return std::nullopt;
  const std::string* first = (*found)[0].stringValue();
  if (first == nullptr) return std::nullopt;
  return *first;
}

// `names` must be nullopt: any array, even an empty one, is refused before the service is asked.
// The search goes by `kind` alone.
std::optional<Array> OstrelDirectoryService::namesOfNodeWithName_patternMatch(const std::optional<Array>& names,
                                                                              platform::DirectoryNodeKind kind) {
  if (names) {
    OSTREL_LOG_MESSAGE("Search by name isn't implemented");
    return std::nullopt;
  }
  // Must outlive the loop below, since getNodeName reads each name out of it; the unique_ptr frees
  // it on every return.
  const std::unique_ptr<platform::DataBuffer> buffer =
      directory().allocateDataBuffer(mDirReference, kNodeNamesBufferSize);
  if (!buffer) {
    log::line("dsDataBufferAllocate failed");
    return std::nullopt;
  }
  std::uint32_t count = 0;
  platform::ContinuationData continuation = 0;
  const platform::DirectoryStatus status =
      directory().findNodeNames(mDirReference, buffer.get(), kind, &count, &continuation);
  if (status != platform::kDirectoryNoError) {
    OSTREL_LOG_STATUS(status);
    return std::nullopt;
  }
  Array result;
  for (std::uint32_t index = 1; index <= count; ++index) {
    std::vector<std::string> components;
    // A name that cannot be read is skipped without ending the listing, so the result may hold
    // fewer than `count` names.
    if (directory().getNodeName(mDirReference, *buffer, index, &components) != platform::kDirectoryNoError) continue;
    std::string name;
    // Each component gets a leading slash: Local and Default become /Local/Default.
    for (const std::string& component : components) name += "/" + component;
    result.push_back(Value(std::move(name)));
  }
  return result;
}

}  // namespace ostrel
