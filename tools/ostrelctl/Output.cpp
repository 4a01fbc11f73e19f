// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/ostrelctl/Output.h"

#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ostrel/core/Utf8.h"

namespace ostrelctl {

JsonMode OutputOptions::jsonMode() const {
  if (json == "off") return JsonMode::Off;
  if (json == "pretty") return JsonMode::Pretty;
  if (json == "short") return JsonMode::Short;
  // What is left is "auto". Standard output is tested at the time of the call, so a bare --json
  // piped into another program gives Short.
  return ::isatty(STDOUT_FILENO) == 1 ? JsonMode::Pretty : JsonMode::Short;
}

void addJsonOption(CLI::App& command, OutputOptions& options) {
  // A bare flag gives "true", taken as "auto".
  command
      .add_flag("--json", options.json,
                "print JSON: pretty (indented) or short (one line); a bare --json is pretty on a terminal and "
                "short otherwise")
      ->type_name("[=pretty|short|off]")
      ->check(CLI::Validator(
          [](std::string& mode) -> std::string {
            if (mode == "true") mode = "auto";
            // The validator's result is the error message, and an empty one accepts the value. The
            // mode comes by reference, so the "auto" set above is what gets stored.
            if (mode == "auto" || mode == "pretty" || mode == "short" || mode == "off") return {};
            return "takes pretty, short or off, not " + mode;
          },
          ""));
}

void addLegendOption(CLI::App& command, OutputOptions& options) {
  command.add_flag("--no-legend", options.noLegend, "leave out the table's header line");
}

namespace {

std::string dumped(const Json& value, JsonMode mode) {
  // An indent of -1 keeps everything on one line, and false leaves non-ASCII characters unescaped.
  // The replace handler matters: the library's default one throws on a string that is not UTF-8.
  return value.dump(mode == JsonMode::Pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace);
}

// wcwidth answers by the thread's locale; the process's stays "C" for the library's sake, so a
// UTF-8 one is used for the call alone. nullptr when the system has none.
locale_t utf8Locale() {
  // Made on the first call and kept for the life of the process, a failed attempt included. The
  // two spellings are tried in turn, since systems differ in the name they know.
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made : ::newlocale(LC_CTYPE_MASK, "C.utf8", nullptr);
  }();
  return locale;
}

// The terminal width of one code point; negative for one the terminal cannot show.
int codePointWidth(char32_t codePoint) {
  const locale_t locale = utf8Locale();
  // Without a UTF-8 locale each code point counts as one column and none is reported as
  // unshowable.
  if (locale == static_cast<locale_t>(nullptr)) return 1;
  const locale_t previous = ::uselocale(locale);
  const int width = ::wcwidth(static_cast<wchar_t>(codePoint));
  ::uselocale(previous);
  return width;
}

// `length` must come from utf8SequenceLength and not be 0. The lead byte gives its low bits and
// each later byte six more: for E2 82 AC the mask is 0xFF >> 4 = 0x0F, so the value goes from 0x2
// to 0x82 to 0x20AC.
char32_t decode(const unsigned char* p, std::size_t length) {
  if (length == 1) return p[0];
  char32_t value = p[0] & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (p[i] & 0x3F);
  return value;
}

std::string hexEscape(unsigned value, const char* format) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string bold(const std::string& text) {
  return "\033[1m" + text + "\033[0m";
}

}  // namespace

void printJson(const Json& value, JsonMode mode) {
  std::cout << dumped(value, mode) << '\n';
}

void JsonArrayPrinter::add(const Json& element) {
  std::string text = dumped(element, mode_);
  if (mode_ == JsonMode::Pretty) {
    // The element one level in.
    std::string indented = "  ";
    // Line feeds inside JSON strings are already escaped, so each one met here is a layout break
    // and can take the extra indent without changing a value.
    for (const char c : text) {
      indented += c;
      if (c == '\n') indented += "  ";
    }
    text = std::move(indented);
  }
  // The separator goes before the element, so nothing has to be known about whether another
  // follows. The first element opens the array instead, which is why close() must handle an empty
  // one itself.
  const char* separator = mode_ == JsonMode::Pretty ? (count_ == 0 ? "[\n" : ",\n") : (count_ == 0 ? "[" : ",");
  std::cout << separator << text;
  ++count_;
}

void JsonArrayPrinter::close() {
  // The destructor calls close() too; the flag keeps the closing bracket from being written twice.
  if (closed_) return;
  closed_ = true;
  if (count_ == 0) {
    std::cout << "[]\n";
  } else {
    std::cout << (mode_ == JsonMode::Pretty ? "\n]\n" : "]\n");
  }
  std::cout.flush();
}

namespace {

// Whether every byte is printable ASCII other than the backslash: the text is shown as it is.
bool plainText(std::string_view text) {
  for (const char c : text) {
    // Bytes from 0x80 up fail either way: where char is signed they are negative and below 0x20,
    // elsewhere they are above 0x7E.
    if (c < 0x20 || c > 0x7E || c == '\\') return false;
  }
  return true;
}

}  // namespace

std::string escapeForTerminal(std::string_view text) {
  if (plainText(text)) return std::string(text);
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += hexEscape(c, "\\x%02x");
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    const std::size_t length = ostrel::utf8SequenceLength(p, end);
    if (length == 0) {
      out += hexEscape(c, "\\x%02x");
      ++p;
      continue;
    }
    const char32_t codePoint = decode(p, length);
    // C1 controls, and what the terminal has no glyph for, would move the cursor or vanish.
    if (codePoint < 0xA0 || codePointWidth(codePoint) < 0) {
      out += hexEscape(static_cast<unsigned>(codePoint), "\\u{%04X}");
    } else {
      out.append(reinterpret_cast<const char*>(p), length);
    }
    p += length;
  }
  return out;
}

std::string quotedForTerminal(std::string_view text) {
  return "\"" + escapeForTerminal(text) + "\"";
}

std::size_t displayWidth(std::string_view text) {
  if (plainText(text)) return text.size();
  std::size_t width = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++width;
      ++p;
      continue;
    }
    std::size_t length = ostrel::utf8SequenceLength(p, end);
    if (length == 0) length = 1;
    // A length of 1 stands for a malformed byte here, which takes one column and is not decoded.
    const int columns = length == 1 ? 1 : codePointWidth(decode(p, length));
    // A negative width would turn into a huge number in the cast, so such a character counts as
    // one column.
    width += columns < 0 ? 1 : static_cast<std::size_t>(columns);
    p += length;
  }
  return width;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Up to three bytes fill a 24-bit group from the top, with zeros for those missing. The single
    // byte 0x4D gives 0x4D0000, whose first two six-bit parts are 19 and 16, so the output is
    // "TQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

bool colourWanted(int fd) {
  if (::isatty(fd) != 1) return false;
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && *noColour != '\0') return false;
  const char* term = std::getenv("TERM");
  // A terminal with TERM unset still gets colour.
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

void Table::addRow(std::vector<std::string> cells) {
  // Missing cells become empty and surplus ones are dropped, so print can index widths by any
  // row's columns.
  cells.resize(headers_.size());
  // Escaped before storing, so that print measures exactly the text it writes.
  for (std::string& cell : cells) cell = escapeForTerminal(cell);
  rows_.push_back(std::move(cells));
}

void Table::print(const OutputOptions& options) const {
  std::vector<std::size_t> widths(headers_.size(), 0);
  if (!options.noLegend) {
    // Headers widen the columns only when they are shown.
    for (std::size_t c = 0; c < headers_.size(); ++c) widths[c] = displayWidth(headers_[c]);
  }
  for (const auto& row : rows_) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], displayWidth(row[c]));
  }
  const bool colour = colourWanted(STDOUT_FILENO);
  // Pads each cell to its column's width plus two blanks: in a column 5 wide, a cell of 3 columns
  // gets 4. Each width is the maximum over the lines printed, so the subtraction cannot go below
  // zero.
  const auto line = [&](const std::vector<std::string>& cells, bool header) {
    std::string out;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      std::string cell = cells[c];
      // The last column is not padded, so no line ends in blanks.
      if (c + 1 < cells.size()) cell.append(widths[c] - displayWidth(cells[c]) + 2, ' ');
      out += cell;
    }
    // Bold is put round the finished line, because its escape sequences would otherwise count as
    // columns in the padding.
    std::cout << (header && colour ? bold(out) : out) << '\n';
  };
  if (!options.noLegend) line(headers_, true);
  for (const auto& row : rows_) line(row, false);
}

void printFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t width = 0;
  for (const auto& field : fields) width = std::max(width, displayWidth(field.first));
  for (const auto& [label, value] : fields) {
    // Only the value is escaped; the label is written as given, so callers must pass one that is
    // fit for the terminal.
    std::cout << label << std::string(width - displayWidth(label) + 2, ' ') << escapeForTerminal(value) << '\n';
  }
}

}  // namespace ostrelctl
