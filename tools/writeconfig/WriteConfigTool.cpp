// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/WriteConfigTool.h"

#include <ctime>
#include <string_view>

#include "ostrel/core/Log.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/HostNames.h"
#include "ostrel/platform/PasswordCheckGate.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "tools/writeconfig/ConfigFiles.h"
#include "tools/writeconfig/ToolLog.h"

namespace ostrel::writeconfig {

namespace {

// Who sent a message, by the credentials its socket gave when it connected: the one who is asking,
// whatever name the message claims.
std::string callerOf(const platform::PeerCredentials* peer) {
  if (!peer) return "an unknown peer";
  return "user " + std::to_string(peer->uid) + " (pid " + std::to_string(peer->pid) + ")";
}

std::string utcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[32] = "?";
  if (::gmtime_r(&time, &parts)) (void)std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

bool WriteConfigTool::fromLiaison() const {
  const platform::IncomingMessage* message = platform::currentIncomingMessage();
  return liaison_ && message && message->peer == liaison_;
}

bool WriteConfigTool::admits(const char* selector, frame::Admission admission) {
  if (!fromLiaison()) {
    say(std::string(selector) + " refused: it did not come from the connection the tool was started for");
    return false;
  }
  if (admission == frame::Admission::Gated && !authenticated_) {
    say(std::string(selector) + " refused: not authenticated");
    return false;
  }
  return true;
}

void WriteConfigTool::quit() {
  quitRequested_ = true;
}

bool WriteConfigTool::authenticateUsingAuthorization(const frame::AuthorizationWire& authorization) {
  if (!fromLiaison()) {
    const platform::IncomingMessage* message = platform::currentIncomingMessage();
    say("authenticateUsingAuthorization: refused a message from " + callerOf(message ? message->peer : nullptr) +
        ": it did not come from the connection the tool was started for");
    return false;
  }
  // One check per run: a caller that could ask again on the same tool could try passwords as fast
  // as the directory checks them.
  if (authenticationAnswered_) {
    say("authenticateUsingAuthorization: refused \"" + printable(authorization.subjectName) + "\" from " +
        callerOf(liaison_) + ": an authorization was already answered in this run");
    // The liaison asks once; a caller that asks again is not trusted with what was granted.
    authenticated_ = false;
    authorization_.reset();
    quitRequested_ = true;
    return false;
  }
  authenticationAnswered_ = true;
  platform::AuthorizationAuthority* authority = platform::services().authorization;
  if (!authority) {
    refuseAuthorization(authorization.subjectName, " (no authorization authority)");
    return false;
  }
  platform::AuthorizationWire wire;
  wire.subjectName = authorization.subjectName;
  wire.subjectUserID = authorization.subjectUid;
  wire.credentialKind = authorization.credentialKind;
  wire.credential = platform::SecretBytes(std::string_view(
      reinterpret_cast<const char*>(authorization.credential.data()), authorization.credential.size()));
  wire.rights = authorization.rights;
  std::shared_ptr<platform::Authorization> verified;
  platform::AuthorizationStatus status = platform::errAuthorizationDenied;
  // The peer's user comes from its socket, recorded when the tool connected; a root credential
  // counts only from a root peer.
  const auto verify = [&] {
    status = authority->decodeAuthorization(wire, liaison_->uid, liaison_->pidfd, &verified);
    return status == platform::errAuthorizationSuccess && verified && verified->isAuthorized();
  };
  // Installed setuid root, the tool checks passwords its caller could not check itself: each such
  // check passes the machine's password gate (one at a time, a fixed delay, a lock-out), so that
  // no run, cut short or not, is a faster oracle than su. Unelevated it runs as its caller, who
  // either cannot read the password hashes at all or may read them anyway; a root caller needs
  // no oracle. Other credentials check no password.
  const bool gated =
      platform::isElevated() && liaison_->uid != 0 &&
      platform::credentialKindFromName(wire.credentialKind) == platform::AuthorizationCredentialKind::Password;
  if (gated) {
    platform::PasswordCheckGate gate(platform::PasswordCheckGate::Options{.service = "writeconfig"});
    const auto result = gate.check(platform::PasswordCheckGate::localAccount(wire.subjectName), verify);
    if (result.outcome == platform::PasswordCheckGate::Outcome::LockedOut) {
      refuseAuthorization(authorization.subjectName,
                          ": the account is locked out after " + std::to_string(result.state.streak) +
                              " failed password checks, until " + utcText(result.state.lockedUntil) +
                              "; the password was not checked");
      return false;
    }
    if (result.outcome == platform::PasswordCheckGate::Outcome::Unavailable) {
      refuseAuthorization(authorization.subjectName, ": the password was not checked: " + result.problem);
      return false;
    }
  } else {
    (void)verify();
  }
  if (status != platform::errAuthorizationSuccess || !verified || !verified->isAuthorized()) {
    refuseAuthorization(
        authorization.subjectName,
        " (" + std::to_string(status != platform::errAuthorizationSuccess ? status : platform::errAuthorizationDenied) +
            ")");
    return false;
  }
  authenticated_ = true;
  authorization_ = verified;
  say("authenticated " + printable(verified->subjectName()) + " (user " + std::to_string(verified->subjectUserID()) +
      ")");
  return true;
}

void WriteConfigTool::refuseAuthorization(const std::string& subjectName, const std::string& why) {
  say("authenticateUsingAuthorization: refused \"" + printable(subjectName) + "\" from " + callerOf(liaison_) + why);
  // Read by the serving loop only after this message has been answered.
  quitRequested_ = true;
}

bool WriteConfigTool::editSystemFile(const char* selector, const char* absolutePath,
                                     std::string (*edit)(std::string_view, std::string_view),
                                     const std::string& argument) {
  bool missing = false;
  std::string error;
  const std::optional<std::string> current = readSystemFile(absolutePath, &missing, &error);
  if (!current && !missing) {
    say(std::string(selector) + " cannot read " + error);
    return false;
  }
  if (!replaceSystemFile(absolutePath, edit(current.value_or(""), argument), &error)) {
    say(std::string(selector) + " cannot write " + error);
    return false;
  }
  return true;
}

void WriteConfigTool::writeHostconfigContents(const std::string& contents) {
  // An empty text is a file whose every variable was removed; a client that cannot read the file
  // sends nothing at all.
  std::string error;
  if (!replaceSystemFile("/etc/hostconfig", contents, &error)) say("writeHostconfigContents: cannot write " + error);
}

void WriteConfigTool::scSetComputerName(const std::string& name) {
  if (!isValidComputerName(name)) {
    say("scSetComputerName: refused a name that is empty or holds control characters");
    return;
  }
  if (editSystemFile("scSetComputerName:", "/etc/machine-info", &withPrettyHostname, name)) {
    (void)followHostnamed("scSetComputerName:", platform::HostNameKind::Pretty, name);
  }
}

void WriteConfigTool::scSetZeroConfName(const std::string& name) {
  if (!isValidZeroConfName(name)) {
    say("scSetZeroConfName: refused a name that is not one label of 1 to 63 bytes without whitespace, control "
        "characters, '.', '=', '\\', '#' or ';'");
    return;
  }
  if (editSystemFile("scSetZeroConfName:", "/etc/avahi/avahi-daemon.conf", &withAvahiHostName, name)) {
    (void)followHostnamed("scSetZeroConfName:", platform::HostNameKind::ZeroConf, name);
  }
}

bool WriteConfigTool::setService_enabled(const std::string& label, bool enabled) {
  const platform::ServiceStatus status =
      platform::services().serviceManager->setServiceEnabled(label, enabled, authorization_.get());
  if (status == platform::kServiceNoError) return true;
  // The label decides which unit changes: one the table does not lead to an installed unit is the
  // caller's mistake, anything else is the machine's.
  if (status == platform::kServiceUnknownLabel || status == platform::kServiceNotSupported ||
      status == platform::kServiceUnitNotFound) {
    say("setService:enabled: refused the label \"" + printable(label) +
        "\": " + platform::describeServiceStatus(status));
  } else {
    say(std::string("setService:enabled: cannot ") + (enabled ? "enable" : "disable") + " \"" + printable(label) +
        "\": " + platform::describeServiceStatus(status));
  }
  return false;
}

}  // namespace ostrel::writeconfig
