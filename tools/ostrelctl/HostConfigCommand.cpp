// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl hostconfig get NAME | set NAME VALUE | remove NAME: the variables of /etc/hostconfig.
// Reads go to the file; set and remove authenticate as an administrator and write through the
// helper tool, keeping every other line of the file.

#include <iostream>
#include <memory>

#include "ostrel/frame/HostConfig.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"

namespace ostrelctl {

namespace {

using ostrel::frame::HostConfig;

// What the file can hold as a variable name: letters and digits.
bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int refuseName(const std::string& name) {
  return fail(quotedForTerminal(name) + " is no variable name: letters and digits only");
}

int get(const std::string& name, const OutputOptions& output) {
  if (!validName(name)) return refuseName(name);
  const auto config = HostConfig::init();
  if (!config->readFromFileSystem()) return fail("cannot read /etc/hostconfig");
  const auto value = config->valueForVariable(name);
  if (!value) return fail(name + " is not set in /etc/hostconfig");
  if (output.jsonMode() != JsonMode::Off) {
    printJson(Json{{"name", name}, {"value", *value}}, output.jsonMode());
  } else {
    std::cout << *value << '\n';
  }
  return kExitSuccess;
}

// Sets NAME to `value`, or removes it when there is none.
int change(const std::string& name, const std::optional<std::string>& value, const AuthOptions& auth) {
  if (!validName(name)) return refuseName(name);
  if (value) {
    // A line feed would add lines of its own to the file; an empty value is not read back, nor are
    // the blanks that would follow the '='.
    if (value->empty() || value->find_first_of("\n\r") != std::string::npos || value->find('\0') != std::string::npos) {
      return fail("the value must be one non-empty line");
    }
    if (value->front() == ' ' || value->front() == '\t') return fail("the value must not start with a space or tab");
  }
  const auto config = HostConfig::init();
  if (!config->readFromFileSystem()) return fail("cannot read /etc/hostconfig");
  std::string error;
  const auto session = AdminSession::open(auth, &error);
  if (!session) return fail(error);
  if (value) {
    config->setValue_forVariable(*value, name);
  } else {
    if (!config->valueForVariable(name)) return fail(name + " is not set in /etc/hostconfig");
    config->removeVariable(name);
  }
  config->writeToFileSystem();

  // The helper's message has no result: the file itself says whether the change was made.
  const auto check = HostConfig::init();
  if (!check->readFromFileSystem() || check->valueForVariable(name) != config->valueForVariable(name)) {
    return fail("the helper tool did not write /etc/hostconfig");
  }
  if (value) {
    std::cout << name << '=' << *value << '\n';
  } else {
    std::cout << "removed " << name << '\n';
  }
  return kExitSuccess;
}

}  // namespace

void addHostConfigCommand(CommandLine& line) {
  CLI::App* hostconfig = line.addGroup(line.program(), "hostconfig",
                                       "read or change a variable of /etc/hostconfig (changes authenticate)");
  {
    auto name = std::make_shared<std::string>();
    auto output = std::make_shared<OutputOptions>();
    CLI::App* command = line.addCommand(*hostconfig, "get", "print the value of a variable",
                                        [name, output] { return get(*name, *output); });
    command->add_option("NAME", *name, "the variable, such as TIMESYNC")->required()->type_name("");
    addJsonOption(*command, *output);
  }
  {
    auto name = std::make_shared<std::string>();
    auto value = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*hostconfig, "set", "set a variable, adding it when it is missing",
                                        [name, value, auth] { return change(*name, *value, *auth); });
    command->add_option("NAME", *name, "the variable")->required()->type_name("");
    command->add_option("VALUE", *value, "its new value, such as -YES- or -NO-")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
  {
    auto name = std::make_shared<std::string>();
    auto auth = std::make_shared<AuthOptions>();
    CLI::App* command = line.addCommand(*hostconfig, "remove", "remove a variable's line",
                                        [name, auth] { return change(*name, std::nullopt, *auth); });
    command->add_option("NAME", *name, "the variable")->required()->type_name("");
    addAuthOptions(*command, *auth);
  }
}

}  // namespace ostrelctl
