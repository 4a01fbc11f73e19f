// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tools/writeconfig/CupsConfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "ostrel/core/AsciiText.h"
#include "ostrel/core/TextLines.h"

namespace ostrel::writeconfig {

namespace {

constexpr int kDefaultPort = 631;

// The scheduler counts form feeds and vertical tabs as blanks too.
std::string_view trimmed(std::string_view text) noexcept {
  return ostrel::trimmed(text, " \t\r\f\v");
}

// A line as the CUPS configuration reader sees it: the text before an unescaped '#', its first
// word (the directive) and the rest (the value), with '>' taken off a section's value.
struct Directive {
  std::string_view name;
  std::string_view value;
};

std::optional<Directive> directiveOf(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || line[i - 1] != '\\')) {
      line = line.substr(0, i);
      break;
    }
  }
  line = trimmed(line);
  if (line.empty()) return std::nullopt;
  const auto space = line.find_first_of(" \t\r\f\v");
  Directive directive{line.substr(0, space),
                      space == std::string_view::npos ? std::string_view() : trimmed(line.substr(space))};
  if (directive.name.front() == '<' && !directive.value.empty() && directive.value.back() == '>') {
    directive.value = trimmed(directive.value.substr(0, directive.value.size() - 1));
  }
  return directive;
}

bool isPortOrListen(const Directive& d) {
  return equalsIgnoringCase(d.name, "Port") || equalsIgnoringCase(d.name, "Listen");
}

// A Port or Listen line of the network, as opposed to one of a socket path.
bool isNetworkListen(const Directive& d) {
  return isPortOrListen(d) && !(!d.value.empty() && d.value.front() == '/');
}

bool isLocalAddress(std::string_view host) {
  return equalsIgnoringCase(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1" ||
         (!host.empty() && host.front() == '/');
}

// Whether a Port or Listen value lets other machines in, as cupsctl judges it.
bool isRemoteListen(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos && !value.empty() && std::isdigit(static_cast<unsigned char>(value.front())))
    return true;
  return !isLocalAddress(colon == std::string_view::npos ? value : value.substr(0, colon));
}

std::optional<int> portOf(const Directive& d) {
  std::string_view digits = d.value;
  if (equalsIgnoringCase(d.name, "Listen")) {
    const auto colon = digits.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    digits = digits.substr(colon + 1);
  }
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool isBrowsing(const Directive& d) {
  return equalsIgnoringCase(d.name, "Browsing") || equalsIgnoringCase(d.name, "BrowseLocalProtocols");
}

bool isAccessRule(const Directive& d) {
  return equalsIgnoringCase(d.name, "Order") || equalsIgnoringCase(d.name, "Allow") ||
         equalsIgnoringCase(d.name, "Deny");
}

// The comments cupsctl writes before each group it owns (and those Debian ships in their place).
constexpr std::array<std::string_view, 2> kListenComments = {
    "# Allow remote access",
    "# Only listen for connections from the local machine.",
};
constexpr std::array<std::string_view, 4> kBrowsingComments = {
    "# Share local printers on the local network.",
    "# Disable printer sharing.",
    "# Disable printer sharing and shared printers.",
    "# Show shared printers on the local network.",
};
constexpr std::array<std::string_view, 5> kRootComments = {
    "# Allow shared printing and remote administration...",
    "# Allow remote administration...",
    "# Allow shared printing...",
    "# Allow remote access...",
    "# Restrict access to the server...",
};

template <std::size_t N>
bool isOneOf(std::string_view line, const std::array<std::string_view, N>& comments) {
  const std::string_view text = trimmed(line);
  return std::find(comments.begin(), comments.end(), text) != comments.end();
}

// An open section: its name as written ("Location", "Limit", ...) and whether it is "<Location />".
struct Section {
  std::string name;
  bool root;
};

enum class Kind { Other, NetworkListen, Browsing, RootAccessRule, SectionStart, SectionEnd };

struct Line {
  std::string_view text;
  Kind kind = Kind::Other;
  bool inRoot = false;    // inside a "<Location />" section (its own start and end excluded)
  bool endsRoot = false;  // the end of a "<Location />" section
};

}  // namespace

std::string withPrinterSharing(std::string_view conf, bool share) {
  std::vector<Line> lines;
  std::vector<Section> open;
  const auto inRoot = [&] { return std::any_of(open.begin(), open.end(), [](const Section& s) { return s.root; }); };
  bool remoteAccess = false;
  bool allowInAdmin = false;
  bool allowAll = false;
  bool hadRoot = false;
  std::optional<int> port;
  bool portSeen = false;
  std::string localProtocols;
  std::vector<bool> adminStack;
  for (const std::string_view text : linesOf(conf)) {
    Line line{text};
    line.inRoot = inRoot();
    const bool admin = std::any_of(adminStack.begin(), adminStack.end(), [](bool a) { return a; });
    if (const auto d = directiveOf(text)) {
      if (d->name.starts_with("</")) {
        std::string_view name = d->name.substr(2);
        if (!name.empty() && name.back() == '>') name.remove_suffix(1);
        const auto match = std::find_if(open.rbegin(), open.rend(),
                                        [&](const Section& s) { return equalsIgnoringCase(s.name, name); });
        if (match != open.rend()) {
          const std::size_t keep = static_cast<std::size_t>(open.rend() - match) - 1;
          // Closing a section closes those still open inside it, a "<Location />" among them.
          const auto isRoot = [](const Section& s) { return s.root; };
          const auto cut = open.begin() + static_cast<long>(keep);
          line.endsRoot = std::any_of(cut, open.end(), isRoot) && std::none_of(open.begin(), cut, isRoot);
          open.resize(keep);
          adminStack.resize(keep);
        }
        line.kind = Kind::SectionEnd;
        line.inRoot = line.inRoot && !line.endsRoot;
      } else if (d->name.front() == '<') {
        const std::string_view name = d->name.substr(1);
        const bool isLocation = equalsIgnoringCase(name, "Location");
        const bool root = isLocation && d->value == "/";
        hadRoot = hadRoot || root;
        open.push_back({std::string(name), root});
        adminStack.push_back(isLocation && equalsIgnoringCase(d->value, "/admin"));
        line.kind = Kind::SectionStart;
      } else if (isNetworkListen(*d)) {
        line.kind = Kind::NetworkListen;
        remoteAccess = remoteAccess || isRemoteListen(d->value);
        if (!portSeen) port = portOf(*d);
        portSeen = true;
      } else if (isPortOrListen(*d)) {
        // A socket path: kept where it is.
      } else if (isBrowsing(*d)) {
        line.kind = Kind::Browsing;
        if (equalsIgnoringCase(d->name, "BrowseLocalProtocols")) localProtocols = std::string(d->value);
      } else if (isAccessRule(*d)) {
        if (line.inRoot) line.kind = Kind::RootAccessRule;
        if (equalsIgnoringCase(d->name, "Allow") && !isLocalAddress(d->value)) {
          // A "<Location />" section's rules are the setting's own, also where the file leaves
          // /admin open around it.
          if (admin && !line.inRoot) {
            allowInAdmin = true;
          } else if (equalsIgnoringCase(d->value, "all")) {
            allowAll = true;
          }
        }
      }
    }
    lines.push_back(line);
  }
  // cupsctl counts remote administration as on when /admin lets the network in and the scheduler
  // listens there; sharing (or access from anywhere) makes it listen there, so that is judged by
  // the outcome, which keeps the edit idempotent.
  const bool remoteAdmin = allowInAdmin && (remoteAccess || share || allowAll);
  const bool networkOpen = share || remoteAdmin || allowAll;
  const int portNumber = port.value_or(kDefaultPort);

  std::string out;
  const auto put = [&](std::string_view text) {
    out.append(text);
    out += '\n';
  };
  const auto putListen = [&] {
    if (networkOpen) {
      put(kListenComments[0]);
      put("Port " + std::to_string(portNumber));
    } else {
      put(kListenComments[1]);
      put("Listen localhost:" + std::to_string(portNumber));
    }
  };
  const auto putBrowsing = [&] {
    if (share) {
      put(kBrowsingComments[0]);
      put("Browsing On");
      put("BrowseLocalProtocols " + (localProtocols.empty() ? std::string("dnssd") : localProtocols));
    } else {
      put(kBrowsingComments[1]);
      put("Browsing Off");
    }
  };
  const auto rootComment = [&] {
    if (remoteAdmin && share) return kRootComments[0];
    if (remoteAdmin) return kRootComments[1];
    if (share) return kRootComments[2];
    if (allowAll) return kRootComments[3];
    return kRootComments[4];
  };
  const auto putRootRules = [&](std::string_view indent) {
    put(std::string(indent) + std::string(rootComment()));
    put(std::string(indent) + "Order allow,deny");
    if (networkOpen) put(std::string(indent) + (allowAll ? "Allow all" : "Allow @LOCAL"));
  };

  bool wroteListen = false;
  bool wroteBrowsing = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const Kind next = i + 1 < lines.size() ? lines[i + 1].kind : Kind::Other;
    if ((next == Kind::NetworkListen && isOneOf(line.text, kListenComments)) ||
        (next == Kind::Browsing && isOneOf(line.text, kBrowsingComments)) ||
        (line.inRoot && isOneOf(line.text, kRootComments))) {
      continue;  // the comment of a group this edit writes anew
    }
    switch (line.kind) {
      case Kind::NetworkListen:
        if (!wroteListen) putListen();
        wroteListen = true;
        continue;
      case Kind::Browsing:
        if (!wroteBrowsing) putBrowsing();
        wroteBrowsing = true;
        continue;
      case Kind::RootAccessRule:
        continue;
      default:
        break;
    }
    if (line.endsRoot) putRootRules("  ");
    put(line.text);
  }
  // Sections the file leaves open are closed, innermost first, so nothing appended lands inside.
  for (auto section = open.rbegin(); section != open.rend(); ++section) {
    const bool outermostRoot =
        section->root && std::none_of(std::next(section), open.rend(), [](const Section& s) { return s.root; });
    if (outermostRoot) putRootRules("  ");
    put("</" + section->name + ">");
  }
  if (!wroteListen) putListen();
  if (!wroteBrowsing) putBrowsing();
  if (!hadRoot) {
    put("<Location />");
    putRootRules("  ");
    put("</Location>");
  }
  return out;
}

namespace {

bool isBrowseRemoteProtocols(std::string_view line, std::string_view* value) {
  const auto d = directiveOf(line);
  if (!d || !equalsIgnoringCase(d->name, "BrowseRemoteProtocols")) return false;
  if (value) *value = d->value;
  return true;
}

}  // namespace

bool browsesRemotePrinters(std::string_view conf) {
  std::optional<std::string_view> last;
  for (const std::string_view line : linesOf(conf)) {
    std::string_view value;
    if (isBrowseRemoteProtocols(line, &value)) last = value;
  }
  if (!last) return true;  // cups-browsed's built-in "dnssd cups"
  // Protocols are words separated by blanks or commas; "none" names none.
  std::string_view rest = *last;
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t,");
    if (start == std::string_view::npos) break;
    rest = rest.substr(start);
    const auto end = rest.find_first_of(" \t,");
    const std::string_view word = rest.substr(0, end);
    if (!equalsIgnoringCase(word, "none")) return true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return false;
}

std::string withRemotePrinterBrowsing(std::string_view conf, bool browse) {
  const std::string setting = std::string("BrowseRemoteProtocols ") + (browse ? "dnssd cups" : "none");
  std::string out;
  bool written = false;
  for (const std::string_view line : linesOf(conf)) {
    if (isBrowseRemoteProtocols(line, nullptr)) {
      if (!written) out += setting + '\n';
      written = true;
      continue;
    }
    out.append(line);
    out += '\n';
  }
  if (!written) out += setting + '\n';
  return out;
}

}  // namespace ostrel::writeconfig
