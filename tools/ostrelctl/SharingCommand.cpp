// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl sharing list | enable LABEL | disable LABEL | pid NAME: the machine's network services
// by their service labels, as the service label table maps them to systemd units, and the
// processes that run. Switching a service authenticates as an administrator (a root process as
// root) and edits the unit's links under the system root.
// ostrelctl sharing printers|screen|web show|on|off: printer sharing (CUPS's cupsd.conf), screen
// sharing (its marker and a VNC server's unit) and the web server (apache2's unit and its
// ServerName); switching authenticates the same way.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/frame/AuthenticationGate.h"
#include "ostrel/frame/ServiceSwitch.h"
#include "ostrel/frame/ToolLiaison.h"
#include "ostrel/platform/Authorization.h"
#include "ostrel/platform/Paths.h"
#include "ostrel/platform/PrintingSystem.h"
#include "ostrel/platform/ServiceManager.h"
#include "ostrel/platform/Services.h"
#include "ostrel/settings/sharing/InternetServices.h"
#include "ostrel/settings/sharing/PrinterSharingConfig.h"
#include "ostrel/settings/sharing/TelvarConfig.h"
#include "ostrel/settings/sharing/WebServerConfig.h"
#include "ostrel/settings/sharing/getPIDForProcess.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

namespace platform = ostrel::platform;

// The longest name getPIDForProcess takes, in bytes.
constexpr std::size_t kProcessNameMaxBytes = 16;

// Gives the service manager held by the platform services, which answers the label and unit
// queries below. The pointer must be set before a command runs, since it is dereferenced here
// directly.
platform::ServiceManager& manager() {
  return *platform::services().serviceManager;
}

// A label's state on the machine: the unit that carries it (the installed one, else the first the
// table names) and whether that unit is installed and switched on.
struct ServiceState {
  std::string label;
  // Empty only when no installed unit was found and the table names none for the label; otherwise
  // it holds a unit name even if that unit is not on the machine.
  std::optional<std::string> unit;
  // True when the table names at least one unit for the label, whether or not one is installed.
  bool supported = false;
  bool installed = false;
  // Read from the machine only for an installed unit, so it stays false for a label whose units
  // are absent.
  bool enabled = false;
};

// Builds the state from the table row and two queries to the service manager. The row alone
// settles whether the label is supported, and the machine settles the rest.
ServiceState stateOf(const platform::ServiceLabel& row) {
  ServiceState state{.label = row.label, .supported = !row.units.empty()};
  std::string unit;
  // Any status but success counts as not installed here, so a listing goes on with its other rows
  // where change() would stop with a message.
  if (manager().unitForLabel(row.label, &unit) == platform::kServiceNoError) {
    state.unit = unit;
    state.installed = true;
    state.enabled = manager().isServiceEnabled(row.label);
  } else if (state.supported) {
    // The first unit in the row stands in for display: with a.service and b.service named and
    // neither installed, the row shows a.service as not installed.
    state.unit = row.units.front();
  }
  return state;
}

// Puts the separator before a text once something has been written, so "a" and "b" with ", " give
// "a, b", a single text gets no separator and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, const char* separator) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

// Prints one entry per row of the table, in the table's order. Services that are not supported or
// not installed are listed too, so the output shows what could be switched and not just what can
// be.
int list(const OutputOptions& output) {
  const std::vector<platform::ServiceLabel> rows = manager().serviceLabels();
  // An empty table is taken as one that could not be read, so it ends in a failure and not in an
  // empty listing.
  if (rows.empty()) return fail("cannot read the service label table");
  if (output.jsonMode() != JsonMode::Off) {
    Json list = Json::array();
    for (const auto& row : rows) {
      const ServiceState state = stateOf(row);
      // In JSON a missing unit is null and the flags stay separate booleans, while the table folds
      // support into its INSTALLED column.
      list.push_back(Json{{"label", state.label},
                          {"unit", state.unit ? Json(*state.unit) : Json(nullptr)},
                          {"installed", state.installed},
                          {"enabled", state.enabled},
                          {"supported", state.supported}});
    }
    printJson(list, output.jsonMode());
    return kExitSuccess;
  }
  Table table({"LABEL", "UNIT", "INSTALLED", "ENABLED"});
  for (const auto& row : rows) {
    const ServiceState state = stateOf(row);
    if (!state.supported) {
      table.addRow({state.label, "-", "not supported", "-"});
    } else {
      // The unit is always set on this branch: a supported row has at least one unit name, and
      // stateOf falls back to the first of them.
      table.addRow({state.label, *state.unit, state.installed ? "yes" : "no", state.enabled ? "on" : "off"});
    }
  }
  table.print(output);
  return kExitSuccess;
}

// Refuses a label the table does not have, with the one that was meant or else the list of them.
int refuseUnknownLabel(const std::string& label, const std::vector<platform::ServiceLabel>& rows) {
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.label);
  // Labels are exact, so "SSH" is no label; but it is plainly what was meant.
  const auto lower = [](std::string text) {
    // The cast to unsigned char matters, because std::tolower is undefined for the negative values
    // a plain char can hold in non-ASCII text.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  // A label that differs only in case wins over the general search for a near name. For "SSH" the
  // lowered forms both read "ssh", so the table's own spelling is suggested.
  const auto sameLetters =
      std::find_if(labels.begin(), labels.end(), [&](const auto& l) { return lower(l) == lower(label); });
  // When nearestName finds nothing close it yields an empty string, and the message then lists the
  // labels instead of making a suggestion.
  const std::string nearest = sameLetters != labels.end() ? *sameLetters : nearestName(label, labels);
  return fail("no service has the label " + quotedForTerminal(label) +
              (nearest.empty() ? "; the labels are: " + joined(labels, ", ") : "; did you mean '" + nearest + "'?"));
}

// Backs both enable and disable. It checks the label and its unit, authenticates, compares the
// current state with the wanted one, switches, and reads the state back before it reports success.
int change(const std::string& label, bool enable, const AuthOptions& auth) {
  const std::vector<platform::ServiceLabel> rows = manager().serviceLabels();
  if (rows.empty()) return fail("cannot read the service label table");
  // The match is exact and case-sensitive; a near miss is handed to refuseUnknownLabel, which
  // suggests a name but never acts on it.
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.label == label; });
  if (row == rows.end()) return refuseUnknownLabel(label, rows);
  // Everything that can be refused is refused before the password is asked for.
  std::string unit;
  // Fills in the unit's name, which the later messages use, and tells apart a label that has no
  // support here, one whose units are absent and a lookup that failed otherwise.
  const platform::ServiceStatus found = manager().unitForLabel(label, &unit);
  if (found == platform::kServiceNotSupported) return fail(label + " is not supported on this system");
  if (found == platform::kServiceUnitNotFound) {
    return fail(label + " is not installed: none of its units (" + joined(row->units, ", ") + ") is on the machine");
  }
  if (found != platform::kServiceNoError) {
    return fail("cannot find the unit of " + label + ": " + platform::describeServiceStatus(found));
  }
  std::string error;
  // The session is kept in a local variable so that it lives until the function returns, which
  // covers the switch and the check after it.
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  const char* state = enable ? "on" : "off";
  // A service already in the wanted state is a success and its links are left alone. Running
  // enable twice therefore exits with success both times.
  if (manager().isServiceEnabled(label) == enable) {
    std::cout << label << " (" << unit << ") is already " << state << '\n';
    return kExitSuccess;
  }
  // The authorization the session's helper tool was given, as the service switches use it: in this
  // process when it may change the machine's units, through the helper tool otherwise.
  const std::shared_ptr<platform::Authorization> authorization =
      ostrel::frame::ToolLiaison::sharedToolLiaison()->authorization();
  // The raw pointer is only lent for the call; the shared pointer above keeps the authorization
  // alive until the switch has returned.
  const platform::ServiceStatus status = ostrel::frame::switchService(label, enable, authorization.get());
  if (status != platform::kServiceNoError) {
    return fail("cannot turn " + label + " (" + unit + ") " + state + ": " + platform::describeServiceStatus(status));
  }
  // A success status from the switch is not enough: the state is read again, and a label that
  // still reads the old way is a failure. After enable the message can thus say it still reads as
  // off.
  if (manager().isServiceEnabled(label) != enable) {
    return fail("the links of " + unit + " were changed, but " + label + " still reads as " + (enable ? "off" : "on"));
  }
  std::cout << label << " (" << unit << ") is " << state << '\n';
  return kExitSuccess;
}

// Looks a process up by name and prints its ID. An ID of 0 stands for no match, in both output
// modes.
int pid(const std::string& name, const OutputOptions& output) {
  if (name.empty()) return fail("a process name cannot be empty");
  // The size counts bytes and not characters, so a name of nine two-byte characters is 18 bytes
  // long and is refused, while one of exactly 16 bytes passes.
  if (name.size() > kProcessNameMaxBytes) {
    return fail(quotedForTerminal(name) + " is longer than " + std::to_string(kProcessNameMaxBytes) +
                " bytes, the longest process name");
  }
  const std::int32_t found = ostrel::getPIDForProcess(name);
  if (output.jsonMode() != JsonMode::Off) {
    // Without a match the JSON still goes out, with a null pid, and the exit code reports the
    // failure. A script can therefore parse the output in either case.
    printJson(Json{{"name", name}, {"pid", found == 0 ? Json(nullptr) : Json(found)}}, output.jsonMode());
    return found == 0 ? kExitFailure : kExitSuccess;
  }
  if (found == 0) return fail("no process is named " + quotedForTerminal(name));
  std::cout << found << '\n';
  return kExitSuccess;
}

// ---- printers, screen, web ----------------------------------------------------------------------

const char* onOff(bool on) {
  return on ? "on" : "off";
}

// Reads the sharing state from the printing system and prints it. A status other than 0 means the
// state is unknown, which is kept apart from off.
int showPrinters(const OutputOptions& output) {
  bool shared = false;
  const platform::PrintingStatus status = platform::services().printingSystem->printerSharingState(&shared);
  if (output.jsonMode() != JsonMode::Off) {
    // A failed read gives null for the sharing state, because the variable would still hold its
    // initial false and would look like a real answer.
    printJson(Json{{"printerSharing", status == 0 ? Json(shared) : Json(nullptr)}, {"cupsInstalled", status == 0}},
              output.jsonMode());
    return status == 0 ? kExitSuccess : kExitFailure;
  }
  // The status is an errno value, so strerror can put the reason into words.
  if (status != 0)
    return fail("cannot read the printing system's configuration /etc/cups/cupsd.conf: " +
                std::string(std::strerror(status)));
  std::cout << "printer sharing is " << onOff(shared) << '\n';
  return kExitSuccess;
}

// Turns printer sharing on or off through the shared configuration object, after making sure that
// the printing system's configuration can be read at all.
int switchPrinters(bool on, const AuthOptions& auth) {
  bool shared = false;
  // This read comes first for its status: a missing or unreadable file is reported before the user
  // is asked for a password.
  const platform::PrintingStatus status = platform::services().printingSystem->printerSharingState(&shared);
  if (status == ENOENT) return fail("printer sharing needs CUPS: /etc/cups/cupsd.conf is not on the machine");
  if (status != 0) return fail("cannot read /etc/cups/cupsd.conf: " + std::string(std::strerror(status)));
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::PrinterSharingConfig& printers = *ostrel::PrinterSharingConfig::sharedPrinterSharing();
  printers.setPrinterSharingEnabled(on);
  // The setter's outcome is judged by asking for the state again, so a change that did not take
  // effect ends in a failure and not in the success line.
  if (printers.isPrinterSharingOn() != on) return fail(std::string("could not turn printer sharing ") + onOff(on));
  std::cout << "printer sharing is " << onOff(on) << '\n';
  return kExitSuccess;
}

// The VNC server that carries screen sharing, when the machine has one.
std::optional<std::string> vncUnit() {
  std::string unit;
  // Any status but success counts as having no VNC server, so a label without support and a unit
  // that is not installed look the same to the caller.
  if (manager().unitForLabel("com.corvel.screensharing", &unit) != platform::kServiceNoError) return std::nullopt;
  return unit;
}

// Reports two things that are read separately: whether screen sharing is on, and whether the VNC
// server's unit is switched on. They may differ, so both are shown.
int showScreen(const OutputOptions& output) {
  const bool on = ostrel::TelvarConfig::sharedTelvarConfig()->isScreenSharingOn();
  const std::optional<std::string> unit = vncUnit();
  // The unit's state is asked for only when a unit was found; without one the flag is false.
  const bool unitOn = unit && manager().isServiceEnabled("com.corvel.screensharing");
  if (output.jsonMode() != JsonMode::Off) {
    printJson(Json{{"screenSharing", on}, {"vncUnit", unit ? Json(*unit) : Json(nullptr)}, {"vncEnabled", unitOn}},
              output.jsonMode());
    return kExitSuccess;
  }
  std::cout << "screen sharing is " << onOff(on) << '\n';
  if (unit) {
    std::cout << "VNC server " << *unit << " is " << onOff(unitOn) << '\n';
  } else {
    std::cout << "no VNC server unit is installed\n";
  }
  return kExitSuccess;
}

// Switches through the shared configuration object and then checks its state. No VNC server is
// looked for here, so a machine without one is not turned away before the password.
int switchScreen(bool on, const AuthOptions& auth) {
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::TelvarConfig& telvar = *ostrel::TelvarConfig::sharedTelvarConfig();
  telvar.setScreenSharingEnabled(on);
  if (telvar.isScreenSharingOn() != on) return fail(std::string("could not turn screen sharing ") + onOff(on));
  std::cout << "screen sharing is " << onOff(on) << '\n';
  return kExitSuccess;
}

// Whether apache2 serves the per-user web-sharing files: its userdir module and the
// ostrel-users configuration are linked in, as writeconfig links them.
bool userWebSharingOn() {
  struct stat st {};
  // Both entries must exist; one alone counts as off. lstat looks at the links themselves, so a
  // link whose target is gone still counts as linked in. systemPath places both paths under the
  // system root in use.
  return ::lstat(platform::systemPath("/etc/apache2/mods-enabled/userdir.load").c_str(), &st) == 0 &&
         ::lstat(platform::systemPath("/etc/apache2/conf-enabled/ostrel-users.conf").c_str(), &st) == 0;
}

// Gathers the server's name, whether its unit is installed and enabled, whether it is running, and
// whether per-user sharing is linked in. Each comes from its own query, so a server can be enabled
// but not running, or the reverse.
int showWeb(const OutputOptions& output) {
  ostrel::WebServerConfig& web = *ostrel::WebServerConfig::sharedWebServerConfig();
  const std::optional<std::string> name = web.webServerName();
  std::string unit;
  // Only the status matters here; the unit's name is filled in because the call takes a place for
  // it.
  const bool installed =
      manager().unitForLabel(std::string(ostrel::kHttpdServiceLabel), &unit) == platform::kServiceNoError;
  const bool enabled = ostrel::InternetServices::sharedInternetServices()->httpdEnabled();
  const bool running = web.isWebServerRunning();
  if (output.jsonMode() != JsonMode::Off) {
    printJson(Json{{"serverName", name ? Json(*name) : Json(nullptr)},
                   {"installed", installed},
                   {"enabled", enabled},
                   {"running", running},
                   {"userSharing", userWebSharingOn()}},
              output.jsonMode());
    return kExitSuccess;
  }
  std::cout << "server name: " << (name ? quotedForTerminal(*name) : std::string("(none)")) << '\n';
  // An absent unit is shown as "not installed" whatever the enabled flag says, while the JSON
  // output gives the two values side by side.
  std::cout << "apache2.service: " << (installed ? (enabled ? "on" : "off") : "not installed") << '\n';
  std::cout << "running: " << (running ? "yes" : "no") << '\n';
  std::cout << "per-user web sharing: " << onOff(userWebSharingOn()) << '\n';
  return kExitSuccess;
}

// Switches the per-user files apart from the server itself, so apache2 need not be on. The helper
// tool makes the change and userWebSharingOn confirms it.
int switchUserWebSharing(bool on, const AuthOptions& auth) {
  struct stat st {};
  // Unlike the lstat checks above, stat follows links, so the module file must really be there.
  // Checking it first avoids a password prompt for a change that cannot be made.
  if (::stat(platform::systemPath("/etc/apache2/mods-available/userdir.load").c_str(), &st) != 0)
    return fail("per-user web sharing needs apache2: /etc/apache2/mods-available/userdir.load is not on the machine");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  auto tool = ostrel::frame::gatedTool();
  // The order of the tests matters: the tool pointer is checked before it is used, and the links
  // are looked at only after the tool has reported success.
  if (!tool || !tool->setUserWebSharingEnabled(on) || userWebSharingOn() != on)
    return fail(std::string("could not turn per-user web sharing ") + onOff(on));
  std::cout << "per-user web sharing is " << onOff(on) << '\n';
  return kExitSuccess;
}

// Starts or stops the web server through the shared configuration object. A machine without its
// unit is refused before authentication.
int switchWeb(bool on, const AuthOptions& auth) {
  std::string unit;
  if (manager().unitForLabel(std::string(ostrel::kHttpdServiceLabel), &unit) != platform::kServiceNoError)
    return fail("the web server is not installed: apache2.service is not on the machine");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  ostrel::WebServerConfig& web = *ostrel::WebServerConfig::sharedWebServerConfig();
  if (on) {
    web.startWebServer();
  } else {
    web.stopWebServer();
  }
  // The check is on whether the service is enabled, not on whether the server is running at this
  // moment; `web show` prints both.
  if (ostrel::InternetServices::sharedInternetServices()->httpdEnabled() != on)
    return fail(std::string("could not turn the web server ") + onOff(on));
  std::cout << "the web server (" << unit << ") is " << onOff(on) << '\n';
  return kExitSuccess;
}

}  // namespace

// Builds the command tree and ties each command to a function above. Option values live in shared
// pointers that the handlers capture by value, because the command line is parsed after this
// function has returned.
void addSharingCommand(CommandLine& line) {
  CLI::App* sharing =
      line.addGroup(line.program(), "sharing", "list and switch the network services (switching authenticates)");
  {
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*sharing, "list", "list the services with their units and whether they are on",
                                        [output] { return list(*output); });
    addJsonOption(*command, *output);
    addLegendOption(*command, *output);
  }
  // Each pass makes its own label and authentication options, so enable and disable share the code
  // of change() but none of their parsed values.
  for (const bool enable : {true, false}) {
    auto label = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*sharing, enable ? "enable" : "disable",
                                        enable ? "make a service start at boot" : "stop a service starting at boot",
                                        [label, enable, auth] { return change(*label, enable, *auth); });
    command->add_option("LABEL", *label, "the service's label, such as ssh")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*sharing, "pid", "print the lowest ID of a process with the given name",
                                        [name, output] { return pid(*name, *output); });
    command->add_option("NAME", *name, "the process's command name (up to 16 bytes), such as sshd")
        ->required()
        ->type_name("");
    addJsonOption(*command, *output);
  }
  // One row per facility with the same show, on and off commands. The handlers are plain function
  // pointers, so the functions named in the table must keep exactly these signatures.
  struct Switchable {
    const char* name;
    const char* summary;
    int (*show)(const OutputOptions&);
    int (*change)(bool, const AuthOptions&);
  };
  for (const Switchable& s : {Switchable{"printers", "printer sharing through CUPS", showPrinters, switchPrinters},
                              Switchable{"screen", "screen sharing", showScreen, switchScreen},
                              Switchable{"web", "the web server (apache2)", showWeb, switchWeb}}) {
    CLI::App* group = line.addGroup(*sharing, s.name, std::string("show or switch ") + s.summary);
    auto output = std::make_shared<OutputOptions>();
    // The function pointer is copied into the handler, since s refers to an element of a temporary
    // list that is gone when the loop ends.
    CLI::App* show =
        line.addCommand(*group, "show", std::string("show ") + s.summary, [output, f = s.show] { return f(*output); });
    addJsonOption(*show, *output);
    // Registers on and off as two commands with separate authentication options; the loop's value
    // becomes the first argument of the switching function.
    for (const bool on : {true, false}) {
      auto auth = std::make_shared<AuthOptions>();
      CLI::App* command =
          line.addCommand(*group, on ? "on" : "off", std::string("turn ") + s.summary + (on ? " on" : " off"),
                          [auth, on, f = s.change] { return f(on, *auth); });
      addAuthOptions(*command, *auth);
    }
    // The remaining lines add a nested group, as in `sharing web users on`, which the other
    // facilities do not have. The string_view makes this a comparison of text and not of pointers.
    if (std::string_view(s.name) != "web") continue;
    CLI::App* users = line.addGroup(*group, "users", "switch per-user web sharing (apache2's userdir)");
    for (const bool on : {true, false}) {
      auto auth = std::make_shared<AuthOptions>();
      CLI::App* command =
          line.addCommand(*users, on ? "on" : "off", on ? "serve the accounts' web folders" : "stop serving them",
                          [auth, on] { return switchUserWebSharing(on, *auth); });
      addAuthOptions(*command, *auth);
    }
  }
}

}  // namespace ostrelctl
