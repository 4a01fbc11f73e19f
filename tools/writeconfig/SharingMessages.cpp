// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's sharing messages: printer sharing in CUPS's own files, the screen-sharing and
// remote-management markers, the grid agent's password, the remote events server's compatibility
// user, the internet-sharing preferences and the hang-up signal.

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostrel/core/PropertyList.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PreferenceStore.h"
#include "ostrel/platform/PrintingSystem.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/CupsConfig.h"
#include "tools/writeconfig/ToolLog.h"
#include "tools/writeconfig/WriteConfigTool.h"

namespace ostrel::writeconfig {

namespace {

constexpr const char* kCupsdConf = "/etc/cups/cupsd.conf";
constexpr const char* kCupsBrowsedConf = "/etc/cups/cups-browsed.conf";
constexpr const char* kScreenSharingMarker = "/Library/Preferences/com.corvel.ScreenSharing.kelpd";
constexpr const char* kRemoteManagementMarker = "/Library/Preferences/com.corvel.RemoteManagement.kelpd";
constexpr const char* kScreenSharingLabel = "com.corvel.screensharing";
constexpr const char* kPlexonAgentPassword = "/etc/ostrel/plexon-agent-password";
constexpr const char* kNatPreferences = "/Library/Preferences/com.corvel.nat.plist";
constexpr const char* kQorServerDomain = "com.corvel.QorServer";
constexpr std::size_t kProcessNameMaxBytes = 16;

// Signals are sent only when this is true, since a process found by name runs on the real system
// and not in another root.
bool onTheRealRoot() {
  return platform::systemRoot() == "/";
}

// Makes (`on`) or removes a marker file; false, logged, on failure.
bool setMarker(const char* selector, const char* marker, bool on) {
  std::string error;
  // The marker is an empty file: its presence alone carries the setting. `error` receives the text
  // that ends the log line.
  const bool done = on ? replaceSystemFile(marker, "", &error) : removeSystemFile(marker, &error);
  if (!done) say(std::string(selector) + " cannot " + (on ? "make " : "remove ") + error);
  return done;
}

// Both calls must name the same domain, user and host, or the synchronize would not cover the
// value just set. It is skipped when setValue fails.
bool setQorServerValue(const char* selector, const char* key, Value value) {
  platform::PreferenceStore& store = *platform::services().preferenceStore;
  const auto user = platform::PreferenceUser::AnyUser;
  const auto host = platform::PreferenceHost::CurrentHost;
  if (!store.setValue(key, std::move(value), kQorServerDomain, user, host) ||
      !store.synchronize(kQorServerDomain, user, host)) {
    say(std::string(selector) + " cannot write the preference domain " + kQorServerDomain);
    return false;
  }
  return true;
}

}  // namespace

// The caller gets no result: each refusal or failure is only logged. The checks run before the
// signal, so that kill sees just a single process ID that may be signalled.
void WriteConfigTool::sendSIGHUPToProcess(const std::string& name) {
  // The length is counted in bytes, not characters. The log line gives the size and leaves out the
  // refused name.
  if (name.empty() || name.size() > kProcessNameMaxBytes) {
    say("sendSIGHUPToProcess: refused a process name of " + std::to_string(name.size()) +
        " bytes: it must have 1 to 16");
    return;
  }
  // The processes this kernel runs belong to the root "/"; an embedded machine has none of its own.
  if (!onTheRealRoot()) {
    say("sendSIGHUPToProcess: \"" + printable(name) + "\" not signalled: the system root " +
        printable(platform::systemRoot()) + " runs no processes of its own");
    return;
  }
  const std::int32_t pid = getPIDForProcess(name);
  // 0 means that nothing was found. It must not reach kill, where a pid of 0 signals every process
  // of the caller's own group.
  if (pid == 0) {
    say("sendSIGHUPToProcess: no process is named \"" + printable(name) + "\"");
    return;
  }
  // SIGHUP ends a process that does not handle it, so a lookup that finds the tool itself would
  // cut off its work.
  if (pid == 1 || pid == ::getpid()) {
    say("sendSIGHUPToProcess: refused to signal \"" + printable(name) + "\" (pid " + std::to_string(pid) + "): it is " +
        (pid == 1 ? "the init process" : "this tool"));
    return;
  }
  // The process may end between the lookup and this call; kill then fails and the reason is
  // logged.
  if (::kill(pid, SIGHUP) != 0) {
    say("sendSIGHUPToProcess: cannot signal \"" + printable(name) + "\" (pid " + std::to_string(pid) +
        "): " + std::strerror(errno));
  }
}

// The marker is changed first and the service after it. If the marker fails, the service is left
// untouched; if the service fails, the marker keeps its new state.
void WriteConfigTool::setScreenSharingEnabled(bool enabled) {
  if (!setMarker("setScreenSharingEnabled:", kScreenSharingMarker, enabled)) return;
  platform::ServiceManager& manager = *platform::services().serviceManager;
  std::string unit;
  // The lookup tells a machine without such a service apart from a switch that fails, and it fills
  // `unit` for the later log line.
  const platform::ServiceStatus found = manager.unitForLabel(kScreenSharingLabel, &unit);
  if (found != platform::kServiceNoError) {
    say(std::string("setScreenSharingEnabled: no VNC server to switch: ") + platform::describeServiceStatus(found));
    return;
  }
  const platform::ServiceStatus status = manager.setServiceEnabled(kScreenSharingLabel, enabled, authorization_.get());
  if (status != platform::kServiceNoError) {
    say(std::string("setScreenSharingEnabled: cannot ") + (enabled ? "enable " : "disable ") + unit + ": " +
        platform::describeServiceStatus(status));
  }
}

// Only the marker changes here; no service is switched, and a failure shows only in the log.
void WriteConfigTool::setTelvarEnabled(bool enabled) {
  (void)setMarker("setTelvarEnabled:", kRemoteManagementMarker, enabled);
}

bool WriteConfigTool::scSaveNatPrefs(const Value& preferences) {
  if (!preferences.dictionaryValue()) {
    say("scSaveNatPrefs: refused preferences that are not a dictionary");
    return false;
  }
  std::string error;
  // The whole text is made before the file is touched, so preferences that cannot be serialized
  // leave the stored ones as they were.
  const std::optional<std::string> xml = serializePropertyList(preferences, &error);
  if (!xml) {
    say("scSaveNatPrefs: refused preferences with no property-list form: " + error);
    return false;
  }
  if (!replaceSystemFile(kNatPreferences, *xml, &error)) {
    say("scSaveNatPrefs: cannot write " + error);
    return false;
  }
  return true;
}

// The setting travels to the edit function as the text "1" or "0", and the lambda turns it back
// into a bool. It captures nothing, so all it needs comes in through its arguments.
void WriteConfigTool::setCanSeeNetworkPrinters(bool enabled) {
  editSystemFile(
      "setCanSeeNetworkPrinters:", kCupsBrowsedConf,
      [](std::string_view conf, std::string_view browse) { return withRemotePrinterBrowsing(conf, browse == "1"); },
      enabled ? "1" : "0");
}

bool WriteConfigTool::canSeeNetworkPrinters() {
  bool missing = false;
  std::string error;
  const std::optional<std::string> conf = readSystemFile(kCupsBrowsedConf, &missing, &error);
  if (!conf) {
    // A missing file is an ordinary "no" and stays out of the log; any other read failure also
    // answers false, but is logged.
    if (!missing) say("canSeeNetworkPrinters cannot read " + error);
    return false;
  }
  return browsesRemotePrinters(*conf);
}

// Returns 0 on success, ENOENT when the configuration file is missing, and EIO when it cannot be
// read or written.
std::int32_t WriteConfigTool::setPrinterSharingEnabled(bool enabled) {
  bool missing = false;
  std::string error;
  const std::optional<std::string> conf = readSystemFile(kCupsdConf, &missing, &error);
  if (!conf) {
    if (missing) {
      say(std::string("setPrinterSharingEnabled: ") + kCupsdConf + " is missing: the printing system is not installed");
      return ENOENT;
    }
    say("setPrinterSharingEnabled: cannot read " + error);
    return EIO;
  }
  // The edit is made on a copy in memory. Comparing it with the original lets a request that
  // changes nothing skip both the write and the signal.
  const std::string edited = withPrinterSharing(*conf, enabled);
  // Debian keeps the file 0640 root:lp; the edit keeps whatever mode and group it has.
  unsigned mode = 0640;
  unsigned group = 0;
  // If the lookup fails, the mode goes back to 0640 whatever the call left in it.
  if (!systemFileModeAndGroup(kCupsdConf, &mode, &group)) mode = 0640;
  // The && keeps replaceSystemFile from running for unchanged text, so an unchanged file is never
  // an error.
  if (edited != *conf && !replaceSystemFile(kCupsdConf, edited, &error, mode, group)) {
    say("setPrinterSharingEnabled: cannot write " + error);
    return EIO;
  }
  // The scheduler reads its configuration again on SIGHUP, as it does after cupsctl's upload.
  if (onTheRealRoot() && edited != *conf && getPIDForProcess("cupsd") != 0) sendSIGHUPToProcess("cupsd");
  // A signal that could not be sent does not alter this result: the file is written, and
  // sendSIGHUPToProcess only logs.
  return 0;
}

bool WriteConfigTool::isPrinterSharingOn() {
  bool on = false;
  // `on` counts only after a state call that returned 0, so a printing system that cannot answer
  // is reported as not sharing.
  return platform::services().printingSystem->printerSharingState(&on) == 0 && on;
}

// The file's content is returned as read, with nothing trimmed. nullopt stands for both a missing
// file and a failed read, and only the second is logged.
std::optional<std::string> WriteConfigTool::plexonAgentControllerPassword() {
  bool missing = false;
  std::string error;
  std::optional<std::string> password = readSystemFile(kPlexonAgentPassword, &missing, &error);
  if (!password) {
    if (!missing) say("plexonAgentControllerPassword cannot read " + error);
    return std::nullopt;
  }
  return password;
}

bool WriteConfigTool::setPlexonAgentControllerPassword(const std::string& password) {
  std::string error;
  // An empty password removes the file instead of storing an empty one. A stored password gets
  // mode 0600, so only the file's owner can read it.
  const bool done = password.empty() ? removeSystemFile(kPlexonAgentPassword, &error)
                                     : replaceSystemFile(kPlexonAgentPassword, password, &error, 0600);
  if (!done)
    say("setPlexonAgentControllerPassword: cannot " + std::string(password.empty() ? "remove " : "write ") + error);
  return done;
}

// The answer is false in every case, so a caller sees a stop that did not happen; startPlexonAgent
// does the same.
bool WriteConfigTool::stopPlexonAgent() {
  say("stopPlexonAgent: this system has no grid agent");
  return false;
}

bool WriteConfigTool::startPlexonAgent() {
  say("startPlexonAgent: this system has no grid agent");
  return false;
}

// The message has no result to return, so a failure is known only from the line setQorServerValue
// logs.
void WriteConfigTool::setCompatibleUserPassword(const Data& password) {
  (void)setQorServerValue("setCompatibleUserPassword:", "CompatibleUserPassword", Value(password));
}

void WriteConfigTool::setCompatibleUserEnabled(bool enabled) {
  (void)setQorServerValue("setCompatibleUserEnabled:", "CompatibleUserEnabled", Value(enabled));
}

namespace {

constexpr const char* kUserDirLoad = "/etc/apache2/mods-available/userdir.load";
constexpr const char* kUsersConf = "/etc/apache2/conf-available/ostrel-users.conf";
// IncludeOptional accepts a pattern that matches no file, so apache2 still starts when no account
// has a configuration there.
constexpr const char* kUsersConfText =
    "# Per-user web sharing: the configuration each account's web folder has (written by ostrel).\n"
    "IncludeOptional /etc/apache2/users/*.conf\n";

// One thing a2enmod or a2enconf switches: its link in the enabled folder, the file it points to
// and its mark in apache2's state folder (kind "module" or "conf").
struct ApacheObject {
  const char* link;
  // Relative to the folder of `link`: from /etc/apache2/mods-enabled,
  // "../mods-available/userdir.load" leads to /etc/apache2/mods-available/userdir.load. It
  // therefore stays right under another system root.
  const char* target;
  // The absolute path of the file `target` leads to, used to test that it exists before linking.
  const char* available;
  // Null for an entry that gets no mark; `name` is read only when this is set.
  const char* kind;
  const char* name;
};
// The module has two links but one mark, so its .conf entry carries no kind and the .load entry
// stands for both.
constexpr ApacheObject kUserWebSharing[] = {
    {"/etc/apache2/mods-enabled/userdir.load", "../mods-available/userdir.load", kUserDirLoad, "module", "userdir"},
    {"/etc/apache2/mods-enabled/userdir.conf", "../mods-available/userdir.conf",
     "/etc/apache2/mods-available/userdir.conf", nullptr, nullptr},
    {"/etc/apache2/conf-enabled/ostrel-users.conf", "../conf-available/ostrel-users.conf", kUsersConf, "conf",
     "ostrel-users"},
};

}  // namespace

// The steps are not undone on failure: the first one that fails ends the loop, and links and marks
// already changed stay so.
bool WriteConfigTool::setUserWebSharingEnabled(bool enabled) {
  const char* selector = "setUserWebSharingEnabled:";
  if (!systemFileExists(kUserDirLoad)) {
    say(std::string(selector) + " apache2 is not installed: " + kUserDirLoad + " is missing");
    return false;
  }
  std::string error;
  // The file has to exist before the loop, which skips an entry whose `available` file is missing.
  // Disabling leaves it in place and removes just the link.
  if (enabled && !replaceSystemFile(kUsersConf, kUsersConfText, &error)) {
    say(std::string(selector) + " cannot write " + error);
    return false;
  }
  for (const ApacheObject& object : kUserWebSharing) {
    // The test applies to enabling only. When disabling, the link's removal is tried even if the
    // file it points to is gone.
    if (enabled && !systemFileExists(object.available)) continue;  // userdir.conf is optional
    const bool linked =
        enabled ? linkSystemFile(object.link, object.target, &error) : removeSystemFile(object.link, &error);
    if (!linked) {
      say(std::string(selector) + " cannot " + (enabled ? "link " : "unlink ") + error);
      return false;
    }
    if (!object.kind) continue;
    // The marks the maintainer scripts read, so that an upgrade keeps what the administrator chose.
    const std::string state = std::string("/var/lib/apache2/") + object.kind + "/";
    // Enabling the "userdir" module makes /var/lib/apache2/module/enabled_by_admin/userdir and
    // removes the same name from disabled_by_admin; disabling does the reverse.
    const std::string mark = state + (enabled ? "enabled_by_admin/" : "disabled_by_admin/") + object.name;
    const std::string stale = state + (enabled ? "disabled_by_admin/" : "enabled_by_admin/") + object.name;
    // The new mark is made before the old one goes, so a failure between the two leaves both marks
    // rather than none.
    if (!replaceSystemFile(mark, "", &error) || !removeSystemFile(stale, &error)) {
      say(std::string(selector) + " cannot mark " + error);
      return false;
    }
  }
  // apache2 reads its configuration again when it restarts, which SIGHUP asks of it.
  if (onTheRealRoot() && getPIDForProcess("apache2") != 0) sendSIGHUPToProcess("apache2");
  // True also when apache2 is not running or could not be signalled: the links are in place for
  // its next start.
  return true;
}

}  // namespace ostrel::writeconfig
