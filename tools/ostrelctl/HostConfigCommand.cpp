// ostrelctl hostconfig get NAME | set NAME VALUE | remove NAME: the variables of /etc/hostconfig.
// Reads go to the file; set and remove authenticate as an administrator (--auth-user NAME
// [--password-stdin]) and write through the helper tool, keeping every other line of the file.

#include <iostream>

#include "ostrel/frame/HostConfig.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {
namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kHostConfigCommand{"hostconfig",
                                        "get NAME | set NAME VALUE | remove NAME [--auth-user NAME [--password-stdin]]",
                                        "read or change a variable of /etc/hostconfig (changes need --auth-user)", run};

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

int run(std::span<const std::string> args) {
  AuthOptions options;
  std::vector<std::string> positional;
  std::string error;
  if (!parseAuthOptions(args, &options, &positional, &error)) return fail(error);
  if (positional.empty()) return usage(kHostConfigCommand);
  const std::string& what = positional[0];
  const bool get = what == "get" && positional.size() == 2;
  const bool set = what == "set" && positional.size() == 3;
  const bool remove = what == "remove" && positional.size() == 2;
  if (!get && !set && !remove) return usage(kHostConfigCommand);
  const std::string& name = positional[1];
  if (!validName(name)) return fail("\"" + name + "\" is no variable name: letters and digits only");

  if (get) {
    const auto config = HostConfig::init();
    if (!config->readFromFileSystem()) return fail("cannot read /etc/hostconfig");
    const auto value = config->valueForVariable(name);
    if (!value) return fail(name + " is not set in /etc/hostconfig");
    std::cout << *value << '\n';
    return 0;
  }

  if (set) {
    const std::string& value = positional[2];
    // A line feed would add lines of its own to the file; an empty value is not read back, nor are
    // the blanks that would follow the '='.
    if (value.empty() || value.find_first_of("\n\r") != std::string::npos || value.find('\0') != std::string::npos) {
      return fail("the value must be one non-empty line");
    }
    if (value.front() == ' ' || value.front() == '\t') return fail("the value must not start with a space or tab");
  }
  const auto config = HostConfig::init();
  if (!config->readFromFileSystem()) return fail("cannot read /etc/hostconfig");
  const auto session = AdminSession::open(options, &error);
  if (!session) return fail(error);
  if (set) {
    config->setValue_forVariable(positional[2], name);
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
  if (set) {
    std::cout << name << '=' << positional[2] << '\n';
  } else {
    std::cout << "removed " << name << '\n';
  }
  return 0;
}

}  // namespace
}  // namespace ostrelctl
