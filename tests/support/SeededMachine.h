// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A sandbox machine seeded through the directory store: the standard groups ("admin" 80,
// "staff" 20, "_lpadmin" 98, "wheel" 0), the user "root" (0), an administrator and an ordinary
// user, both with passwords. Active through OSTREL_ROOT for the test's lifetime.

#include <optional>
#include <string>

#include "tests/support/SandboxRoot.h"

namespace ostrel::test {

class SeededMachine {
 public:
  // The seeded accounts. The passwords are test fixtures of the sandbox only.
  static constexpr const char* kAdminName = "ada";
  static constexpr const char* kAdminPassword = "ada-sandbox-pass";
  static constexpr unsigned kAdminID = 501;
  static constexpr const char* kUserName = "bob";
  static constexpr const char* kUserPassword = "bob-sandbox-pass";
  static constexpr unsigned kUserID = 502;

  SeededMachine();

  [[nodiscard]] const std::string& root() const { return sandbox_.root(); }
  [[nodiscard]] std::string path(const std::string& absolute) const { return sandbox_.path(absolute); }
  [[nodiscard]] const SandboxRoot& sandbox() const { return sandbox_; }
  // The local node's folder in the sandbox.
  [[nodiscard]] std::string nodeFolder() const { return path("/var/db/dslocal/nodes/Default"); }
  // Replaces a user's first authentication authority and password field (nullopt removes the
  // attribute), written straight into the store: how an account is enabled or disabled.
  void setLoginState(const std::string& user, const std::optional<std::string>& authority,
                     const std::optional<std::string>& passwordField) const;

 private:
  SandboxRoot sandbox_;
};

}  // namespace ostrel::test
