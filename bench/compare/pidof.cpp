// SPDX-License-Identifier: LGPL-2.1-or-later
// ostrel_pidof NAME: prints the smallest ID of a process named NAME (getPIDForProcess) and exits 0,
// or exits 1 when there is none, as `pgrep -x` does. The whole-process side of bench/compare/pidof.

#include <cstdio>

#include "ostrel/settings/sharing/getPIDForProcess.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ostrel_pidof NAME\n");
    return 2;
  }
  const std::int32_t pid = ostrel::getPIDForProcess(argv[1]);
  if (pid == 0) return 1;
  std::printf("%d\n", pid);
  return 0;
}
