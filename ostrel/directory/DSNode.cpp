// SPDX-License-Identifier: LGPL-2.1-or-later
#include "ostrel/directory/DSNode.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "ostrel/core/Log.h"
#include "ostrel/core/NeverDestroyed.h"
#include "ostrel/directory/CredentialFingerprint.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

constexpr std::uint32_t kResponseBufferSize = 2048;
// The secure-hash read answers with more than the other methods.
constexpr std::uint32_t kHashResponseBufferSize = 3096;
constexpr std::uint32_t kNodeInfoBufferSize = 1024;

platform::DirectoryService& directory() {
  return *platform::services().directory;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Leaked like the shared session they are opened through, so no node closes at exit after the
// registry may be gone.
std::shared_ptr<DSNode>& defaultLocalNodeSlot() {
  static const NeverDestroyed<std::shared_ptr<DSNode>> slot;
  return *slot;
}
std::shared_ptr<DSNode>& searchNodeSlot() {
  static const NeverDestroyed<std::shared_ptr<DSNode>> slot;
  return *slot;
}

struct ProxyNode {
  std::shared_ptr<DSNode> node;
  CredentialFingerprint credentials;
};
std::unordered_map<std::string, ProxyNode>* gProxyNodes = nullptr;

}  // namespace

DSNode::DSNode(std::string name, std::shared_ptr<OstrelDirectoryService> service)
    : mNodeName(std::move(name)), mDirectoryService(std::move(service)) {}

DSNode::~DSNode() {
  close();
}

std::shared_ptr<DSNode> DSNode::initWithNodeName(const std::optional<std::string>& name) {
  if (!name) return nullptr;
  return std::shared_ptr<DSNode>(new DSNode(*name, OstrelDirectoryService::sharedDirectoryService()));
}

std::shared_ptr<DSNode> DSNode::nodeWithName(const std::optional<std::string>& name) {
  return initWithNodeName(name);
}

std::shared_ptr<DSNode> DSNode::openDefaultLocalNode() {
  std::shared_ptr<DSNode>& shared = defaultLocalNodeSlot();
  if (!shared) {
    shared = nodeWithName(OstrelDirectoryService::sharedDirectoryService()->nameOfDefaultLocalNode());
    if (shared) shared->open();
  }
  return shared;
}

void DSNode::closeDefaultLocalNode() {
  std::shared_ptr<DSNode>& shared = defaultLocalNodeSlot();
  if (!shared) return;
  shared->close();
  shared.reset();
}

std::shared_ptr<DSNode> DSNode::openSearchNode() {
  std::shared_ptr<DSNode>& shared = searchNodeSlot();
  if (!shared) {
    shared = nodeWithName(OstrelDirectoryService::sharedDirectoryService()->nameOfSearchNode());
    if (shared) shared->open();
  }
  return shared;
}

std::shared_ptr<DSNode> DSNode::openProxyNodeAtAddress_name_password_port(const std::optional<std::string>& address,
                                                                          const std::optional<std::string>& name,
                                                                          const std::optional<std::string>& password,
                                                                          std::int32_t port) {
  std::optional<CredentialFingerprint> credentials;
  if (name && password) credentials = CredentialFingerprint::of(*name, *password, port);
  if (gProxyNodes != nullptr && address && credentials) {
    const auto found = gProxyNodes->find(*address);
    if (found != gProxyNodes->end() && found->second.credentials == *credentials) return found->second.node;
  }
  const std::shared_ptr<OstrelDirectoryService> service =
      OstrelDirectoryService::directoryServiceAtAddress_name_password_port(address, name, password, port);
  if (!service) {
    log::line("-[OstrelRemoteDirectoryService directoryServiceAtAddress:] returned nil");
    return nullptr;
  }
  std::shared_ptr<DSNode> node = nodeWithName(service->nameOfDefaultLocalNode());
  if (!node) {
    log::line("-[DSNode nodeWithName:] returned nil");
    return nullptr;
  }
  node->setDirectoryService(service);
  // A remote service opens only with all three strings, so address and credentials are set.
  if (gProxyNodes == nullptr) {
    gProxyNodes = new std::unordered_map<std::string, ProxyNode>;
    gProxyNodes->reserve(8);
  }
  (*gProxyNodes)[*address] = ProxyNode{node, *credentials};
  if (node->isOpen()) return node;
  node->open();
  if (node->authenticateName_withPassword(*name, password)) return node;
  // The closed node stays in the table, so the same failing credentials are not tried again.
  node->close();
  return nullptr;
}

bool DSNode::nodeIsDefaultLocalNode(std::uint32_t node) {
  const auto path = [](std::uint32_t reference) -> std::optional<std::string> {
    const auto components = _nodeInfoValues(reference, platform::kDSNAttrNodePath, kNodeInfoBufferSize, true);
    if (!components) return std::nullopt;
    std::string joined;
    for (const std::string& component : *components) joined += "/" + component;
    return joined;
  };
  const std::optional<std::string> given = path(node);
  const std::shared_ptr<DSNode> defaultNode = openDefaultLocalNode();
  const std::optional<std::string> local = path(defaultNode ? defaultNode->mNodeReference : 0);
  return given && local && *given == *local;
}

bool DSNode::isConnectedToNetwork() {
  const std::shared_ptr<DSNode> search = openSearchNode();
  if (search) search->open();
  const std::optional<Array> hosted =
      OstrelDirectoryService::sharedDirectoryService()->namesOfNodeWithName_patternMatch(
          std::nullopt, platform::DirectoryNodeKind::LocalHostedNodes);
  bool connected = false;
  const auto searchPath =
      _nodeInfoValues(search ? search->mNodeReference : 0, platform::kDS1AttrSearchPath, kNodeInfoBufferSize, false);
  if (searchPath) {
    for (const std::string& path : *searchPath) {
      const bool isHosted = hosted && std::find(hosted->begin(), hosted->end(), Value(path)) != hosted->end();
      if (isHosted) continue;
      const std::shared_ptr<DSNode> candidate = nodeWithName(path);
      if (candidate && candidate->open()) {
        candidate->close();
        connected = true;
        break;
      }
    }
  }
  if (search) search->open();
  return connected;
}

const std::string& DSNode::nodeName() const noexcept {
  return mNodeName;
}

std::uint32_t DSNode::dirNodeReference() const noexcept {
  return mNodeReference;
}

std::shared_ptr<OstrelDirectoryService> DSNode::directoryService() const {
  return mDirectoryService;
}

void DSNode::setDirectoryService(std::shared_ptr<OstrelDirectoryService> service) {
  mDirectoryService = std::move(service);
}

std::uint32_t DSNode::_session() const {
  if (!mDirectoryService) return 0;
  // The shared session is reopened when found closed, as every local operation does.
  if (mDirectoryService == OstrelDirectoryService::sharedDirectoryService()) {
    return OstrelDirectoryService::sharedSession();
  }
  return mDirectoryService->session();
}

bool DSNode::open() {
  if (isOpen()) return true;
  std::vector<std::string> components;
  std::string_view rest = mNodeName;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    if (!component.empty()) components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  platform::NodeReference node = 0;
  if (directory().openNode(_session(), components, &node) == platform::kDirectoryNoError) mNodeReference = node;
  return isOpen();
}

bool DSNode::isOpen() const noexcept {
  return mNodeReference != 0;
}

void DSNode::close() {
  if (!isOpen()) return;
  const platform::DirectoryStatus status = directory().closeNode(mNodeReference);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  mNodeReference = 0;
}

bool DSNode::isDovraNode() const noexcept {
  return mNodeName.starts_with("/Dovra") || mNodeName.starts_with("/Local");
}

std::optional<Array> DSNode::findRecordsWithName_type_attribute(const std::vector<std::string>& recordNames,
                                                                const std::vector<std::string>& recordTypes,
                                                                const std::vector<std::string>& attributeTypes) {
  const std::uint32_t node = mNodeReference;
  return _collectRecords(
      node, _session(), [&](platform::DataBuffer* buffer, std::uint32_t* count, platform::ContinuationData* more) {
        return directory().getRecordList(node, buffer, recordNames, recordTypes, attributeTypes, false, count, more);
      });
}

std::optional<Array> DSNode::findRecordsByID_type_attribute(std::uint32_t recordID,
                                                            const std::vector<std::string>& recordTypes,
                                                            const std::string& attributeType) {
  const std::uint32_t node = mNodeReference;
  const Data value = platform::dataFromText(std::to_string(static_cast<long>(recordID)));
  // Every attribute comes back, so callers find the record name beside the ID.
  const std::vector<std::string> allAttributes;
  return _collectRecords(node, _session(),
                         [&](platform::DataBuffer* buffer, std::uint32_t* count, platform::ContinuationData* more) {
                           return directory().searchRecords(node, buffer, recordTypes, attributeType, value,
                                                            allAttributes, false, count, more);
                         });
}

std::int32_t DSNode::_authenticate(std::string_view method, bool checkOnly,
                                   const std::vector<std::span<const std::uint8_t>>& items,
                                   platform::DataBuffer* response) {
  std::uint64_t size = 0;
  for (const auto& item : items) size += 4 + item.size();
  std::unique_ptr<platform::DataBuffer> data;
  if (size <= platform::kDataBufferMaxSize) {
    data = directory().allocateDataBuffer(_session(), std::max<std::uint32_t>(1, static_cast<std::uint32_t>(size)));
  }
  if (!data) {
    log::line("dsDataBufferAllocate failed");
    return platform::kDirectoryInvalidArgument;
  }
  for (const auto& item : items) data->appendItem(item);
  platform::ContinuationData continuation = 0;
  const platform::DirectoryStatus status =
      directory().authenticate(mNodeReference, method, checkOnly, *data, response, &continuation);
  // The data buffer zeroes the password bytes when it goes.
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status;
}

bool DSNode::verifyUserName_password(const std::string& userName, std::optional<std::string_view> password) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (password) items.push_back(bytesOf(*password));
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(platform::kDSStdAuthNodeNativeClearTextOK, true, items, response.get()) ==
         platform::kDirectoryNoError;
}

bool DSNode::authenticateName_withPassword(const std::string& userName, std::optional<std::string_view> password) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (password) items.push_back(bytesOf(*password));
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(platform::kDSStdAuthNodeNativeClearTextOK, false, items, response.get()) ==
         platform::kDirectoryNoError;
}

bool DSNode::authenticateNodeWithAuthorization(const std::shared_ptr<platform::Authorization>& authorization) {
  if (!authorization) {
    OSTREL_LOG_STATUS(platform::errAuthorizationInvalidRef);
    return false;
  }
  platform::AuthorizationExternalForm form{};
  const platform::AuthorizationStatus formStatus = authorization->makeExternalForm(&form);
  if (formStatus != platform::errAuthorizationSuccess) {
    OSTREL_LOG_STATUS(formStatus);
    return false;
  }
  // The external form is the whole data, without a length item.
  const auto data = directory().allocateDataBuffer(_session(), platform::kAuthorizationExternalFormLength);
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  if (!data) {
    log::line("dsDataBufferAllocate failed");
    return false;
  }
  data->append(form);
  platform::ContinuationData continuation = 0;
  const platform::DirectoryStatus status = directory().authenticate(
      mNodeReference, platform::kDSStdAuthWithAuthorizationRef, false, *data, response.get(), &continuation);
  if (status != platform::kDirectoryNoError) OSTREL_LOG_STATUS(status);
  return status == platform::kDirectoryNoError;
}

void DSNode::deauthenticate() {
  close();
  open();
}

std::int32_t DSNode::setPassword_oldPassword_forUser(std::optional<std::string_view> newPassword,
                                                     std::optional<std::string_view> oldPassword,
                                                     const std::string& userName) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (oldPassword) items.push_back(bytesOf(*oldPassword));
  if (newPassword) items.push_back(bytesOf(*newPassword));
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(platform::kDSStdAuthChangePasswd, true, items, response.get());
}

bool DSNode::setPasswordScheme_forUser_password(const char* method, const std::string& userName,
                                                std::optional<std::string_view> password) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (password) items.push_back(bytesOf(*password));
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(method != nullptr ? std::string_view(method) : std::string_view(), true, items,
                       response.get()) == platform::kDirectoryNoError;
}

bool DSNode::setPasswordAsRoot_forUser(std::optional<std::string_view> password, const std::string& userName) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (password) items.push_back(bytesOf(*password));
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(platform::kDSStdAuthSetPasswdAsRoot, true, items, response.get()) == platform::kDirectoryNoError;
}

bool DSNode::setHashedPassword_forUser(std::optional<std::span<const std::uint8_t>> hash, const std::string& userName) {
  std::vector<std::span<const std::uint8_t>> items{bytesOf(userName)};
  if (hash) items.emplace_back(*hash);
  const auto response = directory().allocateDataBuffer(_session(), kResponseBufferSize);
  return _authenticate(platform::kDSStdAuthWriteSecureHash, true, items, response.get()) == platform::kDirectoryNoError;
}

std::optional<Data> DSNode::hashedPasswordForUser(const std::string& userName) {
  const auto response = directory().allocateDataBuffer(_session(), kHashResponseBufferSize);
  if (!response) {
    log::line("dsDataBufferAllocate failed");
    return std::nullopt;
  }
  if (_authenticate(platform::kDSStdAuthReadSecureHash, false, {bytesOf(userName)}, response.get()) !=
      platform::kDirectoryNoError) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> bytes = response->bytes();
  if (bytes.size() < sizeof(std::uint32_t)) return Data{};
  std::uint32_t length = 0;
  std::memcpy(&length, bytes.data(), sizeof length);
  const std::size_t available = bytes.size() - sizeof length;
  const std::size_t count = std::min<std::size_t>(length, available);
  return Data(bytes.begin() + sizeof length, bytes.begin() + static_cast<std::ptrdiff_t>(sizeof length + count));
}

}  // namespace ostrel
