// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/tools/OstrelctlRun.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrel::test {

namespace {

// The descriptor shares its file offset with the child's copy, which stands at the end of what the
// child wrote, hence the rewind before reading.
std::string contents(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

}  // namespace

std::string OstrelctlResult::firstLine() const {
  // Text without a line feed is returned whole, since find then gives npos.
  const std::string& text = err.empty() ? out : err;
  return text.substr(0, text.find('\n'));
}

std::string ostrelctlPath() {
  return std::string(OSTREL_TEST_BUILD_DIR) + "/tools/ostrelctl/ostrelctl";
}

OstrelctlResult runOstrelctl(const std::vector<std::string>& arguments, const std::optional<std::string>& input,
                             const std::vector<std::pair<std::string, std::string>>& environment) {
  // Files in memory, unlike pipes, never fill up and block the child, so the parent can wait first
  // and read afterwards. The close-on-exec flag does not pass to the dup2 copies.
  const int in = ::memfd_create("ostrelctl-in", MFD_CLOEXEC);
  const int out = ::memfd_create("ostrelctl-out", MFD_CLOEXEC);
  const int err = ::memfd_create("ostrelctl-err", MFD_CLOEXEC);
  OstrelctlResult result;
  if (in < 0 || out < 0 || err < 0) return result;
  // The offset is set back after writing because the child reads from the shared position and
  // would otherwise find the end of the file.
  if (input) {
    const ssize_t written = ::write(in, input->data(), input->size());
    if (written != static_cast<ssize_t>(input->size())) return result;
    ::lseek(in, 0, SEEK_SET);
  }
  const std::string tool = ostrelctlPath();
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The environment is made before the fork: the child only calls what is safe after one.
  std::vector<std::string> variables;
  // An inherited variable is dropped if `environment` names it: with {"TERM", "xterm"} the old
  // TERM goes and TERM=xterm is added below, so the name occurs once.
  for (char** at = environ; *at != nullptr; ++at) {
    const std::string variable = *at;
    const std::string name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& entry : environment) replaced = replaced || entry.first == name;
    if (!replaced) variables.push_back(variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once `variables` is complete, as a growing vector would move its
  // strings.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(tool.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  // A tool killed by a signal leaves the status at -1; one that could not be executed gives 127.
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = contents(out);
  result.err = contents(err);
  ::close(in);
  ::close(out);
  ::close(err);
  return result;
}

}  // namespace ostrel::test
