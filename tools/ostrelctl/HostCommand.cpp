// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl host show | set-name NAME | set-pretty-name NAME | set-domains browse|registration
// [DOMAIN...] | dyndns add|remove DOMAIN | dyndns keep-nimbrel: the machine's names and its
// dynamic-DNS domains, read from the files their Linux programs read (/etc/hostname,
// /etc/machine-info, avahi-daemon.conf, /etc/ostrel/dynamic-dns.plist) and changed through the
// helper tool, which checks every value. Changing authenticates as an administrator (a root
// process as root).

#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel/core/PropertyList.h"
#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/settings/host/DynamicDNSConfig.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

namespace platform = ostrel::platform;
using ostrel::Value;

// Shows the machine's names and domains by parsing configuration files directly, and changes them
// through helper calls made inside an administrator's session. For reading, readText loads a whole
// file, small parsers pick out single values, and show gathers them all before printing JSON or
// text. For writing, each lambda in addHostCommand hands its change to changeAs, which opens the
// session, runs the change and reports the outcome. Missing files are not errors when reading:
// they end up as null, an empty list or "-".
std::optional<std::string> readText(const std::string& absolute) {
  std::ifstream in(platform::systemPath(absolute));
  // A file that can't be opened gives no value, while an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Trims blanks at both ends, and the carriage return that a CRLF file leaves after splitting. For
// "  ada " the first kept index is 2 and the last is 4, so 3 characters are copied. Text made only
// of blanks returns early, before the length is computed from npos.
std::string stripped(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline removes the line feed and a final one adds no extra line, so "a\nb\n" gives "a" and
  // "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The host name as systemd reads /etc/hostname.
std::optional<std::string> staticHostname() {
  const auto text = readText("/etc/hostname");
  if (!text) return std::nullopt;
  // The first line that is neither blank nor a comment wins, so "# name", an empty line and
  // "ada-mac" give "ada-mac". A file without such a line counts the same as a missing file.
  for (const std::string& line : linesOf(*text)) {
    const std::string body = stripped(line);
    if (!body.empty() && body[0] != '#') return body;
  }
  return std::nullopt;
}

// An environment-file value: double quotes with backslash escapes, single quotes, or bare.
std::string unquoted(const std::string& value) {
  std::string out;
  // Holds the quote character that is open, or 0 outside quotes. A quote of the other kind inside
  // an open pair is ordinary text, so "Ada's" in double quotes keeps its apostrophe.
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out += value[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> prettyHostname() {
  const auto text = readText("/etc/machine-info");
  if (!text) return std::nullopt;
  for (const std::string& line : linesOf(*text)) {
    const std::string body = stripped(line);
    // 16 is the length of "PRETTY_HOSTNAME=" including the equals sign. The first matching line
    // decides, and an empty value comes back as an empty string, not as missing.
    if (body.starts_with("PRETTY_HOSTNAME=")) return unquoted(body.substr(16));
  }
  return std::nullopt;
}

// A key of the [server] section of avahi-daemon.conf.
std::optional<std::string> avahiServerKey(const std::string& key) {
  const auto text = readText("/etc/avahi/avahi-daemon.conf");
  if (!text) return std::nullopt;
  bool inServer = false;
  for (const std::string& line : linesOf(*text)) {
    const std::string body = stripped(line);
    if (body.starts_with('[')) {
      // Every section header updates the flag, so a key of the same name in another section is
      // ignored.
      inServer = body.starts_with("[server]");
      continue;
    }
    const auto equals = body.find('=');
    // The line is split at its first equals sign and both sides are trimmed: "host-name = ada"
    // matches host-name and gives "ada". A commented-out "#host-name=ada" doesn't match, because
    // the # stays part of the key.
    if (inServer && equals != std::string::npos && stripped(body.substr(0, equals)) == key) {
      return stripped(body.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// Items are trimmed and blank ones dropped, so "a.org, ,b.org" gives two domains. A missing key
// gives an empty list, like a key with no value.
std::vector<std::string> splitList(const std::optional<std::string>& list) {
  std::vector<std::string> parts;
  if (!list) return parts;
  std::istringstream in(*list);
  for (std::string part; std::getline(in, part, ',');) {
    if (!stripped(part).empty()) parts.push_back(stripped(part));
  }
  return parts;
}

// A missing file, a root that is no dictionary, an absent key and a value that is no array all
// give an empty list; entries that aren't strings are skipped. The pointers used here look into
// `state`, which has to outlive them.
std::vector<std::string> stateList(const char* key) {
  std::vector<std::string> list;
  const auto state = ostrel::readPropertyListFile(platform::systemPath("/var/db/DynamicDNS.plist"));
  const ostrel::Dictionary* dictionary = state ? state->dictionaryValue() : nullptr;
  const Value* value = dictionary ? dictionary->find(key) : nullptr;
  if (!value || !value->arrayValue()) return list;
  for (const Value& entry : *value->arrayValue()) {
    if (const std::string* text = entry.stringValue()) list.push_back(*text);
  }
  return list;
}

// Returns an empty string for an empty list, so show tests for that case itself and prints "-".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// All values are read before the output format is chosen, so both formats report the same data.
// JSON gives null for a missing name and [] for an empty list, where text gives "-" for both.
int show(const OutputOptions& output) {
  const auto name = staticHostname();
  const auto pretty = prettyHostname();
  const auto zeroConf = avahiServerKey("host-name");
  const auto browse = splitList(avahiServerKey("browse-domains"));
  const auto registration = stateList("RegistrationDomains");
  const auto dynamic = stateList("DynamicDNSDomains");
  if (output.jsonMode() != JsonMode::Off) {
    const auto orNull = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    printJson(Json{{"hostname", orNull(name)},
                   {"prettyName", orNull(pretty)},
                   {"zeroConfName", orNull(zeroConf)},
                   {"browseDomains", browse},
                   {"registrationDomains", registration},
                   {"dynamicDNSDomains", dynamic}},
              output.jsonMode());
    return kExitSuccess;
  }
  printFields({{"Host name", name.value_or("-")},
               {"Pretty name", pretty.value_or("-")},
               {"Zero-configuration name", zeroConf.value_or("-")},
               {"Browse domains", browse.empty() ? "-" : joined(browse)},
               {"Registration domains", registration.empty() ? "-" : joined(registration)},
               {"Dynamic DNS domains", dynamic.empty() ? "-" : joined(dynamic)}});
  return kExitSuccess;
}

// Runs `change` in an administrator's session; `what` names the change in the messages, `done`
// is printed once it is made.
template <class Change>
int changeAs(const AuthOptions& auth, const std::string& what, const std::string& done, Change change) {
  std::string error;
  // The session has to stay in scope while `change` runs. If it can't be opened, `change` isn't
  // called at all.
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  // Any false from `change` is reported as a refusal, so a lambda must return true only when its
  // change was made.
  if (!change()) return fail("the helper tool refused to " + what + " (see the system log for why)");
  std::cout << done << '\n';
  return kExitSuccess;
}

// An empty list becomes an empty array value, which is what set-domains passes on when no domain
// is given.
Value arrayOf(const std::vector<std::string>& texts) {
  ostrel::Array array;
  for (const auto& text : texts) array.push_back(Value(text));
  return Value(std::move(array));
}

}  // namespace

// Options are bound to shared objects that the lambdas co-own, because parsing and running happen
// after this function has returned. The inner lambdas may capture by reference, since changeAs
// calls them before it returns.
void addHostCommand(CommandLine& line) {
  CLI::App* host = line.addGroup(line.program(), "host", "show and set the machine's names and dynamic-DNS domains");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command =
        line.addCommand(*host, "show", "show the host names and the domains", [output] { return show(*output); });
    addJsonOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*host, "set-name", "set the static host name (/etc/hostname)", [name, auth] {
      return changeAs(*auth, "set the host name " + quotedForTerminal(*name), "the host name is " + *name, [&] {
        return ostrel::DynamicDNSConfig::sharedDynamicDNSConfig()->scWriteHostname(Value(*name));
      });
    });
    command->add_option("NAME", *name, "letters, digits, '-' and '.', such as ada-mac")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*host, "set-pretty-name", "set the pretty name (/etc/machine-info)", [name, auth] {
          return changeAs(*auth, "set the pretty name", "the pretty name is " + quotedForTerminal(*name), [&] {
            auto tool = ostrel::frame::gatedTool("Must be authenticated to set machine name.");
            // Without a usable tool nothing is sent, and changeAs reports the failure.
            if (!tool || tool->empty()) return false;
            tool->scSetComputerName(*name);
            // The setter's outcome isn't taken from the call: the file is read again and its
            // unquoted value compared with the requested name. A missing file or line compares
            // unequal and so counts as failure.
            return prettyHostname() == *name;
          });
        });
    command->add_option("NAME", *name, "any text without control characters, such as \"Ada's laptop\"")
        ->required()
        ->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto kind = std::make_shared<std::string>();
    auto domains = std::make_shared<std::vector<std::string>>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(
        *host, "set-domains", "set the browse domains (avahi) or the registration domains; none clears them",
        [kind, domains, auth] {
          return changeAs(*auth, "set the " + *kind + " domains", "the " + *kind + " domains are set", [&] {
            const auto config = ostrel::DynamicDNSConfig::sharedDynamicDNSConfig();
            // The membership check on KIND lets only two words through, so anything other than
            // "browse" here is "registration".
            return *kind == "browse" ? config->scWriteBrowseDomains(arrayOf(*domains))
                                     : config->scWriteRegistrationDomains(arrayOf(*domains));
          });
        });
    command->add_option("KIND", *kind, "browse or registration")
        ->required()
        ->check(CLI::IsMember({"browse", "registration"}))
        ->type_name("");
    // Not marked as required, so the command may run with an empty list, which is how the domains
    // are cleared.
    command->add_option("DOMAIN", *domains, "the domains, such as example.org")->type_name("");
    addAuthOptions(*command, *auth);
  }
  CLI::App* dyndns = line.addGroup(*host, "dyndns", "change the dynamic-DNS domains");
  for (const bool add : {true, false}) {
    auto domain = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(
        *dyndns, add ? "add" : "remove", add ? "add a dynamic-DNS domain" : "remove a dynamic-DNS domain",
        [domain, auth, add] {
          // Only the failure message uses this phrase; the success sentence is built separately
          // below, because it states the resulting condition rather than the action.
          const std::string what = std::string(add ? "add " : "remove ") + quotedForTerminal(*domain);
          return changeAs(
              *auth, what, add ? *domain + " is a dynamic-DNS domain" : *domain + " is no dynamic-DNS domain", [&] {
                const auto config = ostrel::DynamicDNSConfig::sharedDynamicDNSConfig();
                return add ? config->scAddDynDNSDomain(Value(*domain)) : config->scRemoveDynDNSDomain(Value(*domain));
              });
        });
    command->add_option("DOMAIN", *domain, "such as home.example.org")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command =
        line.addCommand(*dyndns, "keep-nimbrel", "remove every dynamic-DNS domain but the Nimbrel service's", [auth] {
          return changeAs(*auth, "remove the other domains", "only the Nimbrel service's domains are left", [] {
            return ostrel::DynamicDNSConfig::sharedDynamicDNSConfig()->scRemoveNonNimbrelDynDNSDomains();
          });
        });
    addAuthOptions(*command, *auth);
  }
}

}  // namespace ostrelctl
