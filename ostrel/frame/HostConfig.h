// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Threads: libostrel is used from one thread, the one whose GLib main context serves its
// connections; nothing here may be used from two threads at once.

// The variables of the machine's host configuration file, "/etc/hostconfig": lines of a name,
// an equals sign and a value that switch system services on and off at start-up. Read directly;
// written back through the helper tool, keeping the file's comments, blank lines and order and
// changing only the variable lines. Also forwards the computer name and the zero-configuration
// name to the helper tool.
//
// File format as read here: text lines separated by line feeds. A line that is empty or starts
// with '#', a space or a tab is a comment. A variable line starts with a name of ASCII letters and
// digits, then optional blanks, '=', optional blanks and a non-empty value (the rest of the line,
// trailing blanks and quotes included). Any other line is kept as it stands. Names and values are
// UTF-8 bytes. Lines may be of any length.

#include <memory>
#include <optional>
#include <string>

#include "ostrel/core/Export.h"
#include "ostrel/core/Value.h"

namespace ostrel {

// Whether a line is a comment or blank: its first byte is 0, '#', a space or a tab. `line` must
// not be null.
[[nodiscard]] OSTREL_EXPORT bool isCommentOrWhitespace(const char* line);
// The same test on the first byte of the string's UTF-8 form (an empty string is blank).
[[nodiscard]] OSTREL_EXPORT bool isStringCommentOrWhitespace(const std::string& line);

}  // namespace ostrel

namespace ostrel::frame {

class OSTREL_EXPORT HostConfig {
 public:
  // A new HostConfig that has read the file; one that could not read it holds no variables.
  [[nodiscard]] static std::shared_ptr<HostConfig> hostConfigForSystemFile();
  // A HostConfig with no variables.
  [[nodiscard]] static std::shared_ptr<HostConfig> init();

  // A HostConfig with no variables (as init).
  HostConfig();

  // Replaces every variable with those of the file; a later line for a name wins. NO, logging
  // "Could not read /etc/hostconfig.  Check permissions.", when the file cannot be read; the
  // variables are then left as they were.
  bool readFromFileSystem();
  // Sends the new text of the file (contents) to the helper tool, through the authentication
  // gate; silent when the gate is closed, and sends nothing when the file cannot be opened.
  void writeToFileSystem();
  // The complete new text of the file: comment and unparsable lines as they stand, each variable
  // line replaced by the variable's current value ("%s=%s") or dropped when the variable is gone
  // (or already written), and variables the file lacks appended, one line each, in the
  // dictionary's order. nullopt when the file cannot be opened.
  [[nodiscard]] std::optional<std::string> contents() const;
  // The value of a variable, exactly as it stands after the '=' (quotes included), or nullopt.
  [[nodiscard]] std::optional<std::string> valueForVariable(const std::string& name) const;
  // Sets or replaces a variable in memory. A name that is not ASCII letters and digits, or a value
  // holding a line feed, carriage return or NUL, is refused with a log line ("HostConfig: refused
  // ...", naming the variable, never showing the value) and changes nothing.
  void setValue_forVariable(const std::string& value, const std::string& name);
  // Removes a variable from memory; its line goes on the next write.
  void removeVariable(const std::string& name);
  // YES only when the value is exactly "-YES-".
  [[nodiscard]] bool boolForVariable(const std::string& name) const;
  // Stores "-YES-" or "-NO-"; a name setValue_forVariable refuses is refused the same way.
  void setBool_forVariable(bool value, const std::string& name);
  // The text form of the variable dictionary.
  [[nodiscard]] std::string description() const;
  // Sends the computer name to the helper tool (scSetComputerName:). A null or empty name does
  // nothing; a closed gate logs "Must be authenticated to set machine name.". The file and the
  // variables are not touched.
  void setComputerName(const std::optional<std::string>& name);
  // The same for the zero-configuration name (scSetZeroConfName:).
  void setZeroConfName(const std::optional<std::string>& name);

 private:
  // Variable name to value, both strings, in the order first read or set.
  Dictionary _variables;
};

}  // namespace ostrel::frame
