// ostrelctl plist lint|print|convert: checks, shows and rewrites XML property lists.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "ostrel/core/PropertyList.h"
#include "tools/ostrelctl/Command.h"

namespace ostrelctl {

namespace {

int run(std::span<const std::string> args);

}  // namespace

extern const Command kPlistCommand{"plist", "lint FILE... | print FILE | convert FILE [-o OUT]",
                                   "check property lists, print one as text, or rewrite it in canonical XML", run};

namespace {

int lint(std::span<const std::string> files) {
  int status = 0;
  for (const std::string& file : files) {
    std::string error;
    if (ostrel::readPropertyListFile(file, &error)) {
      std::cout << file << ": OK\n";
    } else {
      status = fail(error);
    }
  }
  return status;
}

int print(const std::string& file) {
  std::string error;
  const auto value = ostrel::readPropertyListFile(file, &error);
  if (!value) return fail(error);
  std::cout << value->description() << '\n';
  return 0;
}

int convert(const std::string& file, const std::string* output) {
  std::string error;
  const auto value = ostrel::readPropertyListFile(file, &error);
  if (!value) return fail(error);
  if (output == nullptr) {
    const auto text = ostrel::serializePropertyList(*value, &error);
    if (!text) return fail(file + ": " + error);
    std::cout << *text << std::flush;
    return std::cout ? 0 : fail("standard output: write failed");
  }
  // The atomic replacement renames a new file over OUT, which would turn a device such as /dev/null into a file.
  struct stat st {};
  if (::stat(output->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return fail(*output + ": not a regular file (leave out -o to write to standard output)");
  }
  if (!ostrel::writePropertyListFile(*output, *value, 0644, &error)) return fail(error);
  return 0;
}

int run(std::span<const std::string> args) {
  if (args.empty()) return usage(kPlistCommand);
  const std::string& action = args[0];
  const auto rest = args.subspan(1);
  if (action == "lint" && !rest.empty()) return lint(rest);
  if (action == "print" && rest.size() == 1) return print(rest[0]);
  if (action == "convert") {
    if (rest.size() == 1) return convert(rest[0], nullptr);
    if (rest.size() == 3 && rest[1] == "-o") return convert(rest[0], &rest[2]);
  }
  return usage(kPlistCommand);
}

}  // namespace
}  // namespace ostrelctl
