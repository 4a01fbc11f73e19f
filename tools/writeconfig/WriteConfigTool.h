// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The object writeconfig hands its liaison: it answers WriteConfigProtocol. It is the gate the
// dispatch asks before any message runs: a message must come from the connection the tool looked
// up, and a Gated one (all but authenticateUsingAuthorization: and quit, as the tables mark them)
// only after an authorization has been accepted. No handler checks this itself.
//
// What the tool accepts: the password of a member of "admin" whose account is not disabled,
// verified against the local directory of its system root (behind the machine's password gate
// when the tool runs setuid for another user), or a root credential from a peer whose socket says
// root. No particular
// right is required: the rights the authorization names need only be non-empty names. One
// authorization is checked per run.

#include <memory>
#include <string>

#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/DistributedObjects.h"
#include "tools/writeconfig/UnavailableMessages.h"

namespace ostrel::writeconfig {

class WriteConfigTool final : public UnavailableMessages {
 public:
  // `liaison` is the peer of the connection the tool looked up (credentials taken when it
  // connected); it must outlive the tool's serving. Only messages from it are served.
  explicit WriteConfigTool(const platform::PeerCredentials* liaison) : liaison_(liaison) {}

  // Whether `quit` has arrived, or a refused authorization has ended the run.
  [[nodiscard]] bool quitRequested() const noexcept { return quitRequested_; }
  // Whether an authorization has been accepted.
  [[nodiscard]] bool isAuthenticated() const noexcept { return authenticated_; }

  // Ends the tool once the message has been handled; Open (accepted before authentication too),
  // since the liaison sends it right after a refusal.
  void quit() override;
  // YES when the authorization checks against the local directory of the tool's system root:
  // a password of a member of "admin" whose account is not disabled, or a root credential from a
  // peer whose socket says root. Any failure on the way is NO. Only the first call of a run is
  // checked; a later one is answered NO unchecked (logged), takes back what the first granted and
  // ends the run. When the tool runs elevated for a caller other than root, a password is checked
  // only behind the machine's PasswordCheckGate: after a fixed delay whatever the outcome, never
  // while the account is locked out by its failure records, and each check is recorded as a
  // failure before it is made (cleared when it succeeds). A refusal is logged with the claimed
  // subject's name and the caller's user and process IDs (from its socket), and ends the run once
  // answered, as `quit` does. The credential is never logged or kept.
  bool authenticateUsingAuthorization(const frame::AuthorizationWire& authorization) override;
  // Replaces /etc/hostconfig with `contents` (mode 0644). An empty text (a file whose every
  // variable was removed) makes the file empty.
  void writeHostconfigContents(const std::string& contents) override;
  // Sets PRETTY_HOSTNAME in /etc/machine-info; refuses names isValidComputerName refuses.
  void scSetComputerName(const std::string& name) override;
  // Sets host-name in the [server] section of /etc/avahi/avahi-daemon.conf; refuses names
  // isValidZeroConfName refuses.
  void scSetZeroConfName(const std::string& name) override;
  // Makes the service of `label` start at boot (`enabled`) or no longer start, through the service
  // manager on the tool's system root with the accepted authorization, as the library does in
  // process when it can write the root. YES when the service is now as asked. A label the service
  // label table does not know, has no service for or whose units are not installed is refused
  // ("writeconfig: setService:enabled: refused the label "<label>": <status>"); a change the
  // service manager could not make is logged ("... cannot enable|disable "<label>": <status>").
  bool setService_enabled(const std::string& label, bool enabled) override;

  // ---- Machine preferences and files (FileMessages.cpp) ----
  // Machine preferences go into the machine-wide scope of the current host (any user, current
  // host) of the preference store on the tool's system root; a null domain is the global domain.
  // A write changes the tool's copy of the domain; setMachinePreferencesForDomain stores it
  // (atomically, mode 0644, owned by root:root when the tool runs as root). A null value removes
  // the key; an empty key or a domain that is not a plain file name is refused with a log line.
  void setMachineBOOLValue_forKey_inDomain(bool value, const std::string& key,
                                           const std::optional<std::string>& domain) override;
  void setMachineIntValue_forKey_inDomain(std::uint32_t value, const std::string& key,
                                          const std::optional<std::string>& domain) override;
  void setMachineString_forKey_inDomain(const std::optional<std::string>& value, const std::string& key,
                                        const std::optional<std::string>& domain) override;
  void setMachineArray_forKey_inDomain(const std::optional<Array>& value, const std::string& key,
                                       const std::optional<std::string>& domain) override;
  void setMachineDictionary_forKey_inDomain(const std::optional<Dictionary>& value, const std::string& key,
                                            const std::optional<std::string>& domain) override;
  // The save point: stores the domain's changes (see above); a failure is logged.
  void setMachinePreferencesForDomain(const std::optional<std::string>& domain) override;

  // Every path below is a machine path confined to the system root as RootFiles.h says; a path it
  // refuses, and every failure, is logged ("writeconfig: <selector> <why>") and answers NO (or
  // nothing). Attribute dictionaries take the keys of ostrel/util/UserUtilities.h.
  // Makes the folder and the missing ones above it (0755); the last one gets the attributes
  // (owner and group, mode; default mode 0755), also when it existed already.
  void createPath_attributes(const std::string& path, const std::optional<Dictionary>& attributes) override;
  // Writes the file atomically into its existing folder with the attributes (default mode 0644,
  // the tool's user and group), replacing what was there (a link there is replaced, not followed).
  bool createFileWithContents_path_attributes(const Data& contents, const std::string& path,
                                              const std::optional<Dictionary>& attributes) override;
  // Copies a file, link or folder tree to a destination that must not exist, as copyTree does
  // (owners kept when the tool runs as root).
  bool copyPath_toPath(const std::string& source, const std::string& destination) override;
  // Renames within the root (the destination must not exist); across file systems, a copy then a
  // removal.
  bool movePath_toPath(const std::string& source, const std::string& destination) override;
  // Removes a file, a link (not what it points to) or a whole folder tree.
  bool removeFileAtPath(const std::string& path) override;
  // Gives the folder tree to `owner` (a user name or ID) and `group` (a group name or ID; null
  // leaves the groups); links are re-owned themselves, never followed.
  void setOwner_group_forDirectory(const Value& owner, const Value& group, const std::string& path) override;
  // Renames a home folder: both paths must be folders of the same parent (a home stays beside the
  // others), the old one existing and the new one not. YES when renamed.
  bool renameHomeDirectory_to(const std::string& oldPath, const std::string& newPath) override;
  // The logical size of the tree at the path, as FSUtilities' directorySizeForFSRef counts it;
  // 0 when it cannot be reached.
  std::uint64_t directorySizeAtPath(const std::string& path) override;
  // Sends `signalNumber` to a process of the machine: on the root "/" any process but PID 1 and
  // the tool itself; on an embedded root only processes whose /proc/<pid>/root is that root. The
  // process is reached through a pidfd, so a reused ID cannot redirect the signal.
  void killProcessID_withSignal(std::int32_t processID, std::int32_t signalNumber) override;
  // Creates a home folder from the parameters of a new account ("path", "userID", "groupID",
  // "HomeDirectoryLanguage"; see HomeFolders.h). YES when the home was made whole.
  bool createHomeDirectory(const Dictionary& parameters) override;

  // ---- Accounts and homes (AccountMessages.cpp) ----

  // Writes a gzip-compressed tar of the folder `sourcePath` at `imagePath` (both absolute paths
  // inside the system root, no link followed; see HomeArchive.h), owned by root and the group
  // "admin" with mode 0640 whatever `uid`: the deleted account's ID goes to the next new account,
  // which must not inherit its files. NO (logged) when a path leaves the root or crosses a link,
  // the name is taken, or the archive cannot be written; nothing is then left under that name.
  bool createDiskImage_fromPath_asUID(const std::string& imagePath, const std::string& sourcePath,
                                      std::int32_t uid) override;
  // Gives the account `name` subordinate user and group ID ranges as useradd does (only in the
  // files etc/subuid and etc/subgid that exist; nothing when it has ranges already). NO (logged)
  // for a name the account files cannot hold or when a file cannot be written or is full.
  bool setUpSubordinateIDsForUser(const std::string& name) override;
  // What userdel -r removes beside the home folder: the mail spool var/mail/<name> and the
  // crontab var/spool/cron/crontabs/<name> (each only when it is a regular file owned by `uid`,
  // as userdel checks the mail spool; otherwise left and logged), and the subordinate ID ranges
  // of `name` and of `uid`. YES when nothing of that is left that should have gone.
  bool removeAccountFilesOfUser_userID(const std::string& name, std::int32_t uid) override;

  // ---- Portable and encrypted homes (PortableHomeMessages.cpp) ----

  // ---- Sharing (SharingMessages.cpp) ----

  // ---- Power (PowerMessages.cpp) ----

  // ---- Time (TimeMessages.cpp) ----

  // ---- Host names and the startup disk (HostMessages.cpp) ----

  // The gate: true when the message came over the liaison's connection and, for a Gated one, an
  // authorization has been accepted; otherwise logs "writeconfig: <selector> refused: ..." and
  // answers false.
  [[nodiscard]] bool admits(const char* selector, frame::Admission admission) override;

 private:
  // Whether the message being handled came over the liaison's connection.
  [[nodiscard]] bool fromLiaison() const;
  // Logs the refusal of `subjectName`'s authorization by the caller (`why` after it), and ends the
  // run once the answer is sent.
  void refuseAuthorization(const std::string& subjectName, const std::string& why);
  // Reads (or starts empty when missing), edits and replaces one system file.
  void editSystemFile(const char* selector, const char* absolutePath,
                      std::string (*edit)(std::string_view, std::string_view), const std::string& argument);

  const platform::PeerCredentials* liaison_;
  // The authorization accepted, for the operations that check one again (the service manager's).
  std::shared_ptr<platform::Authorization> authorization_;
  bool authenticated_ = false;
  bool authenticationAnswered_ = false;
  bool quitRequested_ = false;
};

}  // namespace ostrel::writeconfig
