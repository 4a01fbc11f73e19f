#pragma once

// Authenticating ostrelctl's write commands as an administrator: the options
// "--auth-user NAME [--password-stdin]", the password (prompted on the terminal without echo, or
// the first line of standard input), an authorization made from it, and DSAuthenticator's
// synchronous form, which starts the helper tool and authenticates the local directory node.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/platform/Authorization.h"

namespace ostrelctl {

struct AuthOptions {
  std::optional<std::string> user;  // --auth-user NAME
  bool passwordFromStdin = false;   // --password-stdin
};

// Takes the authentication options out of `args`; every other argument goes to `*positional`, in
// order. Only the exact option names are options: a value such as "-NO-" or "-YES-" is positional,
// and so is everything after "--". Returns false with `*error` set for another "--" option or an
// --auth-user without a name.
bool parseAuthOptions(std::span<const std::string> args, AuthOptions* options, std::vector<std::string>* positional,
                      std::string* error);

// An administrator's authentication, held while the object lives: the helper tool is connected
// and the local directory node authenticated. Destroying it deauthenticates.
class AdminSession {
 public:
  // Asks for the user's password, verifies it (the user must be an administrator) and
  // authenticates. nullptr with `*error` set when the options name no user, no password is
  // given, the password or the user is refused, or the helper tool does not accept the
  // authorization. The password is never echoed or logged, and its buffers are zeroed.
  [[nodiscard]] static std::unique_ptr<AdminSession> open(const AuthOptions& options, std::string* error);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  [[nodiscard]] const std::string& user() const { return user_; }

 private:
  AdminSession(std::string user, std::shared_ptr<ostrel::platform::Authorization> authorization);
  std::string user_;
  std::shared_ptr<ostrel::platform::Authorization> authorization_;
};

// In DirCommand.cpp: a password from the terminal without echo, or the first line of standard
// input; nullopt on end of input or (confirm) a mismatch.
std::optional<ostrel::platform::SecretBytes> readPassword(const std::string& prompt, bool fromStdin, bool confirm);

}  // namespace ostrelctl
