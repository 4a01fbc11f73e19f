// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// One session with the platform directory service. The process shares one session with the
// service on this machine (sharedDirectoryService, sharedSession); the Remote group opens and
// caches sessions with the services of other machines.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/platform/DirectoryService.h"

namespace ostrel {

class OSTREL_EXPORT OstrelDirectoryService {
 public:
  // The shared session with this machine's service. Made on first use with a handle of 0 and
  // opened at once; later calls return the same object whether that open succeeded or not.
  // Never destroyed.
  [[nodiscard]] static std::shared_ptr<OstrelDirectoryService> sharedDirectoryService();
  // The shared session's handle, opening the shared session again when it is closed; 0 when it
  // cannot be opened (the failure is logged).
  [[nodiscard]] static std::uint32_t sharedSession();

  // Closes the session (a failure is logged).
  ~OstrelDirectoryService();
  OstrelDirectoryService(const OstrelDirectoryService&) = delete;
  OstrelDirectoryService& operator=(const OstrelDirectoryService&) = delete;

  // Opens a session with the service on this machine. Logs "DirectoryService is already opened"
  // and does nothing when the session is open; logs a failing status and keeps the handle 0.
  void open();
  // Whether the handle is not 0.
  [[nodiscard]] bool isOpen() const noexcept;
  // The session handle; 0 when closed.
  [[nodiscard]] std::uint32_t session() const noexcept;
  // Closes an open session (a failure is logged); the handle is 0 afterwards in every case.
  void close();

  // The default local node's name ("/Local/Default"), asked of the service once and then cached;
  // nullopt (asked again next time) when the service names no such node.
  [[nodiscard]] std::optional<std::string> nameOfDefaultLocalNode();
  // The search node's name, cached the same way.
  [[nodiscard]] std::optional<std::string> nameOfSearchNode();
  // The first of namesOfNodeWithName_patternMatch, or nullopt when there is none.
  [[nodiscard]] std::optional<std::string> nameOfNodeWithName_patternMatch(const std::optional<Array>& names,
                                                                           platform::DirectoryNodeKind kind);
  // The names (strings such as "/Local/Default") of the service's nodes of `kind`, possibly none.
  // `names` must be nullopt: a search by name logs "Search by name isn't implemented" and gives
  // nullopt. Failures of the service are logged and give nullopt; a node whose name cannot be
  // read is left out.
  [[nodiscard]] std::optional<Array> namesOfNodeWithName_patternMatch(const std::optional<Array>& names,
                                                                      platform::DirectoryNodeKind kind);

  // Remote group (OstrelDirectoryServiceRemote.cpp).

  // The service of the machine at `address`, logged in as `name`: the cached object when an
  // earlier call with the same address, name, password and port opened it, otherwise a newly
  // opened one, which takes the address's table entry. nullptr when no session can be opened
  // (nothing is cached then). The table keeps a keyed fingerprint of the credentials, never the
  // password.
  [[nodiscard]] static std::shared_ptr<OstrelDirectoryService> directoryServiceAtAddress_name_password_port(
      const std::optional<std::string>& address, const std::optional<std::string>& name,
      const std::optional<std::string>& password, std::int32_t port);
  // The session handle of directoryServiceAtAddress_name_password_port, whose session is opened
  // again with these credentials when it was closed; 0 when no service can be had.
  [[nodiscard]] static std::uint32_t dirReferenceForServiceAtAddress_name_password_port(
      const std::optional<std::string>& address, const std::optional<std::string>& name,
      const std::optional<std::string>& password, std::int32_t port);
  // A new object with a session opened with the service at `address`, or nullptr (logged: a null
  // argument, a buffer that cannot be had, the service's refusal). Not cached.
  [[nodiscard]] static std::shared_ptr<OstrelDirectoryService> initWithDirectoryServiceAtAddress_name_password_port(
      const std::optional<std::string>& address, const std::optional<std::string>& name,
      const std::optional<std::string>& password, std::int32_t port);

 private:
  OstrelDirectoryService() = default;
  // Opens mDirReference with the remote service; the handle stays 0 on failure (logged).
  void _openRemote(const std::optional<std::string>& address, const std::optional<std::string>& name,
                   const std::optional<std::string>& password, std::int32_t port);
  std::optional<std::string> _cachedNodeName(std::optional<std::string>& cache, platform::DirectoryNodeKind kind);

  std::uint32_t mDirReference = 0;
  std::optional<std::string> mNameOfDefaultLocalNode;
  std::optional<std::string> mNameOfSearchNode;
};

}  // namespace ostrel
