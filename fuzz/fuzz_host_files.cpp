// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's edits of /etc/hostname and of avahi's browse domains, against a reading of the
// files of their own: the edited text keeps every line that is not the edited setting, in order;
// reads back to the name or the domains as the file's program would read them; and edits to
// itself again.
//
// Input: its first byte is the length n of the argument; the argument is the input's last n
// bytes (or all of the rest, when shorter) and the file's text is what lies between. As a host
// name the argument is used whole; as domains it is split at '|'.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/writeconfig/HostFiles.h"

namespace {

using namespace ostrel::writeconfig;

// The file's lines as std::getline gives them, except that a text ending in a line feed has no
// empty line after it.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (const char c : text) {
    if (c == '\n') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

std::string stripped(const std::string& line) {
  std::size_t begin = 0;
  std::size_t end = line.size();
  while (begin < end && blank(line[begin])) ++begin;
  while (end > begin && blank(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

// The host name systemd reads from a hostname file: the first line that is neither blank nor a
// comment, stripped.
std::optional<std::string> hostnameRead(std::string_view text) {
  for (const std::string& line : lines(text)) {
    const std::string body = stripped(line);
    if (!body.empty() && body[0] != '#') return body;
  }
  return std::nullopt;
}

void checkHostname(std::string_view text, std::string_view name) {
  const std::string edited = withStaticHostname(text, name);
  if (hostnameRead(edited) != std::string(name)) __builtin_trap();
  // Every line but the one that was the name is there, in order.
  std::vector<std::string> expected = lines(text);
  bool replaced = false;
  for (std::string& line : expected) {
    const std::string body = stripped(line);
    if (!body.empty() && body[0] != '#') {
      line = std::string(name);
      replaced = true;
      break;
    }
  }
  if (!replaced) expected.emplace_back(name);
  if (lines(edited) != expected) __builtin_trap();
  if (edited.empty() || edited.back() != '\n') __builtin_trap();
  if (withStaticHostname(edited, name) != edited) __builtin_trap();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The lines of an avahi configuration, each marked when it is browse-domains of a [server]
// section, as the daemon's ini reader sees them.
struct Line {
  std::string text;
  bool browse;
};
std::vector<Line> avahiLines(std::string_view text, bool* hasServer, std::vector<std::string>* values) {
  std::vector<Line> out;
  bool inServer = false;
  *hasServer = false;
  for (const std::string& line : lines(text)) {
    const std::string body = stripped(line);
    if (!body.empty() && body[0] == '[' && body.find(']') != std::string::npos) {
      inServer = lower(stripped(body.substr(1, body.find(']') - 1))) == "server";
      *hasServer = *hasServer || inServer;
      out.push_back({line, false});
      continue;
    }
    const auto equals = body.find('=');
    const bool setting = !body.empty() && body[0] != '#' && body[0] != ';' && equals != std::string::npos;
    const bool browse = inServer && setting && lower(stripped(body.substr(0, equals))) == "browse-domains";
    if (browse) values->push_back(stripped(body.substr(equals + 1)));
    out.push_back({line, browse});
  }
  return out;
}

// A browse-domains value split as the daemon splits it: at commas, each part stripped.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : value) {
    if (c == ',') {
      parts.push_back(stripped(current));
      current.clear();
    } else {
      current += c;
    }
  }
  parts.push_back(stripped(current));
  return parts;
}

void checkBrowseDomains(std::string_view text, const std::vector<std::string>& domains) {
  const std::string edited = withAvahiBrowseDomains(text, domains);
  bool hadServer = false;
  bool hasServer = false;
  std::vector<std::string> before;
  std::vector<std::string> after;
  std::vector<std::string> kept;
  for (const Line& line : avahiLines(text, &hadServer, &before)) {
    if (!line.browse) kept.push_back(line.text);
  }
  if (!hadServer && !domains.empty()) {
    if (!kept.empty()) kept.emplace_back("");
    kept.emplace_back("[server]");
  }
  std::vector<std::string> others;
  for (const Line& line : avahiLines(edited, &hasServer, &after)) {
    if (!line.browse) others.push_back(line.text);
  }
  if (others != kept) __builtin_trap();
  if (domains.empty()) {
    if (!after.empty()) __builtin_trap();
  } else if (after.size() != 1 || splitList(after[0]) != domains) {
    __builtin_trap();
  }
  if (withAvahiBrowseDomains(edited, domains) != edited) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t argumentSize = std::min<std::size_t>(data[0], rest.size());
  const std::string_view text = rest.substr(0, rest.size() - argumentSize);
  const std::string_view argument = rest.substr(rest.size() - argumentSize);
  if (isValidStaticHostname(argument)) checkHostname(text, argument);
  std::vector<std::string> domains;
  std::string_view parts = argument;
  bool allValid = true;
  while (!argument.empty()) {
    const auto bar = parts.find('|');
    const std::string_view part = parts.substr(0, bar);
    allValid = allValid && isValidDomainName(part);
    domains.emplace_back(part);
    if (bar == std::string_view::npos) break;
    parts = parts.substr(bar + 1);
  }
  if (allValid) checkBrowseDomains(text, domains);
  return 0;
}
