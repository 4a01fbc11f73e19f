// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// One line per event to the system log, mirrored to standard error when OSTREL_LOG_STDERR=1, and
// to LogCapture hooks in tests. Thread-safe. When the journal's socket exists
// (/run/systemd/journal/socket) a line goes to the journal with its priority (priorityOf) and, for
// the forms below, its source unit (OSTREL_UNIT=, OSTREL_LINE=) and OSTREL_LIBRARY=1; otherwise to
// syslog with that priority under the host program's own name (the library never calls openlog).
//
// The File: field names the source unit: the file's name without its extension, unless the unit
// says otherwise by defining OSTREL_LOG_UNIT before it includes this header (the operation
// groups of a class log their class's name, e.g. UserAdditions.cpp defines it as "User").

#include <string>
#include <string_view>

#include "ostrel/core/Export.h"

namespace ostrel::log {

// The source unit of a __FILE__ path: "ostrel/util/FSUtilities.cpp" gives "FSUtilities".
constexpr std::string_view unitFromPath(std::string_view path) noexcept {
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (const auto dot = path.find('.'); dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

// The syslog priority of a line, from its form: LOG_ERR for "### Error:" lines, LOG_WARNING for
// the other "### " forms and for refusals and failures ("Refused ...", "Could not ..."),
// LOG_DEBUG for the rest (progress and detail).
[[nodiscard]] OSTREL_EXPORT int priorityOf(std::string_view text) noexcept;
// Writes `line` as one log event.
OSTREL_EXPORT void line(std::string_view text);
// "### Error:<status> File:<unit> Line:<line>"
OSTREL_EXPORT void status(long long status, std::string_view unit, int lineNumber);
// "### Error:<message> File:<unit> Line:<line>"
OSTREL_EXPORT void message(std::string_view text, std::string_view unit, int lineNumber);
// "### ToolLiaison is not connected. File:<unit> Line:<line>"
OSTREL_EXPORT void notConnected(std::string_view unit, int lineNumber);

}  // namespace ostrel::log

#ifndef OSTREL_LOG_UNIT
#define OSTREL_LOG_UNIT ::ostrel::log::unitFromPath(__FILE__)
#endif

#define OSTREL_LOG_STATUS(status_) ::ostrel::log::status((status_), OSTREL_LOG_UNIT, __LINE__)
#define OSTREL_LOG_MESSAGE(text_) ::ostrel::log::message((text_), OSTREL_LOG_UNIT, __LINE__)
#define OSTREL_LOG_NOT_CONNECTED() ::ostrel::log::notConnected(OSTREL_LOG_UNIT, __LINE__)
