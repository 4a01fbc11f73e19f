// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The library's front to the privileged helper tool for work tied to no model object: machine-wide
// preferences and files the caller's own rights do not reach. Every operation but
// hasOtherConsolerUsers and kickBraskCacher passes the authentication gate (AuthenticationGate.h),
// sends one message to the tool with its arguments unchanged and hands back the tool's answer; a
// tool that is still starting is waited for. With the gate closed an operation logs its refusal
// line (or nothing, for the silent ones) and returns its failure value. Paths and values are
// judged by the tool alone (see writeconfig(8) for what it accepts).
//
// Machine preferences are written into the machine-wide scope of the current host (any user,
// current host). A null domain is refused before the gate ("<operation> recieved NULL for
// domain"); the global domain (platform::kAnyApplicationDomain) travels to the tool as a null
// domain. A null value removes the key. The writes are stored when setMachinePreferencesForDomain
// is sent for the domain.

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// Keys of the file attribute dictionaries of createPath_attributes and
// createFileWithContents_path_attributes. Each is optional; what is absent keeps the tool's
// default (the tool's own user and group, mode 0755 for a folder and 0644 for a file). An owner or
// group is given by ID (integer) or by name (string, looked up in the machine's account files;
// group names as the library writes them, "staff" or "admin", map as GroupNames.h says); when both
// are given the ID wins.
inline constexpr const char* kFileOwnerAccountID = "fileOwnerAccountID";                // integer
inline constexpr const char* kFileOwnerAccountName = "fileOwnerAccountName";            // string
inline constexpr const char* kFileGroupOwnerAccountID = "fileGroupOwnerAccountID";      // integer
inline constexpr const char* kFileGroupOwnerAccountName = "fileGroupOwnerAccountName";  // string
// The permission bits (integer, e.g. 0770 = 504); only 07777 is taken, and set-user-ID and
// set-group-ID bits are refused.
inline constexpr const char* kFilePosixPermissions = "filePosixPermissions";

class OSTREL_EXPORT UserUtilities {
 public:
  UserUtilities() = delete;

  // ---- Machine preferences ----
  // Gate closed: "Cannot setMachineBOOLValue without first being authenticated".
  static void setMachineBOOLValue_forKey_inDomain(bool value, const std::string& key,
                                                  const std::optional<std::string>& domain);
  // Gate closed: "Cannot setMachineIntValue without first being authenticated".
  static void setMachineIntValue_forKey_inDomain(std::uint32_t value, const std::string& key,
                                                 const std::optional<std::string>& domain);
  // A null string removes the key. Gate closed: "Cannot setMachineString without first being
  // authenticated".
  static void setMachineString_forKey_inDomain(const std::optional<std::string>& value, const std::string& key,
                                               const std::optional<std::string>& domain);
  // A null array removes the key. Gate closed: "Cannot setMachineArray without first being
  // authenticated".
  static void setMachineArray_forKey_inDomain(const std::optional<Array>& value, const std::string& key,
                                              const std::optional<std::string>& domain);
  // A null dictionary removes the key. Gate closed: "Cannot setMachineDictionary without first
  // being authenticated".
  static void setMachineDictionary_forKey_inDomain(const std::optional<Dictionary>& value, const std::string& key,
                                                   const std::optional<std::string>& domain);
  // Has the tool store the domain's machine-wide values, so other processes see them. Gate
  // closed: "Cannot setMachinePreferencesForDomain without first being authenticated".
  static void setMachinePreferencesForDomain(const std::optional<std::string>& domain);

  // ---- Files ----
  // The tool's answer. Gate closed: logs "Cannot copyPath:toPath without first being
  // authenticated" and returns false.
  [[nodiscard]] static bool copyPath_toPath(const std::string& source, const std::string& destination);
  // The tool's answer. Gate closed: logs "Cannot movePath:toPath without first being
  // authenticated" and returns false.
  [[nodiscard]] static bool movePath_toPath(const std::string& source, const std::string& destination);
  // The tool's answer. Gate closed: logs "Cannot removeFileAtPath without first being
  // authenticated" and returns false.
  [[nodiscard]] static bool removeFileAtPath(const std::string& path);
  // The tool's answer. `attributes` as writeconfig(8) describes them (owner, group, permissions).
  // Gate closed: logs "Cannot createFileWithContents without first being authenticated" and
  // returns false.
  [[nodiscard]] static bool createFileWithContents_path_attributes(const Data& contents, const std::string& path,
                                                                   const std::optional<Dictionary>& attributes);
  // Has the tool create the folder (and those above it). Silent when the gate is closed.
  static void createPath_attributes(const std::string& path, const std::optional<Dictionary>& attributes);
  // Has the tool give the folder tree to `owner` and `group` (a name or an ID each; a null group
  // leaves the groups). Silent when the gate is closed.
  static void setOwner_group_forDirectory(const Value& owner, const Value& group, const std::string& path);
  // setOwner_group_forDirectory with a null group.
  static void setOwner_forDirectory(const Value& owner, const std::string& path);
  // Has the tool rename a home folder (renameHomeDirectory:to:; its answer is dropped). Silent
  // when the gate is closed.
  static void renameHomeFolder_to(const std::string& currentPath, const std::string& newPath);
  // The size of the folder tree as the tool counts it. Gate closed: 0, silently.
  [[nodiscard]] static std::uint64_t directorySizeAtPath(const std::string& path);

  // ---- Others ----
  // Has the tool signal a process of the machine. Gate closed: logs "Cannot killProcessID
  // without first being authenticated".
  static void killProcessID_withSignal(std::int32_t processID, std::int32_t signalNumber);
  // The tool's status. Gate closed: -1, silently.
  [[nodiscard]] static std::int32_t launchFibreConfig(const Value& argument);
  // Silent when the gate is closed.
  static void setLockSecurePrefs_authString(bool locked, const std::string& authString);
  // Silent when the gate is closed.
  static void setVarrowLockEnclosureState(bool locked);

  // Whether a user besides the caller's own session has completed a login: more than one of the
  // machine's login sessions (platform/LoginSessions.h) is a completed one. False when there is no
  // session list. Not gated.
  [[nodiscard]] static bool hasOtherConsolerUsers();
  // Does nothing.
  static void kickBraskCacher();
};

}  // namespace ostrel
