// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Authentication.h"

#include <unistd.h>

#include "ostrel/frame/DSAuthenticator.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Services.h"
#include "tools/ostrelctl/Password.h"

namespace ostrelctl {

using namespace ostrel;

// Turns the command-line options into an administrator session. AdminSession::open gets an
// authorization either from the authorization service alone, when no user is given, or with a
// named user's password, and both ways then meet at the shared DSAuthenticator. That object counts
// its clients, so each attempt to authenticate is paired with one deauthenticate: in open when it
// fails, in the destructor when it succeeds.
void addPasswordOptions(CLI::App& command, AuthOptions& options) {
  // The parser keeps references into `options` and writes through them while parsing, so the
  // object must outlive the parse.
  command.add_flag("--password-stdin", options.passwordFromStdin,
                   "read the password from the first line of standard input instead of the terminal");
  command.add_flag("--no-ask-password", options.noAskPassword, "fail rather than ask for a password");
}

void addAuthOptions(CLI::App& command, AuthOptions& options) {
  // The callback fills the optional only when the option is given, which lets open tell a missing
  // name from an empty one.
  command
      .add_option_function<std::string>(
          "--auth-user", [&options](const std::string& name) { options.user = name; },
          "authenticate as this administrator (default: root itself for root; elsewhere polkit decides, where it runs)")
      ->type_name("NAME");
  addPasswordOptions(command, options);
}

std::optional<platform::SecretBytes> readPasswordOf(const std::string& user, const AuthOptions& options,
                                                    std::string* error) {
  return readPassword({.prompt = "Password for " + user + ": ",
                       .fromStdin = options.passwordFromStdin,
                       .mayAsk = !options.noAskPassword},
                      error);
}

std::unique_ptr<AdminSession> AdminSession::open(const AuthOptions& options, std::string* error) {
  std::shared_ptr<platform::Authorization> authorization;
  std::string user;
  if (!options.user) {
    // The authority grants the rights to a root process itself; elsewhere polkit decides, when it is
    // the machine's authorization service, asking through the session's agent.
    const platform::AuthorizationStatus status = platform::services().authorization->createAuthorization(
        std::nullopt, nullptr, {"system.preferences"},
        options.noAskPassword ? platform::kAuthorizationFlagDefaults : platform::kAuthorizationFlagInteractionAllowed,
        &authorization);
    // A root process with this status goes on to the next check, as advice to run as root would
    // not help it.
    if (status == platform::errAuthorizationInteractionNotAllowed && ::geteuid() != 0) {
      *error = "this command changes the machine: give --auth-user NAME (an administrator), or run it as root";
      return nullptr;
    }
    // A success status alone is not enough: the pointer is dereferenced below for the subject's
    // name.
    if (status != platform::errAuthorizationSuccess || !authorization) {
      *error = (::geteuid() == 0 ? "the root authorization was refused: " : "polkit did not authorize this change: ") +
               platform::describeAuthorizationStatus(status);
      return nullptr;
    }
    user = authorization->subjectName();
  } else {
    user = *options.user;
    if (user.empty()) {
      *error = "--auth-user needs a user name";
      return nullptr;
    }
    std::optional<platform::SecretBytes> password = readPasswordOf(user, options, error);
    if (!password) return nullptr;
    const platform::AuthorizationStatus status = platform::services().authorization->createAuthorization(
        user, &*password, {"system.preferences"}, platform::kAuthorizationFlagDefaults, &authorization);
    // The authorization keeps the copy the helper needs; ours goes now.
    password->wipe();
    // The status is examined only after the wipe, so the early returns below cannot skip it.
    if (status == platform::errAuthorizationDenied) {
      *error = "authentication as " + user + " failed: wrong password, or not an administrator";
      return nullptr;
    }
    if (status == platform::errAuthorizationPrivilegeNeeded) {
      *error =
          "could not check the password of " + user +
          ": passwords on this machine can be checked only with root's privileges, which this process does not have";
      return nullptr;
    }
    if (status != platform::errAuthorizationSuccess || !authorization) {
      *error = "could not check the password of " + user + ": " + platform::describeAuthorizationStatus(status);
      return nullptr;
    }
  }
  const auto authenticator = frame::DSAuthenticator::sharedDSAuthenticator();
  if (!authenticator->authenticateUsingAuthorizationSync(authorization)) {
    // The reason is narrowed in steps: the liaison's own start failure if it has one; otherwise a
    // connected tool leaves the directory node as the one that refused, and an unconnected tool is
    // reported as not started.
    const std::shared_ptr<frame::ToolLiaison> liaison = frame::ToolLiaison::sharedToolLiaison();
    std::string why = liaison->startFailure();
    if (why.empty()) {
      why = liaison->isConnected() ? "the local directory node did not accept the authorization"
                                   : "the helper tool writeconfig did not start";
    }
    // A client was counted even when the tool did not start; it is given back.
    authenticator->deauthenticate();
    *error = "authentication as " + user + " failed: " + why;
    // No AdminSession exists yet, so no destructor will run for this attempt; the call above is
    // its only release.
    return nullptr;
  }
  return std::unique_ptr<AdminSession>(new AdminSession(user, std::move(authorization)));
}

// Takes no client count itself: open calls this only after the authenticator has accepted the
// authorization, and the destructor gives that count back.
AdminSession::AdminSession(std::string user, std::shared_ptr<platform::Authorization> authorization)
    : user_(std::move(user)), authorization_(std::move(authorization)) {}

// The body runs before the members are destroyed, so authorization_ is still held while the node
// is deauthenticated.
AdminSession::~AdminSession() {
  frame::DSAuthenticator::sharedDSAuthenticator()->deauthenticate();
}

}  // namespace ostrelctl
