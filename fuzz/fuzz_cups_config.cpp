// SPDX-License-Identifier: LGPL-2.1-or-later
// writeconfig's edits of CUPS's files. For cupsd.conf: every line the printer-sharing setting does
// not own is kept, in order (with closers for sections the input left open and a "<Location />"
// section where there was none); the edited text has one network Port or Listen line and one
// Browsing line, shares printers exactly when asked (judged here and by the library's own reader,
// which the tool's answers come from), keeps remote administration it allowed, and edits to
// itself again. For cups-browsed.conf: one BrowseRemoteProtocols line, the state asked for, every
// other line kept, idempotent.
//
// Input: bit 0 of the first byte is the sharing asked for, bit 1 the browsing; the rest is the text.

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/platform/linux/CupsPrintingSystem.h"
#include "tools/writeconfig/CupsConfig.h"

namespace {

using namespace ostrel::writeconfig;

// Folds ASCII letters only, whatever the locale; other bytes pass unchanged, which suits arbitrary
// fuzz input.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Newline is absent because split has already cut the text there.
bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view strip(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A newline ends a line rather than separating two: "a\n\nb\n" gives "a", "" and "b", with no
// empty line at the end. The views point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Views into the line it was read from. A line that is blank or only a comment leaves present
// false and both views empty.
struct Word {
  std::string_view name;
  std::string_view value;
  bool present = false;
};

// The directive of a line, read as the scheduler does: '#' not after a backslash ends it.
Word wordOf(std::string_view line) {
  std::size_t cut = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && !(i > 0 && line[i - 1] == '\\')) {
      cut = i;
      break;
    }
  }
  const std::string_view body = strip(line.substr(0, cut));
  Word w;
  if (body.empty()) return w;
  w.present = true;
  std::size_t i = 0;
  while (i < body.size() && !blank(body[i])) ++i;
  w.name = body.substr(0, i);
  w.value = strip(body.substr(i));
  // The closing bracket of a section's opening line is dropped from its value: "<Location />"
  // gives the name "<Location" and the value "/". A closing tag such as "</Location>" has no
  // value, so its bracket stays in the name and readConf removes it.
  if (w.name[0] == '<' && !w.value.empty() && w.value.back() == '>')
    w.value = strip(w.value.substr(0, w.value.size() - 1));
  return w;
}

// A value starting with a slash is a socket path, not a network address, so such a line is not
// owned by the setting and must survive the edit.
bool isListen(const Word& w) {
  return w.present && (same(w.name, "port") || same(w.name, "listen")) && !(w.value.size() && w.value[0] == '/');
}
bool isBrowse(const Word& w) {
  return w.present && (same(w.name, "browsing") || same(w.name, "browselocalprotocols"));
}
bool isRule(const Word& w) {
  return w.present && (same(w.name, "order") || same(w.name, "allow") || same(w.name, "deny"));
}

// The line is stripped, but the comparison is exact, including case.
bool inList(std::string_view line, std::initializer_list<const char*> list) {
  const std::string_view t = strip(line);
  for (const char* item : list) {
    if (t == item) return true;
  }
  return false;
}

// The lines of a cupsd.conf with what the sharing setting owns marked, the sections left open and
// whether a "<Location />" section was seen.
struct Reading {
  // Views into the text given to readConf, so that text must outlive the Reading.
  std::vector<std::string_view> kept;
  std::vector<std::string> openNames;
  bool sawRoot = false;
  int listens = 0;
  int browsings = 0;
  // One count of Order lines for each outermost root section; a root section nested in another
  // adds to the outer one's count.
  std::vector<int> ordersPerRoot;
  bool remoteAccess = false;
  // Starts true, so a file without a Browsing line counts as browsing; of several such lines the
  // last decides.
  bool browsing = true;
  bool adminAllowsNetwork = false;
};

// Works in two passes: the first follows the sections and notes which lines lie inside a root
// section, the second decides ownership, which also needs the directive on the following line.
Reading readConf(std::string_view text) {
  Reading r;
  const std::vector<std::string_view> lines = split(text);
  struct Open {
    std::string name;
    bool root;
    bool admin;
  };
  std::vector<Open> stack;
  std::vector<bool> inside(lines.size());
  std::vector<Word> words(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    words[i] = wordOf(lines[i]);
    bool root = false;
    bool admin = false;
    for (const Open& o : stack) {
      root = root || o.root;
      admin = admin || o.admin;
    }
    // Taken before the line acts on the stack, so the line opening an outermost root section
    // counts as outside it.
    inside[i] = root;
    const Word& w = words[i];
    if (!w.present) continue;
    if (w.name.size() >= 2 && w.name[0] == '<' && w.name[1] == '/') {
      std::string_view name = w.name.substr(2);
      if (!name.empty() && name.back() == '>') name.remove_suffix(1);
      // A closing tag matches the innermost open section of its name and also closes whatever was
      // left open within it: with Location then Limit open, "</Location>" empties the stack. A tag
      // that matches nothing changes nothing.
      for (std::size_t k = stack.size(); k-- > 0;) {
        if (same(stack[k].name, name)) {
          bool outerRoot = false;
          bool closesRoot = false;
          // Sections below k stay open and those from k up are closed, so the closing line counts
          // as outside only when no root section remains around it.
          for (std::size_t j = 0; j < stack.size(); ++j) (j < k ? outerRoot : closesRoot) |= stack[j].root;
          if (closesRoot && !outerRoot) inside[i] = false;
          stack.resize(k);
          break;
        }
      }
    } else if (w.name[0] == '<') {
      const bool location = same(w.name.substr(1), "location");
      stack.push_back({std::string(w.name.substr(1)), location && w.value == "/", location && same(w.value, "/admin")});
      if (stack.back().root && !root) {
        r.sawRoot = true;
        r.ordersPerRoot.push_back(0);
      }
    } else if (same(w.name, "allow") && admin && !root && !same(w.value, "localhost") && w.value != "127.0.0.1" &&
               w.value != "::1" && w.value != "[::1]" && !(w.value.size() && w.value[0] == '/')) {
      r.adminAllowsNetwork = true;
    }
    if (root && same(w.name, "order") && !r.ordersPerRoot.empty()) ++r.ordersPerRoot.back();
    if (same(w.name, "port") || same(w.name, "listen")) {
      // "Port 631" is a bare port and so remote; "*:631" leaves the host "*", also remote;
      // "localhost:631" leaves a local host, and a socket path is local too.
      std::string_view host = w.value;
      const auto colon = host.rfind(':');
      const bool portOnly = colon == std::string_view::npos && !host.empty() && host[0] >= '0' && host[0] <= '9';
      if (colon != std::string_view::npos) host = host.substr(0, colon);
      if (portOnly ||
          !(same(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || (host.size() && host[0] == '/')))
        r.remoteAccess = true;
    }
    if (same(w.name, "browsing")) r.browsing = same(w.value, "on") || same(w.value, "yes") || same(w.value, "true");
  }
  for (const Open& o : stack) r.openNames.push_back(o.name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Word& w = words[i];
    const Word next = i + 1 < lines.size() ? words[i + 1] : Word{};
    bool owned = isListen(w) || isBrowse(w) || (inside[i] && isRule(w));
    // These comments are owned only directly above a listener line; the same words elsewhere
    // belong to the user and must be kept. The browsing comments below follow the same rule.
    owned = owned || (isListen(next) && inList(lines[i], {"# Allow remote access",
                                                          "# Only listen for connections from the local machine."}));
    owned = owned || (isBrowse(next) &&
                      inList(lines[i], {"# Share local printers on the local network.", "# Disable printer sharing.",
                                        "# Disable printer sharing and shared printers.",
                                        "# Show shared printers on the local network."}));
    owned =
        owned || (inside[i] && inList(lines[i], {"# Allow shared printing and remote administration...",
                                                 "# Allow remote administration...", "# Allow shared printing...",
                                                 "# Allow remote access...", "# Restrict access to the server..."}));
    if (!owned) r.kept.push_back(lines[i]);
    if (isListen(w)) ++r.listens;
    if (same(w.name, "browsing") && w.present) ++r.browsings;
  }
  return r;
}

void checkCupsd(std::string_view text, bool share) {
  const std::string edited = withPrinterSharing(text, share);
  const Reading before = readConf(text);
  const Reading after = readConf(edited);
  std::vector<std::string> expected(before.kept.begin(), before.kept.end());
  // Sections are closed from the innermost out: Location then Limit left open expects "</Limit>",
  // then "</Location>".
  for (std::size_t k = before.openNames.size(); k-- > 0;) expected.push_back("</" + before.openNames[k] + ">");
  // The new section's own tags count as kept lines, since only the rules and known comments inside
  // it are owned.
  if (!before.sawRoot) {
    expected.emplace_back("<Location />");
    expected.emplace_back("</Location>");
  }
  // Comparing sizes first catches added or lost lines and keeps the indexing below in range. A
  // trap ends the process, which the fuzzer records as a crash.
  if (after.kept.size() != expected.size()) __builtin_trap();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (after.kept[i] != expected[i]) __builtin_trap();
  }
  if (!after.openNames.empty() || after.listens != 1 || after.browsings != 1) __builtin_trap();
  for (const int orders : after.ordersPerRoot) {
    if (orders != 1) __builtin_trap();
  }
  // Sharing takes both halves: with Browsing on but only "Listen localhost:631", nothing is
  // shared.
  const bool shares = after.remoteAccess && after.browsing;
  if (shares != share || ostrel::platform::native::cupsdConfSharesPrinters(edited) != share) __builtin_trap();
  // Remote administration the file allowed stays reachable.
  if (before.adminAllowsNetwork && before.remoteAccess && !after.remoteAccess) __builtin_trap();
  if (withPrinterSharing(edited, share) != edited) __builtin_trap();
}

void checkBrowsed(std::string_view text, bool browse) {
  const std::string edited = withRemotePrinterBrowsing(text, browse);
  const auto owns = [](std::string_view line) {
    const Word w = wordOf(line);
    return w.present && same(w.name, "browseremoteprotocols");
  };
  // No comment line is owned here, unlike in cupsd.conf, so everything but the setting itself must
  // come through in order.
  std::vector<std::string_view> kept;
  for (const std::string_view line : split(text)) {
    if (!owns(line)) kept.push_back(line);
  }
  std::vector<std::string_view> others;
  int settings = 0;
  for (const std::string_view line : split(edited)) {
    if (owns(line)) {
      ++settings;
      // The value must match exactly, in case and inner spacing, once its ends are stripped.
      if (strip(wordOf(line).value) != (browse ? "dnssd cups" : "none")) __builtin_trap();
    } else {
      others.push_back(line);
    }
  }
  if (settings != 1 || others != kept) __builtin_trap();
  if (browsesRemotePrinters(edited) != browse) __builtin_trap();
  if (withRemotePrinterBrowsing(edited, browse) != edited) __builtin_trap();
}

}  // namespace

// Both checks read the same text, so each input exercises both editors. A single byte is a valid
// input and tests an empty file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkCupsd(text, (data[0] & 1) != 0);
  checkBrowsed(text, (data[0] & 2) != 0);
  return 0;
}
