// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// A sandbox machine: a fresh embedded system root in a temporary folder, made active through
// OSTREL_ROOT for the test's lifetime. Later fixtures seed it with accounts.

#include <optional>
#include <string>

#include "tests/support/TempDir.h"

namespace ostrel::test {

class SandboxRoot {
 public:
  SandboxRoot();
  ~SandboxRoot();
  SandboxRoot(const SandboxRoot&) = delete;
  SandboxRoot& operator=(const SandboxRoot&) = delete;

  [[nodiscard]] const std::string& root() const { return dir_.path(); }
  // The sandbox's view of an absolute system path: where its place (platform::linuxPath) lies in
  // the sandbox.
  [[nodiscard]] std::string path(const std::string& absolute) const;
  // Writes a file at an absolute system path of the sandbox (at its place, as path() says).
  std::string write(const std::string& absolute, const std::string& contents) const;

 private:
  TempDir dir_;
  std::optional<std::string> previousRoot_;
};

}  // namespace ostrel::test
