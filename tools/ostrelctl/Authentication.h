// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Authenticating ostrelctl's write commands as an administrator: the options --auth-user NAME,
// --password-stdin and --no-ask-password, an authorization made from them, and DSAuthenticator's
// synchronous form, which starts the helper tool and authenticates the local directory node.
// A root process without --auth-user uses the root authorization, with no password.

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/platform/Authorization.h"

namespace ostrelctl {

struct AuthOptions {
  std::optional<std::string> user;  // --auth-user NAME
  bool passwordFromStdin = false;   // --password-stdin
  bool noAskPassword = false;       // --no-ask-password
};

// --auth-user NAME, --password-stdin and --no-ask-password, on a command that changes the machine.
void addAuthOptions(CLI::App& command, AuthOptions& options);
// --password-stdin and --no-ask-password, on a command that checks a password it is given.
void addPasswordOptions(CLI::App& command, AuthOptions& options);

// The password of `user`, read as `options` say ("Password for USER: "); nullopt with `*error`
// set when none was given.
[[nodiscard]] std::optional<ostrel::platform::SecretBytes> readPasswordOf(const std::string& user,
                                                                          const AuthOptions& options,
                                                                          std::string* error);

// An administrator's authentication, held while the object lives: the helper tool is connected
// and the local directory node authenticated. Destroying it deauthenticates.
class AdminSession {
 public:
  // Authenticates: with --auth-user, as that user, whose password is asked for once (or read
  // from standard input) and must check for an administrator; without it, a root process as root
  // and without a password. nullptr with `*error` set when no user is named and the process is
  // not root, no password is given, the password or the user is refused, or the helper tool does
  // not accept the authorization. The password is never echoed or logged, and its buffers are
  // zeroed.
  [[nodiscard]] static std::unique_ptr<AdminSession> open(const AuthOptions& options, std::string* error);
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  // Who is authenticated: the --auth-user name, or "root".
  [[nodiscard]] const std::string& user() const { return user_; }

 private:
  AdminSession(std::string user, std::shared_ptr<ostrel::platform::Authorization> authorization);
  std::string user_;
  std::shared_ptr<ostrel::platform::Authorization> authorization_;
};

}  // namespace ostrelctl
