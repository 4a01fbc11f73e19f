// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Runs the built ostrelctl with an argument vector (no shell in between), in a session of its own
// without a controlling terminal, so a prompt can never wait for a person: what the tool does
// without a terminal is what the tests see.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::test {

struct OstrelctlResult {
  int status = -1;  // the exit status; -1 when the tool did not exit normally
  std::string out;
  std::string err;

  // The first line of the standard error, else of the standard output, without its line feed.
  [[nodiscard]] std::string firstLine() const;
};

// The path of the built tool.
[[nodiscard]] std::string ostrelctlPath();

// Runs ostrelctl with `arguments`, `input` on its standard input (none: empty) and the test's
// environment with `environment` set on top of it.
OstrelctlResult runOstrelctl(const std::vector<std::string>& arguments,
                             const std::optional<std::string>& input = std::nullopt,
                             const std::vector<std::pair<std::string, std::string>>& environment = {});

}  // namespace ostrel::test
