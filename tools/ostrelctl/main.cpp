// ostrelctl: the command-line front-end of Ostrel.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

int fail(std::string_view message) {
  std::cerr << "ostrelctl: " << message << '\n';
  return 1;
}

int usage(const Command& command) {
  std::cerr << "usage: ostrelctl " << command.name << ' ' << command.usage << '\n';
  return 2;
}

namespace {

void printHelp(std::ostream& out) {
  out << "usage: ostrelctl [--root DIR] COMMAND [ARGS...]\n\n"
         "  --root DIR   work on the embedded machine whose system root is DIR (default: $OSTREL_ROOT or /)\n\n"
         "commands:\n";
  for (const Command& command : commands()) {
    std::string head = std::string(command.name) + " " + std::string(command.usage);
    if (head.size() < 40) head.resize(40, ' ');
    out << "  " << head << "  " << command.summary << '\n';
  }
}

}  // namespace
}  // namespace ostrelctl

int main(int argc, char** argv) {
  using namespace ostrelctl;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::size_t at = 0;
  while (at < args.size() && args[at].starts_with("--")) {
    if (args[at] == "--help") {
      printHelp(std::cout);
      return 0;
    }
    if (args[at] == "--root" && at + 1 < args.size()) {
      ::setenv("OSTREL_ROOT", args[at + 1].c_str(), 1);
      at += 2;
      continue;
    }
    if (args[at].starts_with("--root=")) {
      ::setenv("OSTREL_ROOT", args[at].substr(7).c_str(), 1);
      ++at;
      continue;
    }
    return fail("unknown option " + args[at] + " (try --help)");
  }
  if (at == args.size()) {
    printHelp(std::cerr);
    return 2;
  }
  for (const Command& command : commands()) {
    if (command.name == args[at]) {
      return command.run(std::span<const std::string>(args).subspan(at + 1));
    }
  }
  return fail("unknown command " + args[at] + " (try --help)");
}
