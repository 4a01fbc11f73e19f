// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrel_home_archive: the helper tool's archive of a home folder (tools/writeconfig/HomeArchive),
// run in a process of its own, so that the launcher measures its peak memory: the helper itself
// is not a process the launcher waits for.
//
//   ostrel_home_archive ARCHIVE FOLDER   (absolute paths; ARCHIVE must not exist)

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ostrel/core/FileDescriptor.h"
#include "tools/writeconfig/HomeArchive.h"

int main(int argc, char** argv) {
  if (argc != 3 || argv[1][0] != '/' || argv[2][0] != '/') {
    std::fprintf(stderr, "usage: ostrel_home_archive ARCHIVE FOLDER\n");
    return 2;
  }
  const ostrel::FileDescriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ostrel::writeconfig::HomeArchiveOptions options;
  options.owner = ::geteuid();
  options.group = ::getegid();
  std::string error;
  if (!ostrel::writeconfig::writeHomeArchive(root.get(), argv[1], argv[2], options, &error)) {
    std::fprintf(stderr, "ostrel_home_archive: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
