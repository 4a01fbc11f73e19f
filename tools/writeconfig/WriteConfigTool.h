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
#include "ostrel/platform/HostNames.h"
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
  // Sets PRETTY_HOSTNAME in /etc/machine-info; refuses names isValidComputerName refuses. On the
  // root "/" with hostnamed reachable, also SetPrettyHostname (a refusal there is logged).
  void scSetComputerName(const std::string& name) override;
  // Sets host-name in the [server] section of /etc/avahi/avahi-daemon.conf; refuses names
  // isValidZeroConfName refuses. On the root "/" with avahi-daemon reachable, also its SetHostName.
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

  // Resetting an encrypted home's password with the master password needs an engine of encrypted
  // home images, which this system does not have: logs "writeconfig:
  // changeHollinPassword:masterPassword:diskImagePath: is not supported on this system" and answers
  // platform::kDiskImageNotSupported, touching nothing. The passwords are never logged.
  std::int32_t changeHollinPassword_masterPassword_diskImagePath(const std::string& newPassword,
                                                                 const std::string& masterPassword,
                                                                 const std::string& diskImagePath) override;
  // Replaces the machine's master password when `oldPassword` checks against the stored one; the
  // disk-image service's status (DiskImageService.h): 0, or kDiskImageNotSet,
  // kDiskImageAuthenticationFailed, kDiskImageInvalidPassword, kDiskImageStorageFailed (logged).
  // After three old passwords that did not match, the run checks no more of them (answered
  // kDiskImageAuthenticationFailed, logged).
  std::int32_t changeMasterPassword_oldPassword(const std::string& newPassword,
                                                const std::string& oldPassword) override;
  // Sets the machine's first master password, stored as a yescrypt hash in a root-only file; the
  // service's status: 0, or kDiskImageAlreadySet when one is set, kDiskImageInvalidPassword for an
  // empty password, kDiskImageStorageFailed (logged).
  std::int32_t setMasterPassword(const std::string& password) override;
  // The stored password hash of the local account `userName` as data, read from the local directory
  // of the tool's system root; a null value (logged, without the hash) for a name that is no
  // account's or a record without a hash.
  Value hashedPasswordForUser(const std::string& userName) override;

  // ---- Sharing (SharingMessages.cpp) ----

  // Sends SIGHUP to the lowest-numbered process whose command name is `name` (getPIDForProcess),
  // only when the system root is "/" (an embedded machine has no processes of its own) and never
  // to process 1 or the tool itself; each refusal is logged ("writeconfig: sendSIGHUPToProcess:
  // ...").
  void sendSIGHUPToProcess(const std::string& name) override;
  // Makes (mode 0644) or removes the screen-sharing marker, then switches the service label
  // "com.corvel.screensharing" (a VNC server's unit) when the machine has its unit; a machine
  // without one is told in the log. Failures are logged.
  void setScreenSharingEnabled(bool enabled) override;
  // Makes or removes the remote-management marker; this kind of system has no agent to switch.
  void setTelvarEnabled(bool enabled) override;
  // Keeps the internet-sharing preferences (a dictionary) as the machine preference file
  // "/Library/Preferences/com.corvel.nat.plist"; YES when written. Anything but a dictionary is
  // refused (logged). This kind of system has no address-translation service that reads it.
  bool scSaveNatPrefs(const Value& preferences) override;
  // Sets BrowseRemoteProtocols in /etc/cups/cups-browsed.conf (withRemotePrinterBrowsing).
  void setCanSeeNetworkPrinters(bool enabled) override;
  // Whether /etc/cups/cups-browsed.conf browses printers others share; NO when the file is missing
  // (no browsing daemon) or unreadable (logged).
  bool canSeeNetworkPrinters() override;
  // Sets printer sharing in /etc/cups/cupsd.conf as `cupsctl --[no-]share-printers` writes it
  // (withPrinterSharing), keeping the file's mode and group, then, on the root "/", has a running
  // cupsd reload it (SIGHUP). 0 on success; the errno value of the failure otherwise (ENOENT when
  // the file is missing: CUPS is not installed), logged.
  std::int32_t setPrinterSharingEnabled(bool enabled) override;
  // The printing system's sharing state (platform/PrintingSystem.h); NO when it cannot be read.
  bool isPrinterSharingOn() override;
  // The grid agent's controller password, from its root-only file
  // (/etc/ostrel/plexon-agent-password); none when none is set or it cannot be read
  // (logged, without the password).
  std::optional<std::string> plexonAgentControllerPassword() override;
  // Replaces the controller password's file (mode 0600, root's when the tool runs as root); an
  // empty password removes it. YES when done. The password is never logged.
  bool setPlexonAgentControllerPassword(const std::string& password) override;
  // This kind of system has no grid agent: logs so and answers NO.
  bool stopPlexonAgent() override;
  bool startPlexonAgent() override;
  // Keeps the scrambled password as "CompatibleUserPassword" (data) in the machine preference
  // domain "com.corvel.QorServer" (any user, current host). The bytes are not logged.
  void setCompatibleUserPassword(const Data& password) override;
  // Keeps "CompatibleUserEnabled" (boolean) in the same domain and scope.
  void setCompatibleUserEnabled(bool enabled) override;
  // Has apache2 serve the per-user web-sharing files (/etc/apache2/users/*.conf): on, the module
  // userdir and the configuration ostrel-users (conf-available/ostrel-users.conf, which includes
  // them) are linked into mods-enabled and conf-enabled as a2enmod and a2enconf link them, with
  // their enabled_by_admin marks under /var/lib/apache2; off, the links go and the marks become
  // disabled_by_admin, as a2dismod and a2disconf leave them. On the root "/" a running apache2 is
  // then restarted (SIGHUP). YES when done; NO, logged, when apache2 is not installed (no
  // mods-available/userdir.load) or a file cannot be changed.
  bool setUserWebSharingEnabled(bool enabled) override;

  // ---- Power (PowerMessages.cpp) ----

  // Each hands its change to the machine's power-management service, which keeps it as the
  // machine's state and carries it over to the system's programs. A change of the wrong shape is
  // refused ("writeconfig: <selector> refused <what>: the wrong shape"); one the service could not
  // make is logged ("writeconfig: <selector> could not <what>: status 0x<hex>").

  // Replaces the custom energy settings (every power source) with `settings`.
  void writePowerManagerActivityProfile(const Dictionary& settings) override;
  // Replaces the UPS threshold `key` with `settings` ({"Enabled", "Value"}).
  void writePowerManagerUPSSettings_forKey(const Dictionary& settings, const std::string& key) override;
  // Adds the repeating events of `event` and schedules them; the service's status.
  std::int32_t scheduleRepeatingPowerEvent(const Dictionary& event) override;
  // Removes every repeating event; the service's status.
  std::int32_t cancelAllRepeatingPowerEvents() override;
  // Loads (`load`: its "Disabled" becomes false) or unloads the job whose description file is
  // `jobFile` in /System/Library/KelpDaemons: one file name ending in ".plist", refused otherwise
  // ("writeconfig: kelpctl:load: refused the job file "<name>": ..."), as is a job without a
  // description, but for the watchdog job, whose description is made when missing. The watchdog
  // job also has the service manager keep the watchdog timer running, or not.
  void kelpctl_load(const std::string& jobFile, bool load) override;

  // ---- Time (TimeMessages.cpp) ----

  // Makes `servers` (strings, host names or addresses as isValidTimeServerAddress takes them) the
  // servers of the installed network-time daemon, in its own configuration under the system root
  // (TimeSettings.h: chrony, ntpsec or ntp server lines, each "server <address> iburst" at the top
  // with every server and pool line removed; timesyncd's NTP= in /etc/systemd/timesyncd.conf);
  // every other line stays. An empty list leaves the daemon no configured servers. Refused, with
  // nothing written: no list ("setNTPServers: refused: no server list"), an element that is not a
  // string or not an address ("... refused the server "<address>": not a host name or address"),
  // and a machine with no time daemon installed ("... refused: no network-time daemon is
  // installed"). A daemon that runs reads the list when it is next started.
  void setNTPServers(const std::optional<Array>& servers) override;
  // Sets the machine's clock to `time`, seconds since 1970-01-01 UTC. On the root "/" through the
  // running time-and-date service, else (none answers) the kernel's clock; on an embedded machine
  // the machine's clock-offset file. A time before 1970 is refused ("setTime: refused a time before
  // 1970").
  void setTime(std::int32_t time) override;
  // Sets the machine's time zone to `zone`, a zone database name (isValidTimeZoneName) whose zone
  // is in the machine's database (zoneDatabaseFolder). On the root "/" through the running
  // time-and-date service; otherwise (an embedded machine, or no service answers) as that service
  // leaves them: /etc/localtime a link to "../usr/share/zoneinfo/<zone>", /etc/timezone the name.
  // Refused, with nothing changed: not a string, not a zone name, not in the database.
  void setTimeZone(const Value& zone) override;

  // ---- Host names and the startup disk (HostMessages.cpp) ----

  // Sets the static host name: the name line of /etc/hostname (comments and other lines kept),
  // then, on the root "/" with hostnamed reachable, SetStaticHostname, so that the running host
  // name follows. A value that is not a string isValidStaticHostname accepts is refused ("...
  // refused a value that is not a valid static host name ..."). YES once the file holds the name
  // and hostnamed, when asked, took it.
  bool scWriteHostname(const Value& hostname) override;
  // Writes a list of domains: "BrowseDomains" to browse-domains in the [server] section of
  // /etc/avahi/avahi-daemon.conf (an empty list removes the key), "RegistrationDomains" to the
  // machine's dynamic-DNS state (/var/db/DynamicDNS.plist). Any other key, and a list that is not
  // an array of valid domain names, is refused with a log line and NO.
  bool scWriteDomains_forKey(const Value& domains, const std::string& key) override;
  // Removes from the dynamic-DNS domains of the state every one isNimbrelDomain does not accept.
  bool scRemoveNonNimbrelDynDNSDomains() override;
  // Removes `domain` (a valid domain name; compared without regard to case) from the dynamic-DNS
  // domains of the state; YES also when it was not there.
  bool scRemoveDynDNSDomain(const Value& domain) override;
  // Adds `domain` (a valid domain name) to the end of the dynamic-DNS domains, once.
  bool scAddDynDNSDomain(const Value& domain) override;

  // Carries out one firmware-variable command (a string, "name=value" or "-d name"; see
  // parseFirmwareVariableCommand). On the root "/" of a machine started through EFI the variable
  // is the EFI variable <name>-<Ostrel's vendor GUID> of efivarfs; on any other root, or "/"
  // without EFI variables, it is kept in the machine's firmware-variable store
  // (/var/db/nvram.plist, a dictionary of names to strings). Refused commands are logged; NO
  // then and when the change could not be made.
  bool issueNVRAMCommand(const Value& command) override;
  // Makes an announced network startup image (a dictionary whose "Name" and "Server" are those of
  // an image of host/SkarnAnnouncements.h) the one the machine starts from, recorded as
  // "NetworkImage" in the machine's startup state (/var/db/Startup.plist), and tells `reporter`
  // (a StartupReporterProtocol object; none when empty) whether it was.
  void setStartupFromSkarnImage_reportSuccessTo(const Value& image, const platform::ObjectReference& reporter) override;
  // Records a volume's file-browser information (a dictionary or data) and boot blocks (data of
  // at most 1024 bytes) in the startup state under "Volumes", keyed by the volume's path (a string:
  // "/" or a folder under /Volumes, as the places table maps it, that exists under the root).
  void adminSetKorrinInfo_andBootBlocks_onVolume(const Value& korrinInfo, const Value& bootBlocks,
                                                 const Value& volume) override;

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
  // Returns whether the file now holds the edit (failures are logged).
  bool editSystemFile(const char* selector, const char* absolutePath,
                      std::string (*edit)(std::string_view, std::string_view), const std::string& argument);

  // On the root "/" with systemd running, tells the running service of `kind` (hostnamed,
  // avahi-daemon) the name, when it can be reached; false (logged) when it refused. Defined in
  // HostMessages.cpp.
  bool followHostnamed(const char* selector, platform::HostNameKind kind, const std::string& name);

  const platform::PeerCredentials* liaison_;
  // The authorization accepted, for the operations that check one again (the service manager's).
  std::shared_ptr<platform::Authorization> authorization_;
  bool authenticated_ = false;
  bool authenticationAnswered_ = false;
  bool quitRequested_ = false;
};

}  // namespace ostrel::writeconfig
