// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The machine's polkitd, run for a test on a private bus of its own (open to every user, as the
// system bus is): in a mount namespace of its own where
// the actions folder holds the project's policy file and the rules folders hold the test's rules
// alone, so neither the machine's rules nor its bus are involved. polkitd looks up users in the
// machine's own account files. Without logind there are no sessions: only the "allow_any"
// defaults and the rules decide.
//
//   PolkitDaemon polkit({"polkit.addRule(...)"});
//   ASSERT_TRUE(polkit.serving()) << polkit.log();
//   setenv("DBUS_SYSTEM_BUS_ADDRESS", polkit.busAddress().c_str(), 1);

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ostrel::test {

class PolkitDaemon {
 public:
  // Starts the bus and polkitd on it with `rules` (JavaScript, one file each), and waits until
  // polkitd owns org.freedesktop.PolicyKit1.
  explicit PolkitDaemon(const std::vector<std::string>& rules);
  ~PolkitDaemon();
  PolkitDaemon(const PolkitDaemon&) = delete;
  PolkitDaemon& operator=(const PolkitDaemon&) = delete;

  [[nodiscard]] bool serving() const { return serving_; }
  [[nodiscard]] const std::string& busAddress() const { return address_; }
  // What polkitd printed.
  [[nodiscard]] std::string log() const;
  // Whether polkitd can run here (installed, and this process may make mount namespaces).
  [[nodiscard]] static bool available();

 private:
  TempDir folder_;
  pid_t busPid_ = -1;
  pid_t pid_ = -1;
  std::string address_;
  bool serving_ = false;
};

}  // namespace ostrel::test
