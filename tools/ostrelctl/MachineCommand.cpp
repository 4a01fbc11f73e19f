// ostrelctl machine init --root DIR --admin NAME [--password-stdin]: makes a new embedded machine
// with the standard groups and a first administrator.

#include <unistd.h>

#include <iostream>

#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Paths.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

// In DirCommand.cpp: a password from the terminal without echo, or the first line of standard
// input; nullopt on end of input or (confirm) a mismatch.
std::optional<ostrel::platform::SecretBytes> readPassword(const std::string& prompt, bool fromStdin, bool confirm);

namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kMachineCommand{"machine", "init [DIR] --admin NAME [--password-stdin]",
                                     "make a new embedded machine in DIR (or --root) with a first administrator", run};

namespace {

int run(std::span<const std::string> args) {
  if (args.empty() || args[0] != "init") return usage(kMachineCommand);
  std::string root;
  std::string admin;
  bool passwordFromStdin = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--admin" && i + 1 < args.size()) {
      admin = args[++i];
    } else if (args[i] == "--password-stdin") {
      passwordFromStdin = true;
    } else if (args[i] == "--root" && i + 1 < args.size()) {
      root = args[++i];
    } else if (!args[i].starts_with("--") && root.empty()) {
      root = args[i];
    } else {
      return usage(kMachineCommand);
    }
  }
  if (root.empty()) root = ostrel::platform::systemRoot();
  if (root == "/") return fail("machine init makes an embedded machine: give a folder or --root DIR");
  if (admin.empty()) return fail("machine init needs --admin NAME for the first administrator");
  // Refused before the password is asked for; initializeEmbeddedMachine checks again.
  if (::access((root + "/etc/machine-id").c_str(), F_OK) == 0) return fail(root + " already holds a machine");
  auto password = readPassword("Password for " + admin + ": ", passwordFromStdin, true);
  if (!password) return fail("no password given");
  std::string error;
  if (!ostrel::platform::initializeEmbeddedMachine(root, &error)) return fail(error);
  if (!ostrel::platform::seedStandardRecords(root, &error)) return fail(error);
  std::vector<ostrel::platform::SeedUser> users(1);
  users[0].name = admin;
  users[0].uniqueID = 501;
  users[0].password = std::move(password);
  users[0].administrator = true;
  if (!ostrel::platform::seedUsers(root, users, &error)) return fail(error);
  std::cout << "made an embedded machine in " << root << " with the administrator " << admin << '\n';
  return 0;
}

}  // namespace
}  // namespace ostrelctl
