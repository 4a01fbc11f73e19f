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

  // ---- Accounts and homes (AccountMessages.cpp) ----

  // ---- Portable and encrypted homes (PortableHomeMessages.cpp) ----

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
