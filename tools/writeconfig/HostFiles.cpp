// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/HostFiles.h"

#include <algorithm>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/TextLines.h"

namespace ostrel::writeconfig {

namespace {

// Checks names and domains, and computes new file texts and lists from old ones, without touching
// a file itself. The text editors split their input into lines, find the one to change and rebuild
// the rest around it; withAvahiBrowseDomains leaves that to withAvahiServerKey, where a missing
// value means removal. The validators decide which strings may enter those texts, and the editors
// do not check again, so callers validate first. Domain lists are built through withDomain, which
// keeps them free of repeats that differ only in case.
bool isLetterOrDigit(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The key of a "key=value" line of an ini-style file, or nullopt for comments, blanks and lines
// without '='.
std::optional<std::string_view> keyOf(std::string_view line) {
  // A commented-out "#browse-domains=x" has no key here, so an edit leaves it in place as a
  // comment.
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() == '#' || text.front() == ';') return std::nullopt;
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(0, equals));
}

// Text after the ']' is ignored and blanks inside the brackets are trimmed, so "[ Server ] x"
// gives "Server". A line without the ']' is no header and does not end the current section.
std::optional<std::string_view> sectionOf(std::string_view line) {
  const std::string_view text = trimmed(line);
  if (text.empty() || text.front() != '[') return std::nullopt;
  const auto close = text.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return trimmed(text.substr(1, close - 1));
}

// Sets (or, with nullopt, removes) `key` in the [server] sections of an avahi configuration.
std::string withAvahiServerKey(std::string_view conf, std::string_view key, const std::optional<std::string>& value) {
  // The first pass classifies each line and the second writes the output, because where the
  // setting goes depends on whether a key appears further down. The views point into `conf`, which
  // must outlive them.
  struct Line {
    std::string_view text;
    bool serverHeader = false;
    bool isKey = false;
  };
  std::vector<Line> lines;
  bool inServer = false;
  for (const std::string_view text : linesOf(conf)) {
    Line line{text};
    if (const auto section = sectionOf(text)) {
      // A header of another section switches this off again, so a key of the same name elsewhere
      // is not touched.
      inServer = equalsIgnoringCase(*section, "server");
      line.serverHeader = inServer;
    } else if (const auto k = keyOf(text); inServer && k && equalsIgnoringCase(*k, key)) {
      line.isKey = true;
    }
    lines.push_back(line);
  }
  const bool hasKey = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.isKey; });
  const bool hasSection = std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.serverHeader; });
  const std::string setting = value ? std::string(key) + "=" + *value : std::string();
  std::string out;
  // Starting as true for a removal means no setting is ever written, while the key lines are still
  // dropped.
  bool written = !value;
  for (const Line& line : lines) {
    if (line.isKey) {
      if (!written) out += setting + '\n';
      written = true;
      continue;
    }
    out.append(line.text);
    out += '\n';
    // Runs only when no [server] section has the key; otherwise the setting would appear here and
    // the existing line would be lost further down. With several [server] headers only the first
    // gets it.
    if (line.serverHeader && !hasKey && !written) {
      out += setting + '\n';
      written = true;
    }
  }
  // Without a [server] header nothing can have been written yet. The blank line sets the new
  // section apart from earlier text and is left out for an empty file.
  if (!hasSection && value) {
    if (!out.empty()) out += '\n';
    out += "[server]\n" + setting + '\n';
  }
  return out;
}

}  // namespace

bool isValidStaticHostname(std::string_view name) noexcept {
  if (name.empty() || name.size() > kMaxStaticHostname) return false;
  // As hostname_is_valid walks the name: `dot` and `hyphen` say what the last character was, and
  // start true so that neither may come first.
  bool dot = true;
  bool hyphen = true;
  for (const char c : name) {
    if (c == '.') {
      // Refuses "a..b" for its empty label and "a-.b" for a label ending in '-'. The '-' branch
      // refuses "a.-b", but "a--b" passes.
      if (dot || hyphen) return false;
      dot = true;
      hyphen = false;
    } else if (c == '-') {
      if (dot) return false;
      dot = false;
      hyphen = true;
    } else {
      if (!isLetterOrDigit(c)) return false;
      dot = false;
      hyphen = false;
    }
  }
  // Catches what only the end of the name shows: a trailing '.' or '-'.
  return !dot && !hyphen;
}

std::string withStaticHostname(std::string_view hostnameFile, std::string_view name) {
  std::string out;
  bool written = false;
  for (const std::string_view line : linesOf(hostnameFile)) {
    const std::string_view text = trimmed(line);
    // Only the first such line is replaced: "# local\nold\nmore\n" with "new" becomes "#
    // local\nnew\nmore\n".
    if (!written && !text.empty() && text.front() != '#') {
      out.append(name);
      written = true;
    } else {
      out.append(line);
    }
    out += '\n';
  }
  if (!written) {
    out.append(name);
    out += '\n';
  }
  return out;
}

bool isValidDomainName(std::string_view domain) noexcept {
  if (domain.empty() || domain.size() > 253) return false;
  while (true) {
    const auto dot = domain.find('.');
    // For the last label `dot` is npos and substr takes all that is left, so it passes the same
    // checks. "a.b." leaves an empty label after its final dot and is refused.
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char c) { return isLetterOrDigit(c) || c == '-' || c == '_'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    domain = domain.substr(dot + 1);
  }
}

std::string withAvahiBrowseDomains(std::string_view conf, const std::vector<std::string>& domains) {
  if (domains.empty()) return withAvahiServerKey(conf, "browse-domains", std::nullopt);
  std::string list;
  for (const std::string& domain : domains) list += (list.empty() ? "" : ", ") + domain;
  return withAvahiServerKey(conf, "browse-domains", list);
}

bool isNimbrelDomain(std::string_view domain) noexcept {
  constexpr std::string_view kService = "nimbrel.com";
  if (equalsIgnoringCase(domain, kService)) return true;
  return domain.size() > kService.size() && domain[domain.size() - kService.size() - 1] == '.' &&
         equalsIgnoringCase(domain.substr(domain.size() - kService.size()), kService);
}

// One bad entry refuses the whole array. An empty array is valid and gives an empty list, not
// nullopt.
std::optional<std::vector<std::string>> domainList(const Value& value) {
  const Array* array = value.arrayValue();
  if (!array) return std::nullopt;
  std::vector<std::string> domains;
  for (const Value& entry : *array) {
    const std::string* domain = entry.stringValue();
    if (!domain || !isValidDomainName(*domain)) return std::nullopt;
    domains = withDomain(std::move(domains), *domain, true);
  }
  return domains;
}

// Entries that are not strings are skipped, so a caller that writes the result back drops them
// from the state.
std::vector<std::string> stringsAt(const Dictionary& state, std::string_view key) {
  std::vector<std::string> strings;
  const Value* value = state.find(key);
  const Array* array = value ? value->arrayValue() : nullptr;
  if (!array) return strings;
  for (const Value& entry : *array) {
    if (const std::string* text = entry.stringValue()) strings.push_back(*text);
  }
  return strings;
}

std::vector<std::string> withDomain(std::vector<std::string> domains, const std::string& domain, bool add) {
  const auto same = [&](const std::string& d) { return equalsIgnoringCase(d, domain); };
  if (add) {
    // An entry already there keeps its spelling and place: adding "Example.org" to a list with
    // "example.org" changes nothing.
    if (std::none_of(domains.begin(), domains.end(), same)) domains.push_back(domain);
  } else {
    std::erase_if(domains, same);
  }
  return domains;
}

bool isValidFirmwareVariableName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return isLetterOrDigit(c) || c == '-' || c == '_' || c == '.'; });
}

std::optional<FirmwareVariableCommand> parseFirmwareVariableCommand(std::string_view text) {
  // The rest of the text must be a valid name, so "-d x=1" is refused for its '=' and not read as
  // setting a variable.
  if (text.starts_with("-d ")) {
    const std::string_view name = text.substr(3);
    if (!isValidFirmwareVariableName(name)) return std::nullopt;
    return FirmwareVariableCommand{std::string(name), std::nullopt};
  }
  // Only the first '=' splits: "a=b=c" sets a to "b=c". "a=" sets an empty value, which is
  // distinct from the nullopt that means delete.
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = text.substr(0, equals);
  const std::string_view value = text.substr(equals + 1);
  if (!isValidFirmwareVariableName(name) || value.size() > kMaxFirmwareVariableValue ||
      value.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return FirmwareVariableCommand{std::string(name), std::string(value)};
}

}  // namespace ostrel::writeconfig
