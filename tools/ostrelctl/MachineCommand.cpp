// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrelctl machine init [DIR] --admin NAME: makes a new embedded machine, laid out as a fresh
// Debian install, with the standard groups and a first administrator. The real root "/" is a
// machine already and is never initialized.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>

#include "ostrel/accounts/AccountNameRules.h"
#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/LoginDefinitions.h"
#include "ostrel/platform/Paths.h"
#include "tools/ostrelctl/Authentication.h"
#include "tools/ostrelctl/Command.h"
#include "tools/ostrelctl/Output.h"
#include "tools/ostrelctl/Password.h"

namespace ostrelctl {

namespace {

struct InitOptions {
  std::string root;
  std::string admin;
  AuthOptions password;
};

// Whether `root` names the real root, however it is written ("/", "//", "/tmp/..").
bool isRealRoot(const std::string& root) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(root, ec);
  return ec ? root == "/" : canonical == "/";
}

int init(const InitOptions& options) {
  // Named as DIR, --root or $OSTREL_ROOT, as opposed to the default.
  const char* environmentRoot = std::getenv("OSTREL_ROOT");
  const bool named = !options.root.empty() || (environmentRoot != nullptr && *environmentRoot != '\0');
  const std::string root = options.root.empty() ? ostrel::platform::systemRoot() : options.root;
  if (isRealRoot(root)) {
    // The real machine is a machine already: the library works on it as it is. Asking for it by
    // name is a mistake worth a failure; running the command bare only needs the explanation.
    static constexpr std::string_view kNoInit =
        "/ is this machine and needs no init; machine init DIR makes a new machine in DIR";
    if (named) return fail(kNoInit);
    std::cout << kNoInit << '\n';
    return kExitSuccess;
  }
  if (const auto problem = ostrel::accountNameProblem(options.admin)) {
    return fail(quotedForTerminal(options.admin) + " cannot be a user name: it " + *problem);
  }
  // A new machine has Debian's system accounts (root, daemon, ... nobody): the administrator
  // needs a name of its own.
  {
    std::ifstream accounts(ostrel::platform::dataPath("machine/etc/passwd"));
    for (std::string line; std::getline(accounts, line);) {
      if (line.substr(0, line.find(':')) == options.admin) {
        return fail("a user named " + options.admin + " already exists on a new machine");
      }
    }
  }
  // Refused before the password is asked for; initializeEmbeddedMachine checks again.
  if (::access((root + "/etc/machine-id").c_str(), F_OK) == 0 || ::access((root + "/etc/passwd").c_str(), F_OK) == 0)
    return fail(root + " already holds a machine");
  std::string error;
  auto password = readPassword({.prompt = "New password for " + options.admin + ": ",
                                .fromStdin = options.password.passwordFromStdin,
                                .mayAsk = !options.password.noAskPassword,
                                .confirm = true},
                               &error);
  if (!password) return fail(error);
  if (!ostrel::platform::initializeEmbeddedMachine(root, &error)) return fail(error);
  if (!ostrel::platform::seedStandardRecords(root, &error)) return fail(error);
  std::vector<ostrel::platform::SeedUser> users(1);
  users[0].name = options.admin;
  // The first ordinary account, as the distribution's installer makes it.
  std::ifstream loginDefinitions(root + "/etc/login.defs");
  const std::string definitions((std::istreambuf_iterator<char>(loginDefinitions)), std::istreambuf_iterator<char>());
  users[0].uniqueID = ostrel::platform::parseOrdinaryUserIDRange(definitions).min;
  users[0].password = std::move(password);
  users[0].administrator = true;
  if (!ostrel::platform::seedUsers(root, users, &error)) return fail(error);
  std::cout << "made an embedded machine in " << root << " with the administrator " << options.admin << '\n';
  return kExitSuccess;
}

}  // namespace

void addMachineCommand(CommandLine& line) {
  CLI::App* machine = line.addGroup(line.program(), "machine", "make embedded machines");
  auto options = std::make_shared<InitOptions>();
  CLI::App* command =
      line.addCommand(*machine, "init", "make a new embedded machine with a first administrator (/ needs none)",
                      [options] { return init(*options); });
  command->add_option("DIR", options->root, "the new machine's system root (default: --root)")->type_name("");
  command->add_option("--admin", options->admin, "the first administrator's user name")->required()->type_name("NAME");
  addPasswordOptions(*command, options->password);
}

}  // namespace ostrelctl
