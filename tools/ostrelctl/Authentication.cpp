#include "tools/ostrelctl/Authentication.h"

#include "ostrel/frame/DSAuthenticator.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Services.h"

namespace ostrelctl {

using namespace ostrel;

bool parseAuthOptions(std::span<const std::string> args, AuthOptions* options, std::vector<std::string>* positional,
                      std::string* error) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || !arg.starts_with("--")) {
      positional->push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--auth-user") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        *error = "--auth-user needs a user name";
        return false;
      }
      options->user = args[++i];
    } else if (arg.starts_with("--auth-user=") && arg.size() > 12) {
      options->user = arg.substr(12);
    } else if (arg == "--password-stdin") {
      options->passwordFromStdin = true;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  return true;
}

std::unique_ptr<AdminSession> AdminSession::open(const AuthOptions& options, std::string* error) {
  if (!options.user) {
    *error = "this command needs --auth-user NAME (an administrator)";
    return nullptr;
  }
  const std::string& user = *options.user;
  std::optional<platform::SecretBytes> password =
      readPassword("Password for " + user + ": ", options.passwordFromStdin, false);
  if (!password) {
    *error = "no password given";
    return nullptr;
  }
  std::shared_ptr<platform::Authorization> authorization;
  const platform::AuthorizationStatus status = platform::services().authorization->createAuthorization(
      user, &*password, {"system.preferences"}, platform::kAuthorizationFlagDefaults, &authorization);
  // The authorization keeps the copy the helper needs; ours goes now.
  password->wipe();
  if (status == platform::errAuthorizationDenied) {
    *error = "authentication as " + user + " failed: wrong password, or not an administrator";
    return nullptr;
  }
  if (status == platform::errAuthorizationPrivilegeNeeded) {
    *error = "could not check the password of " + user +
             ": passwords on this machine can be checked only with root's privileges, which this process does not have";
    return nullptr;
  }
  if (status != platform::errAuthorizationSuccess || !authorization) {
    *error = "could not check the password of " + user + " (status " + std::to_string(status) + ")";
    return nullptr;
  }
  const auto authenticator = frame::DSAuthenticator::sharedDSAuthenticator();
  if (!authenticator->authenticateUsingAuthorizationSync(authorization)) {
    const std::shared_ptr<frame::ToolLiaison> liaison = frame::ToolLiaison::sharedToolLiaison();
    std::string why = liaison->startFailure();
    if (why.empty()) {
      why = liaison->isConnected() ? "the local directory node did not accept the authorization"
                                   : "the helper tool writeconfig did not start";
    }
    // A client was counted even when the tool did not start; it is given back.
    authenticator->deauthenticate();
    *error = "authentication as " + user + " failed: " + why;
    return nullptr;
  }
  return std::unique_ptr<AdminSession>(new AdminSession(user, std::move(authorization)));
}

AdminSession::AdminSession(std::string user, std::shared_ptr<platform::Authorization> authorization)
    : user_(std::move(user)), authorization_(std::move(authorization)) {}

AdminSession::~AdminSession() {
  frame::DSAuthenticator::sharedDSAuthenticator()->deauthenticate();
}

}  // namespace ostrelctl
