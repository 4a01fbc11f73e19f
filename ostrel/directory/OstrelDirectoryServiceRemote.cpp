// SPDX-License-Identifier: LGPL-2.1-or-later
// The Remote group of OstrelDirectoryService: sessions with the directory services of other
// machines, cached per address.

#define OSTREL_LOG_UNIT "OstrelDirectoryService"

#include <algorithm>
#include <map>

#include "ostrel/core/Log.h"
#include "ostrel/directory/CredentialFingerprint.h"
#include "ostrel/directory/OstrelDirectoryService.h"
#include "ostrel/platform/Services.h"

namespace ostrel {

namespace {

constexpr std::uint32_t kAuthenticationBufferSize = 256;
constexpr std::uint32_t kResponseBufferSize = 128;

struct RemoteService {
  std::shared_ptr<OstrelDirectoryService> service;
  CredentialFingerprint credentials;
};

// Made on the first remote session that opens; lives for the process like the sessions in it.
std::map<std::string, RemoteService>* gRemoteServices = nullptr;

std::string formatOpenError(platform::DirectoryStatus status) {
  return "dsOpenDirServiceProxy returned error " + std::to_string(status);
}

}  // namespace

std::shared_ptr<OstrelDirectoryService> OstrelDirectoryService::initWithDirectoryServiceAtAddress_name_password_port(
    const std::optional<std::string>& address, const std::optional<std::string>& name,
    const std::optional<std::string>& password, std::int32_t port) {
  std::shared_ptr<OstrelDirectoryService> service(new OstrelDirectoryService);
  service->_openRemote(address, name, password, port);
  if (!service->isOpen()) return nullptr;
  return service;
}

void OstrelDirectoryService::_openRemote(const std::optional<std::string>& address,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& password, std::int32_t port) {
  mDirReference = 0;
  if (!address || !name || !password) {
    log::line("String param was NULL");
    return;
  }
  platform::DirectoryService& directory = *platform::services().directory;
  // Credentials longer than the usual 248 bytes are carried in a buffer of their own size rather
  // than refused; the service judges them.
  const std::uint64_t needed = 8 + static_cast<std::uint64_t>(name->size()) + password->size();
  const std::uint64_t authenticationSize = std::max<std::uint64_t>(kAuthenticationBufferSize, needed);
  std::unique_ptr<platform::DataBuffer> authentication;
  if (authenticationSize <= platform::kDataBufferMaxSize) {
    authentication = directory.allocateDataBuffer(0, static_cast<std::uint32_t>(authenticationSize));
  }
  std::unique_ptr<platform::DataBuffer> response = directory.allocateDataBuffer(0, kResponseBufferSize);
  if (!authentication || !response) {
    log::line("dsDataBufferAllocate returned NULL");
    return;
  }
  if (!authentication->appendItem(*name) || !authentication->appendItem(*password)) {
    log::line("dsDataBufferAllocate returned NULL");
    return;
  }
  platform::DirectoryReference session = 0;
  const platform::DirectoryStatus status = directory.openRemoteSession(
      *address, port, platform::kDSStdAuthNodeNativeNoClearText, *authentication, response.get(), &session);
  if (status != platform::kDirectoryNoError) {
    log::line(formatOpenError(status));
    return;
  }
  mDirReference = session;
  // Both buffers zero their bytes (the password among them) when they go.
}

std::shared_ptr<OstrelDirectoryService> OstrelDirectoryService::directoryServiceAtAddress_name_password_port(
    const std::optional<std::string>& address, const std::optional<std::string>& name,
    const std::optional<std::string>& password, std::int32_t port) {
  std::optional<CredentialFingerprint> credentials;
  if (name && password) credentials = CredentialFingerprint::of(*name, *password, port);
  if (gRemoteServices != nullptr && address && credentials) {
    const auto found = gRemoteServices->find(*address);
    if (found != gRemoteServices->end() && found->second.credentials == *credentials) return found->second.service;
  }
  std::shared_ptr<OstrelDirectoryService> service =
      initWithDirectoryServiceAtAddress_name_password_port(address, name, password, port);
  if (!service) return nullptr;
  // A service only opens with all three strings given, so address and credentials are set here.
  if (gRemoteServices == nullptr) gRemoteServices = new std::map<std::string, RemoteService>;
  (*gRemoteServices)[*address] = RemoteService{service, *credentials};
  return service;
}

std::uint32_t OstrelDirectoryService::dirReferenceForServiceAtAddress_name_password_port(
    const std::optional<std::string>& address, const std::optional<std::string>& name,
    const std::optional<std::string>& password, std::int32_t port) {
  const std::shared_ptr<OstrelDirectoryService> service =
      directoryServiceAtAddress_name_password_port(address, name, password, port);
  if (!service) return 0;
  // A closed remote session is opened again with the same machine and credentials; open() would
  // reach this machine's service instead.
  if (!service->isOpen()) service->_openRemote(address, name, password, port);
  return service->session();
}

}  // namespace ostrel
