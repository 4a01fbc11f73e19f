// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Reading a password: from the controlling terminal (/dev/tty) without echo, or, when asked for,
// the first line of standard input. The terminal is put back as it was on every way out: the line
// read, an error, end of input, and SIGINT, SIGTERM, SIGHUP or SIGQUIT (which then end the process
// as they would have). No stdio buffer holds the password; the bytes read are zeroed.

#include <optional>
#include <string>

#include "ostrel/platform/Authorization.h"

namespace ostrelctl {

struct PasswordRequest {
  std::string prompt;      // "Password for ann: "
  bool fromStdin = false;  // the first line of standard input instead of the terminal
  bool mayAsk = true;      // false: fail rather than prompt (--no-ask-password)
  bool confirm = false;    // a new password: asked a second time, and both must agree
};

// The password, or nullopt with `*error` set: no terminal to ask on, asking not allowed, end of
// input before any character, or (confirm) the two entries differ. Asks once (twice to confirm);
// there is no retry.
[[nodiscard]] std::optional<ostrel::platform::SecretBytes> readPassword(const PasswordRequest& request,
                                                                        std::string* error);

}  // namespace ostrelctl
