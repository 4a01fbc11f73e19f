// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/ToolRun.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ostrel/core/AtomicFile.h"

// Runs programs directly through posix_spawn(), collecting their merged output and exit status,
// and prepares the homes and shells named in a root's passwd file.
extern char** environ;

namespace ostrel::test {

ToolRun run(std::vector<std::string> words) {
  std::vector<char*> argv;
  // The pointers borrow from words, which must stay unchanged until the spawn.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int pipes[2];
  // Close-on-exec leaves the program only the copies on its standard output and error, so reading
  // ends once those are closed.
  if (::pipe2(pipes, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[1], STDERR_FILENO);
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipes[1]);
  ToolRun result;
  if (error == 0) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(pipes[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    // Waiting comes after reading to the end, because a program blocked on a full pipe would never
    // exit. One killed by a signal keeps the exit code -1.
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  } else {
    result.output = std::string("cannot run ") + words[0];
  }
  ::close(pipes[0]);
  return result;
}

bool haveShadowTools() {
  return ::geteuid() == 0 && ::access("/usr/sbin/useradd", X_OK) == 0;
}

void makeHomesAndShells(const std::string& root) {
  std::istringstream lines(readWholeFile(root + "/etc/passwd").value_or(""));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, ':');) fields.push_back(part);
    // getline() yields no part after a final colon, so "ada:x:501:20::/home/ada:" gives six fields
    // and is skipped as having no shell.
    if (fields.size() != 7 || fields[5].empty() || fields[6].empty()) continue;
    std::error_code ignored;
    std::filesystem::create_directories(root + fields[5], ignored);
    const std::string shell = root + fields[6];
    std::filesystem::create_directories(std::filesystem::path(shell).parent_path(), ignored);
    // An executable already there is kept, so accounts sharing a shell cause it to be made once.
    if (::access(shell.c_str(), X_OK) != 0) {
      (void)writeFileAtomically(shell, "#!/bin/sh\n");
      ::chmod(shell.c_str(), 0755);
    }
  }
}

}  // namespace ostrel::test
