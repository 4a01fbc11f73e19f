// SPDX-License-Identifier: LGPL-2.1-or-later
#include "tests/support/Faillock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ostrel/core/FileDescriptor.h"
#include "ostrel/platform/ChildProcess.h"
#include "ostrel/platform/PasswordCheckGate.h"
#include "ostrel/platform/Services.h"

namespace ostrel::test {

// Builds tally files record by record and runs the real faillock program. Records are appended in
// the order of the given times, share one source, and a repeated call for the same user extends
// the file.
void writeFaillockRecords(const std::string& folder, const std::string& user, const std::vector<std::int64_t>& times,
                          const std::string& source) {
  // mkdir() is subject to the umask, so chmod() sets the exact mode; an existing folder keeps its
  // own.
  if (::mkdir(folder.c_str(), 0755) == 0) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  const FileDescriptor file(::open((folder + "/" + user).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(file) << folder << "/" << user << ": " << std::strerror(errno);
  for (const std::int64_t time : times) {
    platform::FaillockRecord record{};
    // The record starts zeroed and strncpy() pads with zeros; a source that fills the field has no
    // terminator.
    std::strncpy(record.source, source.c_str(), sizeof record.source);
    record.status = platform::kFaillockStatusValid;
    record.time = static_cast<std::uint64_t>(time);
    ASSERT_EQ(::write(file.get(), &record, sizeof record), static_cast<ssize_t>(sizeof record));
  }
}

std::string runFaillock(const std::vector<std::string>& arguments, int* status) {
  platform::LaunchOptions options;
  options.executable = kFaillockProgram;
  options.arguments = arguments;
  options.captureOutput = true;
  options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
  const auto child = platform::services().processLauncher->launch(options);
  if (!child) {
    if (status) *status = -1;
    return "";
  }
  const platform::ExitStatus exit = child->wait();
  // A child ended by a signal reports -1, like a failed launch, but its output is still returned.
  if (status) *status = exit.exited ? exit.code : -1;
  return child->output();
}

}  // namespace ostrel::test
