// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// The tool's log lines, shared by the files that carry out its messages.

#include <string>
#include <string_view>

#include "ostrel/core/Log.h"

namespace ostrel::writeconfig {

// Logs "writeconfig: <text>".
inline void say(const std::string& text) {
  log::line("writeconfig: " + text);
}

// A name from the wire as it may stand in a log line: control bytes become '?', so that no name
// can end the line or fake another.
inline std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

}  // namespace ostrel::writeconfig
