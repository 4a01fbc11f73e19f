// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// A node of the platform directory service: the default local node, the search node, or the
// default local node of another machine (a proxy node). Finds records and returns them as record
// dictionaries; authenticates on the node and reads and changes passwords.
//
// A record dictionary maps attribute type names ("dsAttrTypeStandard:RecordName") to arrays of
// value entries, in the service's order. A value entry is a dictionary with "attributeValue" (a
// string read as UTF-8, data for "dsAttrTypeStandard:JPEGPhoto") and "attributeValueID" (an
// unsigned 32-bit number); a text value that is not valid UTF-8 gives an empty entry. The readers
// of ostrel/platform/RecordDictionary.h take them apart.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"
#include "ostrel/directory/OstrelDirectoryService.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DirectoryService.h"

namespace ostrel {

class DSRecord;

class OSTREL_EXPORT DSNode {
 public:
  // A new, unopened node named `name` on the shared session; nullptr for a null name.
  [[nodiscard]] static std::shared_ptr<DSNode> nodeWithName(const std::optional<std::string>& name);
  // The shared default local node, made on first use with the shared service's
  // nameOfDefaultLocalNode and opened; nullptr while the service names no default local node.
  [[nodiscard]] static std::shared_ptr<DSNode> openDefaultLocalNode();
  // Closes and drops the shared default local node, if there is one; the next
  // openDefaultLocalNode makes a new one. Holders of the old object keep a closed node.
  static void closeDefaultLocalNode();
  // The shared search node, made on first use with nameOfSearchNode and opened; kept for the
  // life of the process. nullptr while the service names no search node.
  [[nodiscard]] static std::shared_ptr<DSNode> openSearchNode();
  // The default local node of the service at `address`, logged in as `name`, or nullptr. A node
  // opened earlier for the address with the same name, password and port is returned as it is,
  // open or not (a failed login is not retried with the same credentials). Failures are logged.
  [[nodiscard]] static std::shared_ptr<DSNode> openProxyNodeAtAddress_name_password_port(
      const std::optional<std::string>& address, const std::optional<std::string>& name,
      const std::optional<std::string>& password, std::int32_t port);
  // Whether the node with handle `node` has the default local node's path (its NodePath
  // information, character for character). NO when either path cannot be read (logged).
  [[nodiscard]] static bool nodeIsDefaultLocalNode(std::uint32_t node);
  // Whether the search node reaches at least one node that is not hosted on this machine and
  // opens.
  [[nodiscard]] static bool isConnectedToNetwork();

  // A node named `name` (copied), bound to the shared OstrelDirectoryService, not opened;
  // nullptr for a null name.
  [[nodiscard]] static std::shared_ptr<DSNode> initWithNodeName(const std::optional<std::string>& name);

  // Closes the node (a failure is logged).
  ~DSNode();
  DSNode(const DSNode&) = delete;
  DSNode& operator=(const DSNode&) = delete;

  [[nodiscard]] const std::string& nodeName() const noexcept;
  // The node handle; 0 when not open.
  [[nodiscard]] std::uint32_t dirNodeReference() const noexcept;
  // The session the node is opened through.
  [[nodiscard]] std::shared_ptr<OstrelDirectoryService> directoryService() const;
  // Replaces the bound session; takes effect at the next open.
  void setDirectoryService(std::shared_ptr<OstrelDirectoryService> service);

  // Opens a closed node through the bound session; returns whether it is open afterwards. A
  // failure leaves the handle 0 and is not logged.
  bool open();
  [[nodiscard]] bool isOpen() const noexcept;
  // Closes an open node (a failure is logged); the handle is 0 afterwards in every case, and any
  // authentication of the node's session ends.
  void close();
  // Whether the name begins with "/Dovra" or "/Local": a node of this machine's own directory.
  [[nodiscard]] bool isDovraNode() const noexcept;

  // The records of the given types whose name is one of `recordNames` (without regard to case;
  // "dsRecordsAll" for all), with the given attribute types, as record dictionaries; read through
  // buffer doubling and continuations. nullopt only when no buffer can be had; after a failure
  // of the service (logged) the records read so far.
  [[nodiscard]] std::optional<Array> findRecordsWithName_type_attribute(const std::vector<std::string>& recordNames,
                                                                        const std::vector<std::string>& recordTypes,
                                                                        const std::vector<std::string>& attributeTypes);
  // The records of the given types whose `attributeType` equals the decimal text of `recordID`,
  // with all their attributes ("dsAttrTypeStandard:RecordName" among them), read as
  // findRecordsWithName_type_attribute reads.
  [[nodiscard]] std::optional<Array> findRecordsByID_type_attribute(std::uint32_t recordID,
                                                                    const std::vector<std::string>& recordTypes,
                                                                    const std::string& attributeType);

  // The secrets below are taken as views, so no call makes a copy of a password or hash that
  // would be freed unwiped; none leaves the item out.

  // Checks a user's password on the node, leaving the node's session as it was.
  [[nodiscard]] bool verifyUserName_password(const std::string& userName, std::optional<std::string_view> password);
  // Authenticates the node's session as the user until the node is closed.
  [[nodiscard]] bool authenticateName_withPassword(const std::string& userName,
                                                   std::optional<std::string_view> password);
  // Authenticates the node's session with an authorization's external form. NO (logged) when the
  // authorization is null or its external form cannot be made.
  [[nodiscard]] bool authenticateNodeWithAuthorization(const std::shared_ptr<platform::Authorization>& authorization);
  // Closes and reopens the node, which drops any authentication of its session.
  void deauthenticate();
  // Changes a user's password (the old one must check); the service's status, 0 on success.
  [[nodiscard]] std::int32_t setPassword_oldPassword_forUser(std::optional<std::string_view> newPassword,
                                                             std::optional<std::string_view> oldPassword,
                                                             const std::string& userName);
  // Sets a password through the named scheme method (for instance the shadow-hash schemes).
  [[nodiscard]] bool setPasswordScheme_forUser_password(const char* method, const std::string& userName,
                                                        std::optional<std::string_view> password);
  // Sets a password without the old one; needs an administrator session or a root process.
  [[nodiscard]] bool setPasswordAsRoot_forUser(std::optional<std::string_view> password, const std::string& userName);
  // Writes a stored password hash.
  [[nodiscard]] bool setHashedPassword_forUser(std::optional<std::span<const std::uint8_t>> hash,
                                               const std::string& userName);
  // The stored password hash of a user, or nullopt (logged). At most as many bytes as the
  // response's leading length gives and the response holds.
  [[nodiscard]] std::optional<Data> hashedPasswordForUser(const std::string& userName);

 private:
  friend class DSRecord;
  DSNode(std::string name, std::shared_ptr<OstrelDirectoryService> service);

  // The session for this node's calls: the shared one (reopened when closed) or the bound one.
  std::uint32_t _session() const;
  // One node authentication call; logs a failing status. `response` may be null.
  std::int32_t _authenticate(std::string_view method, bool checkOnly,
                             const std::vector<std::span<const std::uint8_t>>& items, platform::DataBuffer* response);

  // DSNodePrivate group (DSNodePrivate.cpp).

  // One query of a record search, run into `buffer` from `continuation`.
  using RecordQuery =
      std::function<platform::DirectoryStatus(platform::DataBuffer*, std::uint32_t*, platform::ContinuationData*)>;
  // The search loop: a 3072-byte buffer doubled on buffer-too-small, continued until none is
  // left. Shared by the node's finds and by records without a node (handle 0).
  static std::optional<Array> _collectRecords(std::uint32_t node, std::uint32_t session, const RecordQuery& query);
  // The records of one filled result buffer as record dictionaries.
  static Array _recordsFromBuffer_count(std::uint32_t node, const platform::DataBuffer& buffer, std::uint32_t count);
  // The values of one node-information attribute, read into a buffer of `bufferSize` bytes;
  // doubled on buffer-too-small when `growBuffer`, read again while a continuation comes back.
  static std::optional<std::vector<std::string>> _nodeInfoValues(std::uint32_t node, std::string_view attributeType,
                                                                 std::uint32_t bufferSize, bool growBuffer);

  std::uint32_t mNodeReference = 0;
  std::string mNodeName;
  std::shared_ptr<OstrelDirectoryService> mDirectoryService;
};

}  // namespace ostrel
