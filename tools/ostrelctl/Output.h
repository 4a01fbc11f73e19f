// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// What ostrelctl's commands print: JSON (--json, --json=pretty|short|off), tables that stay
// aligned with wide characters and never break on a control character in a value (--no-legend
// leaves out the header line), and colour only on a terminal (never with NO_COLOR set).

#include <CLI/CLI.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace ostrelctl {

using Json = nlohmann::ordered_json;

enum class JsonMode { Off, Pretty, Short };

struct OutputOptions {
  // As given: "off" when --json is absent, "auto" for a bare --json.
  std::string json = "off";
  bool noLegend = false;

  // The JSON form asked for; a bare --json is pretty on a terminal and short otherwise.
  [[nodiscard]] JsonMode jsonMode() const;
};

// --json[=pretty|short|off] on a command that shows something.
void addJsonOption(CLI::App& command, OutputOptions& options);
// --no-legend on a command that prints a table.
void addLegendOption(CLI::App& command, OutputOptions& options);

// Prints `value` and a line feed on standard output: indented by two for Pretty, on one line for
// Short. A byte sequence that is not UTF-8 is written as U+FFFD.
void printJson(const Json& value, JsonMode mode);

// Prints the elements of a JSON array as they come, so a long input needs no memory for its whole
// result. The array is closed by close() or the destructor.
class JsonArrayPrinter {
 public:
  explicit JsonArrayPrinter(JsonMode mode) : mode_(mode) {}
  ~JsonArrayPrinter() { close(); }
  JsonArrayPrinter(const JsonArrayPrinter&) = delete;
  JsonArrayPrinter& operator=(const JsonArrayPrinter&) = delete;
  void add(const Json& element);
  void close();

 private:
  JsonMode mode_;
  std::size_t count_ = 0;
  bool closed_ = false;
};

// `text` as it can be shown on one line of a terminal: backslash, control characters and DEL as
// C escapes ("\\", "\n", "\t", "\x01"), bytes that are not UTF-8 as "\xHH", characters the
// terminal cannot show (unassigned, format controls) as "\u{HHHH}"; everything else as it is.
[[nodiscard]] std::string escapeForTerminal(std::string_view text);

// `text` escaped for the terminal, in double quotes: a name in a message.
[[nodiscard]] std::string quotedForTerminal(std::string_view text);

// The number of terminal columns a UTF-8 text takes (wide characters two, combining marks none),
// as escapeForTerminal leaves it.
[[nodiscard]] std::size_t displayWidth(std::string_view text);

// The standard base64 form of `bytes`, with padding.
[[nodiscard]] std::string base64(const std::vector<std::uint8_t>& bytes);

// Whether to colour what goes to `fd`: it is a terminal other than "dumb", and NO_COLOR is unset
// or empty.
[[nodiscard]] bool colourWanted(int fd);

// A table printed in aligned columns on standard output: a header line (bold on a colour
// terminal) unless --no-legend, then one line per row. Every cell is escaped for the terminal.
class Table {
 public:
  explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
  void addRow(std::vector<std::string> cells);
  void print(const OutputOptions& options) const;

 private:
  std::vector<std::string> headers_;
  std::vector<std::vector<std::string>> rows_;
};

// Lines of "label  value", the labels in one column, values escaped for the terminal.
void printFields(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace ostrelctl
