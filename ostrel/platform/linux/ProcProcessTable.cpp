// SPDX-License-Identifier: LGPL-2.1-or-later
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/ProcessTable.h"

// The process table from /proc: the folder is read with getdents64 in large blocks and each
// process's comm with one openat and one read, the fewest system calls a process costs.

namespace ostrel::platform {
namespace {

// A process folder's name as its ID; 0 for any other entry ("self", "sys", ...).
pid_t processID(const char* name) noexcept {
  pid_t pid = 0;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || pid > 100'000'000) return 0;
    pid = pid * 10 + (*c - '0');
  }
  return pid;
}

}  // namespace

int visitProcessTable(const std::function<void(pid_t, std::string_view)>& visit) {
  const FileDescriptor proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return errno;
  std::vector<char> block(64 * 1024);
  char path[32];
  char comm[64];
  for (;;) {
    const ssize_t length = getdents64(proc.get(), block.data(), block.size());
    if (length < 0) return errno;
    if (length == 0) return 0;
    for (ssize_t at = 0; at < length;) {
      const auto* entry = reinterpret_cast<const dirent64*>(block.data() + at);
      at += entry->d_reclen;
      if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
      const pid_t pid = processID(entry->d_name);
      if (pid <= 0) continue;
      const std::size_t nameLength = std::strlen(entry->d_name);
      if (nameLength + 6 > sizeof path) continue;
      std::memcpy(path, entry->d_name, nameLength);
      std::memcpy(path + nameLength, "/comm", 6);
      const int fd = openat(proc.get(), path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;  // ended since the folder was read
      const ssize_t read = ::read(fd, comm, sizeof comm);
      close(fd);
      if (read <= 0) continue;
      std::size_t used = static_cast<std::size_t>(read);
      if (comm[used - 1] == '\n') --used;
      visit(pid, std::string_view(comm, used));
    }
  }
}

}  // namespace ostrel::platform
