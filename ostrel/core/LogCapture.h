// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Collects the log lines written while it lives, for tests that assert on exact texts. Captures
// nest; each sees every line written during its own lifetime.

#include <mutex>
#include <string>
#include <vector>

#include "ostrel/core/Export.h"

namespace ostrel {

class OSTREL_EXPORT LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines captured so far, in order.
  [[nodiscard]] std::vector<std::string> lines() const;
  // Forgets the lines captured so far.
  void clear();

  // Called by the logger for every line.
  void append(const std::string& line);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel
