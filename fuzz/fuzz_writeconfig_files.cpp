// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's edits of the host-name files: for every valid name, the edited text keeps each
// line that does not set the name's key, in order, holds the key exactly once with the name
// recoverable from it, and edits to itself again.
//
// Input: its first byte is the name's length n; the name is the input's last n bytes (or all of
// the rest, when shorter) and the configuration text is what lies between.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/writeconfig/ConfigFiles.h"

namespace {

using namespace ostrel::writeconfig;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Lines without their line feeds; a last line without one is a line.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

// The key and value of a "key = value" line; nullopt for comments, blanks and lines without '='.
struct Setting {
  std::string_view key;
  std::string_view value;
};
std::optional<Setting> settingOf(std::string_view line) {
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() == '#' || text.front() == ';') return std::nullopt;
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return Setting{trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1))};
}

// A value read the way a shell reads a word: quotes removed, backslash escapes resolved.
std::optional<std::string> unquotedShellWord(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '\\') {
      if (++i == word.size()) return std::nullopt;
      out += word[i];
    } else if (c == '\'') {
      const auto close = word.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == word.size()) return std::nullopt;
        if (word[i] == '"') break;
        if (word[i] == '\\' && i + 1 < word.size() &&
            std::string_view("\"\\`$").find(word[i + 1]) != std::string_view::npos) {
          ++i;
        } else if (word[i] == '$' || word[i] == '`') {
          return std::nullopt;  // an expansion: the word is not the literal name
        }
        out += word[i];
      }
    } else if (c == ' ' || c == '\t' || c == '$' || c == '`' || c == ';' || c == '&' || c == '|' || c == '<' ||
               c == '>' || c == '(' || c == ')') {
      return std::nullopt;  // would end the word or expand
    } else {
      out += c;
    }
  }
  return out;
}

void checkMachineInfo(std::string_view text, std::string_view name) {
  const auto setsKey = [](std::string_view line) {
    const auto setting = settingOf(line);
    return setting && setting->key == "PRETTY_HOSTNAME";
  };
  const std::string edited = withPrettyHostname(text, name);
  std::vector<std::string_view> kept;
  for (const std::string_view line : linesOf(text)) {
    if (!setsKey(line)) kept.push_back(line);
  }
  std::vector<std::string_view> others;
  std::size_t keys = 0;
  for (const std::string_view line : linesOf(edited)) {
    if (!setsKey(line)) {
      others.push_back(line);
      continue;
    }
    ++keys;
    if (unquotedShellWord(settingOf(line)->value) != std::string(name)) __builtin_trap();
  }
  if (keys != 1 || others != kept) __builtin_trap();
  if (withPrettyHostname(edited, name) != edited) __builtin_trap();
}

// The lines of an avahi configuration, each marked when it is a [server] section's host-name.
struct AvahiLine {
  std::string_view text;
  bool hostName;
};
std::vector<AvahiLine> avahiLines(std::string_view text, bool* hasServer) {
  std::vector<AvahiLine> lines;
  bool inServer = false;
  *hasServer = false;
  for (const std::string_view line : linesOf(text)) {
    const std::string_view body = trimmed(line);
    const auto close = body.find(']');
    if (!body.empty() && body.front() == '[' && close != std::string_view::npos) {
      inServer = equalsIgnoringCase(trimmed(body.substr(1, close - 1)), "server");
      *hasServer = *hasServer || inServer;
      lines.push_back({line, false});
      continue;
    }
    const auto setting = settingOf(line);
    lines.push_back({line, inServer && setting && equalsIgnoringCase(setting->key, "host-name")});
  }
  return lines;
}

void checkAvahi(std::string_view text, std::string_view name) {
  const std::string edited = withAvahiHostName(text, name);
  bool hadServer = false;
  bool hasServer = false;
  std::vector<std::string_view> kept;
  const std::vector<AvahiLine> before = avahiLines(text, &hadServer);
  for (const AvahiLine& line : before) {
    if (!line.hostName) kept.push_back(line.text);
  }
  // Without a [server] section the edit appends one, set off by a blank line.
  if (!hadServer) {
    if (!before.empty()) kept.push_back("");
    kept.push_back("[server]");
  }
  std::vector<std::string_view> others;
  std::size_t keys = 0;
  for (const AvahiLine& line : avahiLines(edited, &hasServer)) {
    if (!line.hostName) {
      others.push_back(line.text);
      continue;
    }
    ++keys;
    if (settingOf(line.text)->value != name) __builtin_trap();
  }
  if (keys != 1 || others != kept) __builtin_trap();
  if (withAvahiHostName(edited, name) != edited) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t nameSize = std::min<std::size_t>(data[0], rest.size());
  const std::string_view text = rest.substr(0, rest.size() - nameSize);
  const std::string_view name = rest.substr(rest.size() - nameSize);
  if (isValidComputerName(name)) checkMachineInfo(text, name);
  if (isValidZeroConfName(name)) checkAvahi(text, name);
  return 0;
}
