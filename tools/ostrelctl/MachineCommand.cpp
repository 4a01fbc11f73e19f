// ostrelctl machine init DIR: makes a new embedded machine.

#include <iostream>

#include "ostrel/platform/EmbeddedMachine.h"
#include "ostrel/platform/Paths.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kMachineCommand{"machine", "init [DIR]", "make a new embedded machine in DIR (or --root)", run};

namespace {

int run(std::span<const std::string> args) {
  if (args.empty() || args[0] != "init" || args.size() > 2) return usage(kMachineCommand);
  const std::string root = args.size() == 2 ? args[1] : ostrel::platform::systemRoot();
  if (root == "/") return fail("machine init makes an embedded machine: give a folder or --root DIR");
  std::string error;
  if (!ostrel::platform::initializeEmbeddedMachine(root, &error)) return fail(error);
  std::cout << "made an embedded machine in " << root << '\n';
  return 0;
}

}  // namespace
}  // namespace ostrelctl
